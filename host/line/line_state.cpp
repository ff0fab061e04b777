/*
 * Keeps one process-wide table of lines marked gone, from line name to reason. Marking, clearing
 * and querying all take the same mutex, so threads may call them in any order; marking a line
 * again replaces its reason.
 */
#include "kxlinestate.h"

#include <map>
#include <mutex>

namespace {

struct GoneLines {
    std::mutex m;
    std::map<std::string, std::string> reasons;
};

GoneLines& goneLines() {
    static GoneLines* lines = new GoneLines;  // outlives backends closed during exit
    return *lines;
}

}  // namespace

void kxMarkLineGone(const std::string& line, const std::string& reason) {
    GoneLines& g = goneLines();
    std::lock_guard<std::mutex> lock(g.m);
    g.reasons[line] = reason;
}

void kxMarkLineBack(const std::string& line) {
    GoneLines& g = goneLines();
    std::lock_guard<std::mutex> lock(g.m);
    g.reasons.erase(line);
}

bool kxLineGone(const std::string& line, std::string* reason) {
    GoneLines& g = goneLines();
    std::lock_guard<std::mutex> lock(g.m);
    const auto it = g.reasons.find(line);
    if (it == g.reasons.end()) return false;
    // A null pointer asks only whether the line is gone.
    if (reason) *reason = it->second;
    return true;
}
