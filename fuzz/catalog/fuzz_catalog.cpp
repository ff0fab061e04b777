// Feeds arbitrary bytes to the message catalog reader as if they were a catalog file. A finding
// is a sanitizer report (a read outside the bytes, an overflow) or one of the traps below: a
// catalog that was accepted but does not hold what its index says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kxcatalog.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    KXCatalog catalog;
    std::string why;
    const bool ok = catalog.parse(bytes, why);
    if (!ok) {
        check(!why.empty());
        check(catalog.size() == 0);
        return 0;
    }
    // Every text lies inside the file and has its end there: no text is longer than the file.
    check(catalog.size() <= size);
    for (int set = 0; set < 4; ++set)
        for (int number = 0; number < 64; ++number)
            if (const std::string* text = catalog.find(set, number)) {
                check(text->size() < size);
                check(text->find('\0') == std::string::npos);
            }
    check(catalog.find(-1, 1) == nullptr);
    return 0;
}
