// The host's side of the configuration (kxrsc.h holds the lookups a driver makes): loading a
// file, values set by the program, and what a program that checks its own keys reads back.
#ifndef KX_KXCONFIG_H
#define KX_KXCONFIG_H

#include <functional>
#include <string>
#include <vector>

#include "kxrsc.h"

// One value of the loaded file, as it was written there.
struct KXConfigEntry {
    std::string section, subsection, key, value;
    std::string origin;  // "path:line"
    int line = 0;
};

class KXConfig {
public:
    // Replaces the loaded configuration by the file's; false (with a level-0 line naming the file
    // and the system's reason, also put in `why` when given) when it cannot be read, the previous
    // configuration then stays.
    static bool load(const std::string& path, std::string* why = nullptr);
    // Sets one value as if it stood in a file (scalectl's options use it). Set values lie over the
    // file's and stay when a file is loaded later; clear() drops them.
    static void set(const std::string& section, const std::string& subsection, const std::string& key,
                    const std::string& value);
    // A program's own default for a value (a host that wants a driver setting other than the
    // driver's default): used where neither the file nor set() gives one, so a file's value still
    // wins. Stays when a file is loaded later; clear() drops it.
    static void setDefault(const std::string& section, const std::string& subsection, const std::string& key,
                           const std::string& value);
    // Forgets every value, also those of a file; the environment variable is read again at the
    // next lookup.
    static void clear();
    // The raw text of a value; false when it is not configured.
    static bool lookup(const std::string& section, const std::string& subsection, const std::string& key,
                       std::string& value, std::string* origin = nullptr);
    // The subsections of a section that hold at least one value, e.g. the names of the blocks
    // [SCALE/filler1] and [SCALE/filler2], in the spelling first met, sorted without regard to case.
    static std::vector<std::string> subsections(const std::string& section);
    // Every value of the loaded file (not those set by the program), in the order of its lines;
    // a key written twice appears once, with its last line. For a program that knows all its
    // keys and refuses the ones it does not.
    static std::vector<KXConfigEntry> entries();
    // Every line the host logs about the configuration (a value that does not parse or lies
    // outside its range, a line it cannot read) is also handed to `listener`, on the thread that
    // looked the value up; an empty function stops that. For a program whose log is off.
    static void onProblem(std::function<void(const std::string&)> listener);
    // Every block head of the loaded file in the order of its lines, a block written twice twice
    // (section and subsection as written; key and value empty). For a program whose blocks must
    // not repeat.
    static std::vector<KXConfigEntry> blocks();
};

#endif
