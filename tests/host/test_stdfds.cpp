// Closed standard descriptors are filled with /dev/null, so that nothing opened later takes them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kxos.h"
#include "kxstdfds.h"

namespace {

std::string target(int fd) {
    char buf[256];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// In a child, so that the test's own descriptors stay as they are. Exit code 0: all as expected.
TEST(StandardDescriptorsTest, ClosedOnesAreOpenedOnDevNull) {
    for (int closed : {0, 1, 2}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(closed);
            kxEnsureStandardDescriptors();
            const int file = ::open("/proc/self/stat", O_RDONLY);
            if (file <= 2) ::_exit(10);                        // it took a standard number
            if (target(closed) != "/dev/null") ::_exit(11);  // the gap is /dev/null
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "descriptor " << closed;
    }
}

}  // namespace
