// What tests need from the operating system, the same on every platform: environment variables,
// temporary folders, what the system knows of the current thread (test_platform_posix.cpp,
// test_platform_win32.cpp, test_platform.cpp).
#ifndef KXTEST_TEST_PLATFORM_H
#define KXTEST_TEST_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kxtest {

void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// A fresh folder under the system's temporary folder, named `prefix` and a random part.
std::string makeTempDirectory(const std::string& prefix);
// Removes a folder with everything in it; nothing when it does not exist.
void removeTree(const std::string& path);

// A fresh folder (makeTempDirectory), removed with what it holds at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kxtest-") : path_(makeTempDirectory(prefix)) {}
    ~TempDir() { removeTree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// A loopback TCP port that nobody listens on right now (the system picks it).
std::uint16_t freeLoopbackPort();

// The calling thread's name as the system keeps it ("" when the system keeps none).
std::string currentThreadName();
// The calling thread's stack size in bytes (reserved size on Windows).
std::size_t currentThreadStackSize();
// How many characters of a thread name the system keeps (15 on Linux).
std::size_t threadNameLimit();

// Makes a FIFO at `path`; false where the system has none (Windows).
bool makeFifo(const std::string& path);
// A device that opens like a file and is none: /dev/null, NUL on Windows.
const char* nullDevice();
// Whether file permissions keep this process out (not for root, not on Windows, where a mode of 0
// only makes a file read-only).
bool filePermissionsHold();

// A part of the module loader's reason when a module file is missing, and when it has no
// function `create`.
const char* loaderMissingFileReason();
const char* loaderMissingSymbolReason();
// The end of the system's reason for a refused TCP connection.
const char* connectionRefusedReason();

}  // namespace kxtest

#endif
