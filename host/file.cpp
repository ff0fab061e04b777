/*
 * Tells whether a path leads to a regular file, symbolic links followed, and words byte counts for
 * messages.
 */
#include "kxfile.h"

#include <sys/stat.h>

bool kxIsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only exact multiples get a larger unit: 1536 stays "1536 bytes".
std::string kxSizeText(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}
