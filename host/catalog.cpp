/*
 * Reads a binary message catalog held in memory into a map keyed by set and message number, and
 * looks texts up in it. parse() checks the header, then that the index fits the file, and only
 * then walks the slots and copies their texts. Each failure gives a reason in `why` and leaves the
 * map empty, so find() returns null until a parse succeeds.
 */
#include "kxcatalog.h"

namespace {

constexpr std::uint32_t kMagic = 0x960408deu;
constexpr std::size_t kHeaderBytes = 12;

// The caller must have checked that four bytes follow `at`. Without the unsigned char cast, a byte
// such as 0x96 could sign-extend and set all the higher bits.
std::uint32_t little(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint32_t big(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

bool KXCatalog::parse(const std::string& bytes, std::string& why) {
    messages_.clear();
    if (bytes.size() < kHeaderBytes) {
        why = "too short for a catalog header";
        return false;
    }
    std::uint32_t (*header)(const std::string&, std::size_t) = nullptr;
    if (little(bytes, 0) == kMagic)
        header = little;
    else if (big(bytes, 0) == kMagic)
        header = big;
    if (!header) {
        why = "not a message catalog (wrong magic number)";
        return false;
    }
    const std::uint64_t planeSize = header(bytes, 4);
    const std::uint64_t planeDepth = header(bytes, 8);
    if (planeSize == 0 || planeDepth == 0) {
        why = "its index has no room (plane size " + std::to_string(planeSize) + ", depth " +
              std::to_string(planeDepth) + ")";
        return false;
    }
    // Both factors are below 2^32, so the product fits; the file bounds it long before.
    const std::uint64_t entries = planeSize * planeDepth;
    const std::uint64_t indexBytes = entries * 3 * 4;
    // The entry count is tested first because for a huge count the multiplication above can wrap
    // and look small.
    if (entries > bytes.size() || kHeaderBytes + 2 * indexBytes > bytes.size()) {
        why = "its index is larger than the file";
        return false;
    }
    // Texts start behind twice the index size: plane size 2 and depth 3 give 6 entries, 72 index
    // bytes and texts from byte 156.
    const std::size_t strings = kHeaderBytes + static_cast<std::size_t>(2 * indexBytes);
    const std::size_t stringBytes = bytes.size() - strings;
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t at = kHeaderBytes + e * 12;
        const std::uint32_t set = little(bytes, at);
        // Set numbers are stored one too high, which frees 0 to mark an empty slot; hence the `set
        // - 1` below.
        if (set == 0) continue;  // an unused slot
        const std::uint32_t number = little(bytes, at + 4);
        const std::uint32_t offset = little(bytes, at + 8);
        if (offset >= stringBytes) {
            why = "message " + std::to_string(set - 1) + "/" + std::to_string(number) + " points past the end";
            messages_.clear();
            return false;
        }
        // An offset that lands on a NUL gives an empty message, which is valid.
        const std::size_t end = bytes.find('\0', strings + offset);
        if (end == std::string::npos) {
            why = "message " + std::to_string(set - 1) + "/" + std::to_string(number) + " has no end";
            messages_.clear();
            return false;
        }
        messages_.emplace(std::make_pair(set - 1, number), bytes.substr(strings + offset, end - strings - offset));
    }
    return true;
}

// Negative arguments must go before the casts, which would turn -1 into 4294967295. The pointer
// refers into the map, so the next parse() invalidates it.
const std::string* KXCatalog::find(int set, int number) const {
    if (set < 0 || number < 0) return nullptr;
    auto it = messages_.find({static_cast<std::uint32_t>(set), static_cast<std::uint32_t>(number)});
    return it == messages_.end() ? nullptr : &it->second;
}
