// The log on a file that stops taking lines: a file size limit (RLIMIT_FSIZE) makes every write
// past it fail as a full disk does, in a child process so that the limit holds nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kxlog.h"
#include "process.h"
#include "test_platform.h"

namespace {

TEST(LogTest, LinesThatCannotBeWrittenAreCountedAndToldOnceOnStandardError) {
    kxtest::TempDir dir;
    const std::string path = dir.file("small.log");
    kxtest::Process child([&] {
        ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        KXLog log;
        if (!log.toFile(path)) return 3;
        log.collapseRepeats(false);
        for (int i = 0; i < 200; ++i) log.write(0, "line " + std::to_string(i) + std::string(80, '.'));
        std::fprintf(stderr, "lost=%llu\n", static_cast<unsigned long long>(log.lostLines()));
        return 0;
    });
    const kxtest::Result ended = child.finish();
    const std::string& said = ended.err;
    ASSERT_EQ(ended.exitCode, 0) << ended.signal << said;
    const std::string told = "log: a line could not be written (File too large)";
    const std::size_t first = said.find(told);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(told, first + 1), std::string::npos) << "told more than once:\n" << said;
    const std::size_t lost = said.find("lost=");
    ASSERT_NE(lost, std::string::npos) << said;
    // About 45 lines of 90 bytes fit into 4 kB; the rest are counted.
    EXPECT_GT(std::stoul(said.substr(lost + 5)), 100u) << said;
}

}  // namespace
