// The log on a file that stops taking lines: a file size limit (RLIMIT_FSIZE) makes every write
// past it fail as a full disk does, in a child process so that the limit holds nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kxlog.h"
#include "test_platform.h"

namespace {

TEST(LogTest, LinesThatCannotBeWrittenAreCountedAndToldOnceOnStandardError) {
    kxtest::TempDir dir;
    const std::string path = dir.file("small.log");
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(err[1], 2);
        ::close(err[0]);
        ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        {
            KXLog log;
            if (!log.toFile(path)) std::_Exit(3);
            log.collapseRepeats(false);
            for (int i = 0; i < 200; ++i) log.write(0, "line " + std::to_string(i) + std::string(80, '.'));
            std::fprintf(stderr, "lost=%llu\n", static_cast<unsigned long long>(log.lostLines()));
        }
        std::fflush(stderr);
        std::_Exit(0);
    }
    ::close(err[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << said;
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
