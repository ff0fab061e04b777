// Small helpers of the end-to-end tests of scalectl.
#ifndef SCALECTL_TESTS_E2E_UTIL_H
#define SCALECTL_TESTS_E2E_UTIL_H

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"

namespace scalectltest {

using Args = std::vector<std::string>;

inline Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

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
