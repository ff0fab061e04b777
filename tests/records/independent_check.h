// The store's files read back by an independent reader: independent_check.py (Python's sqlite3
// and hashlib, the openssl command line), run from the tests of the store, of scalectl and of
// the gateway. RECORDS_CHECK_SCRIPT names the script.
#ifndef RECORDS_TESTS_INDEPENDENT_CHECK_H
#define RECORDS_TESTS_INDEPENDENT_CHECK_H

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace recordstest {

// Standard output of a shell command; `status` as pclose gives it.
inline std::string capture(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    status = ::pclose(p);
    return out;
}

// Every record and event of the store `db` with its stored and recomputed hash, the links, and
// with `publicKey` (PEM) whether each signature verifies; "ok" for the whole.
inline nlohmann::json independentCheck(const std::string& db, const std::string& publicKey = "") {
    int status = 0;
    const std::string out =
        capture("python3 " RECORDS_CHECK_SCRIPT " " + db + (publicKey.empty() ? "" : " " + publicKey), status);
    EXPECT_EQ(status, 0) << out;
    return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace recordstest

#endif
