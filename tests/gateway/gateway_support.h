// What the gateway's tests (and the services' beside it, and the benchmarks) take from the tests'
// support: the process fixture, and a test folder private to the user.
#ifndef GATEWAY_TESTS_GATEWAY_SUPPORT_H
#define GATEWAY_TESTS_GATEWAY_SUPPORT_H

#include <filesystem>

#include "process.h"
#include "test_platform.h"

namespace gatewaytest {

using kxtest::Process;
using kxtest::readFile;
using kxtest::waitListening;

// The test's folder, named for the gateway's tests and private to the user, as mkdtemp makes one:
// it holds the broker's key.
class TempDir : public kxtest::TempDir {
public:
    TempDir() : kxtest::TempDir("scaled-test-") {
        std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
    }
};

}  // namespace gatewaytest

#endif
