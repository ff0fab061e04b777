#include <cstring>
#include <string>

#include "serial_line.h"

std::string kxErrnoText(int err) {
    char buffer[256];
    // GNU strerror_r returns the text (maybe not in buffer); XSI returns an int.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(err, buffer, sizeof buffer);
#else
    if (strerror_r(err, buffer, sizeof buffer) != 0) return "error " + std::to_string(err);
    return buffer;
#endif
}
