// The process fixture itself: what every test that starts a program relies on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"
#include "test_platform.h"

namespace {

using namespace std::chrono_literals;
using kxtest::Process;
using kxtest::Result;

TEST(Process, PipesCarryInputOutputAndErrorsAndTheExitCode) {
    Process p({"/bin/sh", "-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"});
    p.writeInput("hello\n");
    EXPECT_EQ(p.readLine([](const std::string& l) { return l.rfind("got ", 0) == 0; }), "got hello");
    const Result r = p.finish();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.err, "oops\n");
}

// An entry of `env` replaces the test's own variable of that name; the rest are passed on.
TEST(Process, EnvironmentEntriesReplaceTheTestsOwn) {
    kxtest::setEnv("KXTEST_PROCESS_A", "mine");
    kxtest::setEnv("KXTEST_PROCESS_B", "kept");
    const std::vector<std::string> env{"KXTEST_PROCESS_A=theirs"};
    const Result r = Process({"/bin/sh", "-c", "echo \"$KXTEST_PROCESS_A $KXTEST_PROCESS_B\""}, env).finish();
    EXPECT_EQ(r.out, "theirs kept\n");
    kxtest::unsetEnv("KXTEST_PROCESS_A");
    kxtest::unsetEnv("KXTEST_PROCESS_B");
}

TEST(Process, OutputToAFileAndExtraDescriptors) {
    kxtest::TempDir dir("kxtest-process-");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        Process p({"/bin/sh", "-c", "echo out; echo err >&2; echo three >&3"}, dir.file("out.txt"), {fds[1]});
        int status = 0;
        ASSERT_TRUE(p.wait(30s, status));
        EXPECT_EQ(p.output(), "out\nerr\n");
    }
    ::close(fds[1]);
    char buf[16] = {};
    EXPECT_EQ(::read(fds[0], buf, sizeof buf - 1), 6);
    EXPECT_STREQ(buf, "three\n");
    ::close(fds[0]);
}

// A body sees the end of its input once the test closes it: it holds no writing end itself.
TEST(Process, ABodyRunsInAForkedCopyAndSeesTheEndOfItsInput) {
    Process p([] {
        char c;
        std::size_t n = 0;
        while (::read(STDIN_FILENO, &c, 1) == 1) ++n;
        const std::string said = std::to_string(n) + "\n";
        return ::write(STDOUT_FILENO, said.data(), said.size()) > 0 ? 7 : 1;
    });
    p.writeInput("abc");
    p.closeInput();
    const Result r = p.finish(10s);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.out, "3\n");
}

// The guard ends a child that does not end; the destructor and end() end it by its PID.
TEST(Process, AGuardThatRunsOutKillsAndEndEndsBySigterm) {
    {
        Process p({"/bin/sh", "-c", "exec sleep 600"});
        const Result r = p.finish(10ms);
        EXPECT_TRUE(r.hung);
        EXPECT_EQ(r.signal, SIGKILL);
    }
    Process p({"/bin/sh", "-c", "exec sleep 600"});
    EXPECT_TRUE(p.running());
    p.end();
    EXPECT_FALSE(p.running());
    EXPECT_EQ(p.finish().signal, SIGTERM);
}

TEST(Process, WaitListeningSeesAListenerAndNothingElse) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::uint16_t port = ntohs(a.sin_port);
    EXPECT_FALSE(kxtest::acceptsConnection(port)) << "bound, not listening";
    ASSERT_EQ(::listen(fd, 4), 0);
    EXPECT_TRUE(kxtest::waitListening(port, 10s));
    ::close(fd);
    EXPECT_FALSE(kxtest::waitListening(port, 10ms));
}

}  // namespace
