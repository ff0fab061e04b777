#include <cstring>
#include <string>

#include "serial_line.h"

// The C runtime of Windows keeps strerror's text per thread.
std::string kxErrnoText(int err) { return std::strerror(err); }
