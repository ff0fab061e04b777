// Small helpers of the end-to-end tests of scalectl.
#ifndef SCALECTL_TESTS_E2E_UTIL_H
#define SCALECTL_TESTS_E2E_UTIL_H

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace scalectltest {

using kxtest::Process;
using kxtest::Result;
using kxtest::run;
using Args = std::vector<std::string>;

inline Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

#ifdef SCALECTL_PROGRAM
// No line pacing, and the driver's pauses at a fifth: the driver's own polling logic runs as on
// a real line, only the waits between polls are short.
inline Args fast(const Args& sim = {}) {
    Args a{SCALECTL_PROGRAM, "--sleep-scale", "0.2", "--sim", "pace off"};
    for (const std::string& s : sim) {
        a.push_back("--sim");
        a.push_back(s);
    }
    return a;
}
#endif

// One JSON object per line of output.
inline std::vector<nlohmann::json> jsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

inline std::string describe(const Result& r) {
    return "exit " + std::to_string(r.exitCode) + " signal " + std::to_string(r.signal) + (r.hung ? " HUNG" : "") +
           "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

}  // namespace scalectltest

#endif
