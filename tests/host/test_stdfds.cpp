// Closed standard descriptors are filled with /dev/null, so that nothing opened later takes them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "kxos.h"
#include "kxstdfds.h"
#include "process.h"

namespace {

std::string target(int fd) {
    char buf[256];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// In a child, so that the test's own descriptors stay as they are. Exit code 0: all as expected.
TEST(StandardDescriptorsTest, ClosedOnesAreOpenedOnDevNull) {
    for (int closed : {0, 1, 2}) {
        kxtest::Process child([closed] {
            ::close(closed);
            kxEnsureStandardDescriptors();
            const int file = ::open("/proc/self/stat", O_RDONLY);
            if (file <= 2) return 10;                        // it took a standard number
            if (target(closed) != "/dev/null") return 11;  // the gap is /dev/null
            return 0;
        });
        EXPECT_EQ(child.finish().exitCode, 0) << "descriptor " << closed;
    }
}

}  // namespace
