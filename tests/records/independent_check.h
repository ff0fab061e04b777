// The store's files read back by an independent reader: independent_check.py (Python's sqlite3
// and hashlib, the openssl command line), run from the tests of the store, of scalectl and of
// the gateway. RECORDS_CHECK_SCRIPT names the script.
#ifndef RECORDS_TESTS_INDEPENDENT_CHECK_H
#define RECORDS_TESTS_INDEPENDENT_CHECK_H

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"

namespace recordstest {

// Standard output of a shell command; `status` is its exit code (-1 when it did not exit).
inline std::string capture(const std::string& command, int& status) {
    const kxtest::Result r = kxtest::run({"/bin/sh", "-c", command});
    status = r.exitCode;
    return r.out;
}

// Every record and event of the store `db` with its stored and recomputed hash, the links, and
// with `publicKey` (PEM) whether each signature verifies; "ok" for the whole.
inline nlohmann::json independentCheck(const std::string& db, const std::string& publicKey = "") {
    std::vector<std::string> argv{"/usr/bin/env", "python3", RECORDS_CHECK_SCRIPT, db};
    if (!publicKey.empty()) argv.push_back(publicKey);
    const kxtest::Result r = kxtest::run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
}

}  // namespace recordstest

#endif
