// Helpers shared by the host runtime tests.
#ifndef KXTEST_SUPPORT_H
#define KXTEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kxlog.h"
#include "test_platform.h"

// Captures the host log in a string for the lifetime of the object; levels as given.
class LogCapture {
public:
    explicit LogCapture(const std::string& levels = "0") : previous_(kxHostLog) {
        log_.toStream(text_);
        log_.setLevels(levels);
        log_.collapseRepeats(false);  // tests count the records themselves; the collapse has its own
        kxHostLog = &log_;
    }
    ~LogCapture() { kxHostLog = previous_; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        IpcGuard guard(log_.mtxSem());
        return text_.str();
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream is(text());
        for (std::string l; std::getline(is, l);) out.push_back(l);
        return out;
    }
    // Lines that contain `part`.
    std::size_t count(const std::string& part) {
        std::size_t n = 0;
        for (const std::string& l : lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    KXLog& log() { return log_; }

private:
    KXLog* previous_;
    std::ostringstream text_;
    KXLog log_;
};

// A fresh directory under the system's temporary directory, removed with what it holds.
struct TempDir : kxtest::TempDir {
    TempDir() : kxtest::TempDir("kxhost-test-") {}
};

#endif
