// Messages from message catalogs built with the C library's gencat, read by the host's own
// checked reader (kxcatalog.h), never by catopen/catgets.
//
// Each text() reads the catalog, copies the message and lets it go again: messages are rare
// (calibration prompts and results), and so nothing is cached and nothing outlives the call.
// A catalog that cannot be used is logged once per path; its messages then have their built-in
// texts.
#include "kxmsg.h"

#include "kxcatalog.h"
#include "kxfile.h"
#include "kxlog.h"
#include "message_platform.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

std::mutex& directoriesMutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string>& addedDirectories() {
    static std::vector<std::string> dirs;
    return dirs;
}

// Subdirectories to try for a locale such as "de_DE.UTF-8@euro": "de_DE", then "de".
std::vector<std::string> localeDirectories() {
    std::string loc = kxmessage::messagesLocale();
    std::vector<std::string> out;
    if (loc.empty() || loc == "C" || loc == "POSIX" || loc.compare(0, 2, "C.") == 0) return out;
    std::string territory = loc.substr(0, loc.find_first_of(".@"));
    std::string language = territory.substr(0, territory.find('_'));
    if (!territory.empty() && territory != language) out.push_back(territory);
    if (!language.empty()) out.push_back(language);
    return out;
}

std::vector<std::string> searchDirectories() {
    std::vector<std::string> dirs;
    {
        std::lock_guard<std::mutex> lock(directoriesMutex());
        dirs = addedDirectories();
    }
    if (const char* env = std::getenv("KX_CATALOG_PATH")) {
        std::string list = env;
        std::size_t start = 0;
        while (start <= list.size()) {
            std::size_t colon = list.find(kxmessage::kPathListSeparator, start);
            std::string dir = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!dir.empty()) dirs.push_back(dir);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    dirs.push_back(kxmessage::installedDirectory());
    return dirs;
}

// A catalog is a few kilobytes; a bound keeps a wrong file from being read whole.
constexpr std::size_t kMaxCatalogBytes = 1u << 20;

// Logs the first refusal of each catalog path.
void refused(const std::string& path, const std::string& why) {
    static std::mutex m;
    static std::set<std::string> logged;
    {
        std::lock_guard<std::mutex> lock(m);
        if (!logged.insert(path).second) return;
    }
    KXLogLine(0) << "message catalog " << path << " cannot be used: " << why << "; the built-in texts serve";
}

// Puts the catalog's text of the message into `text`; false when the catalog is unusable or lacks it.
bool catalogText(const std::string& path, int set, int number, std::string& text) {
    std::string bytes, why;
    KXCatalog catalog;
    if (!kxReadRegularFile(path, kMaxCatalogBytes, bytes, why) || !catalog.parse(bytes, why)) {
        refused(path, why);
        return false;
    }
    const std::string* found = catalog.find(set, number);
    if (!found) return false;
    text = *found;
    return true;
}

std::string replaceParameters(const std::string& text, const RWCString (&params)[6]) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '6') {
            out += params[text[i + 1] - '1'].str();
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

KXMessage::KXMessage(const char* catalog, int set, int number, const char* defaultText, const RWCString& p1,
                     const RWCString& p2, const RWCString& p3, const RWCString& p4, const RWCString& p5,
                     const RWCString& p6)
    : catalog_(catalog ? catalog : ""), set_(set), number_(number), defaultText_(defaultText ? defaultText : ""),
      params_{p1, p2, p3, p4, p5, p6} {}

RWCString KXMessage::text(int variant) const {
    (void)variant;
    std::string text = defaultText_;
    std::string path = kxFindCatalog(catalog_);
    if (!path.empty()) catalogText(path, set_, number_, text);
    return RWCString(replaceParameters(text, params_));
}

void kxAddCatalogDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(directoriesMutex());
    addedDirectories().push_back(directory);
}

std::string kxFindCatalog(const std::string& catalog) {
    if (catalog.empty()) return "";
    if (catalog.find_first_of(kxmessage::kPathCharacters) != std::string::npos) return kxIsRegularFile(catalog) ? catalog : "";
    std::vector<std::string> subdirs = localeDirectories();
    for (const std::string& dir : searchDirectories()) {
        for (const std::string& sub : subdirs) {
            std::string p = dir + "/" + sub + "/" + catalog;
            if (kxIsRegularFile(p)) return p;
        }
        std::string p = dir + "/" + catalog;
        if (kxIsRegularFile(p)) return p;
    }
    return "";
}
