/*
 * Makes, fills and removes temporary folders with the standard library alone.
 */
#include "test_platform.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace kxtest {

std::string makeTempDirectory(const std::string& prefix) {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / (prefix + std::to_string(random() % 1000000000ULL));
        std::error_code ec;
        // False means the name is taken or the creation failed, so a folder that already existed
        // is never handed out; either way another random name follows, up to 100 in all.
        if (fs::create_directory(candidate, ec)) return candidate.generic_string();
    }
    throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

void removeTree(const std::string& path) {
    std::error_code ec;
    // Errors land in ec and are dropped: TempDir's destructor calls this and must not throw.
    std::filesystem::remove_all(path, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name));
    out << content;
}

}  // namespace kxtest
