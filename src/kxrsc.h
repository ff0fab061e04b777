// Configuration lookup of the host.
//
// Values come from an INI-style file: "[SECTION/SUBSECTION]" heads a block, "key = value" lines
// follow, "#" or ";" begin a comment. The file is named by the environment variable KX_CONFIG
// (read at the first lookup) or loaded by the host (kxconfig.h). Section, subsection and
// key match without regard to case. A value that does not parse, or lies outside its range text
// ("0-?": at least 0, "200-?": at least 200, "?-5": at most 5, "1-10": from 1 to 10), is logged at
// level 0 with the file and line, and the default is used. All functions are thread-safe.
// Format and keys: configuration.md in the installed docs (share/doc/xbpi_driver/).
#ifndef KX_KXRSC_H
#define KX_KXRSC_H

#include "rwcstring.h"

class KXRscBool {
public:
    // true/false, yes/no, on/off, 1/0 (any case).
    static bool find(const char* section, const char* subsection, const char* key, bool defaultValue,
                     const char* description);
};

class KXRscLong {
public:
    static long find(const char* section, const char* subsection, const char* key, long defaultValue,
                     const char* description, const char* range = "");
};

class KXRscFloat {
public:
    static double find(const char* section, const char* subsection, const char* key, double defaultValue,
                       const char* description, const char* range = "");
};

#endif
