// The host log: active levels, line format, targets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kxexc.h"
#include "kxlog.h"
#include "test_support.h"

namespace {

// Level 0 is on before setLevels is first called, while a numbered level such as 2220 has to be
// switched on.
TEST(LogTest, DefaultIsLevelZeroOnly) {
    KXLog log;
    EXPECT_TRUE(log.isActive(0));
    EXPECT_FALSE(log.isActive(2220));
}

// Each successful setLevels replaces the whole set and does not add to it: after "0,2220,2230" the
// text " 2220 - 2230 , 5 " turns 0 off again. A range includes the levels between its ends, so
// 2225 is active there but not under the list that names just 2220 and 2230.
TEST(LogTest, LevelsAsListAndRanges) {
    KXLog log;
    ASSERT_TRUE(log.setLevels("0,2220,2230"));
    EXPECT_TRUE(log.isActive(0));
    EXPECT_TRUE(log.isActive(2220));
    EXPECT_TRUE(log.isActive(2230));
    EXPECT_FALSE(log.isActive(1));
    EXPECT_FALSE(log.isActive(2225));
    ASSERT_TRUE(log.setLevels(" 2220 - 2230 , 5 "));
    EXPECT_TRUE(log.isActive(2225));
    EXPECT_TRUE(log.isActive(5));
    EXPECT_FALSE(log.isActive(0));
    ASSERT_TRUE(log.setLevels("all"));
    EXPECT_TRUE(log.isActive(123456));
    ASSERT_TRUE(log.setLevels("none"));
    EXPECT_FALSE(log.isActive(0));
    // Empty text is accepted and means the same as "none": even level 0, which a new log has on,
    // goes off.
    ASSERT_TRUE(log.setLevels(""));
    EXPECT_FALSE(log.isActive(0));
}

TEST(LogTest, BadLevelTextIsRefusedAndChangesNothing) {
    KXLog log;
    ASSERT_TRUE(log.setLevels("0,2230"));
    // Blanks are allowed around a number, a dash or a comma, but not in place of a comma, so "1 2"
    // fails. "0,,1", "0," and "2220-x" start with a valid number and are still refused as a whole.
    for (const char* bad : {"abc", "1-", "-1", "5-3", "0,,1", "0,", "2220-x", "1 2", "0-2-3"})
        EXPECT_FALSE(log.setLevels(bad)) << bad;
    EXPECT_TRUE(log.isActive(0));
    EXPECT_TRUE(log.isActive(2230));
    // Level 2220 was named in the refused "2220-x"; it would be active here if the readable half
    // of that text had been applied.
    EXPECT_FALSE(log.isActive(2220));
}

TEST(LogTest, LineFormatIsPathDashLineBlankText) {
    LogCapture log("0,2230");
    // The record must stay on the line directly below this one, because the expected text is built
    // from __LINE__ + 1. Anything put between the two makes the test fail.
    const int line = __LINE__ + 1;
    KXLogLine(2230) << "hello " << 42 << " " << true << " " << false;
    KXLogLine(2220) << "not active";
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // A bool goes through the stream without boolalpha, so true and false come out as 1 and 0. The
    // record at level 2220 leaves no line because the capture has just 0 and 2230 active.
    EXPECT_EQ(lines[0], "tests/host/test_log.cpp-" + std::to_string(line) + " hello 42 1 0");
}

TEST(LogTest, ExceptionsPrintThroughTheirStreamOutput) {
    LogCapture log;
    // The type 1 in the expected text is the numeric value of EBadChecksum, so renumbering that
    // enum changes this line.
    KXCommExc e("src/XBPI/xbpicomm.cpp", 12, nullptr, KXCommExc::EBadChecksum, "bad check byte");
    KXLogLine(0) << "caught " << e;
    EXPECT_NE(log.text().find("caught KXCommExc (src/XBPI/xbpicomm.cpp:12, type 1): bad check byte"),
              std::string::npos) << log.text();
}

TEST(LogTest, NullLogWritesNothing) {
    // kxHostLog is a global that KXLogLine writes through, so a test that changes it has to put
    // the old pointer back or later tests would log to the wrong place.
    KXLog* saved = kxHostLog;
    kxHostLog = nullptr;
    KXLogLine(0) << "nowhere";  // must not crash
    kxHostLog = saved;
}

TEST(LogTest, TimeStampsPrefixTheLine) {
    LogCapture log;
    log.log().timeStamps(true);
    KXLogLine(0) << "stamped";
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} tests/host/test_log\.cpp-\d+ stamped)")))
        << lines[0];
}

TEST(LogTest, ToFileAppends) {
    TempDir dir;
    KXLog log;
    KXLog* saved = kxHostLog;
    kxHostLog = &log;
    // A missing parent directory makes toFile fail; it is not created. The same log then accepts a
    // good path, so a failed call does not spoil it.
    EXPECT_FALSE(log.toFile(dir.file("no/such/dir/log.txt")));
    ASSERT_TRUE(log.toFile(dir.file("log.txt")));
    KXLogLine(0) << "first";
    KXLogLine(0) << "second";
    // The log leaves the file before the file is read back, and the global pointer is restored
    // before the local log goes out of scope.
    log.toStandardError();
    kxHostLog = saved;
    std::ifstream in(dir.file("log.txt"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" first"), std::string::npos);
    EXPECT_NE(lines[1].find(" second"), std::string::npos);
}

// A run of identical lines: the first, then "last line repeated N times" when another line
// ends it, every 10 s while it lasts, and when the log is sent elsewhere; the same for a group of
// up to four lines that comes round, once it was written twice. The clock is the test's.
struct RepeatCase {
    // Used as the test's name suffix, so it has to be unique in the list and made of letters,
    // digits or underscores, as GoogleTest demands.
    const char* name;
    std::vector<std::pair<int, std::string>> records;  // seconds since start, text
    // When true, the log is sent to another stream after the last record, which forces out
    // whatever it still holds.
    bool retargetAtEnd;
    std::vector<std::string> expected;
};

class LogRepeatTest : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(LogRepeatTest, CollapsesRunsOfIdenticalLines) {
    const RepeatCase& c = GetParam();
    std::ostringstream text;
    KXLog log;
    log.toStream(text);
    std::chrono::steady_clock::time_point now{};
    // The lambda reads the local variable by reference, so setting it moves the log's time without
    // any real waiting.
    log.setRepeatClock([&now] { return now; });
    KXLog* saved = kxHostLog;
    kxHostLog = &log;
    for (const auto& [at, words] : c.records) {
        // The seconds count from the start of the case, not from the previous record.
        now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(at);
        // A fixed file name and line number give equal words an equal full line, "scale.cpp-7 x"
        // for "x", so the words alone decide what is a repeat.
        KXLogLine(0, "scale.cpp", 7) << words;
    }
    std::ostringstream other;
    // Held repeats belong to the old target: they must appear in the first stream, which is the
    // one read below, and not in the new one.
    if (c.retargetAtEnd) log.toStream(other);
    kxHostLog = saved;
    std::vector<std::string> lines;
    std::istringstream is(text.str());
    for (std::string l; std::getline(is, l);) lines.push_back(l);
    EXPECT_EQ(lines, c.expected);
}

// With "silent" at 0, 3, 9, 10, 12, 21 and 22 s, the first is written, the record at 10 s brings
// the count for 3, 9 and 10, the one at 21 s the count for 12 and 21, and the change of target the
// last one. Groups count whole rounds: after a, b, c was written twice and came round once more,
// "a", "b", "x" gives "last 3 lines repeated 1 time", then the unfinished "a" and "b" in full,
// then "x".
INSTANTIATE_TEST_SUITE_P(
    Runs, LogRepeatTest,
    ::testing::Values(
        RepeatCase{"EndedByAnotherLine",
                   {{0, "no answer"}, {0, "no answer"}, {1, "no answer"}, {2, "back"}},
                   false,
                   {"scale.cpp-7 no answer", "last line repeated 2 times", "scale.cpp-7 back"}},
        RepeatCase{"OneRepeat", {{0, "x"}, {0, "x"}, {0, "y"}}, false,
                   {"scale.cpp-7 x", "last line repeated 1 time", "scale.cpp-7 y"}},
        RepeatCase{"EveryTenSecondsWhileItLasts",
                   {{0, "silent"}, {3, "silent"}, {9, "silent"}, {10, "silent"}, {12, "silent"}, {21, "silent"},
                    {22, "silent"}},
                   true,
                   {"scale.cpp-7 silent", "last line repeated 3 times", "last line repeated 2 times",
                    "last line repeated 1 time"}},
        RepeatCase{"HeldRepeatsAreWrittenWhenTheLogGoesElsewhere", {{0, "a"}, {0, "a"}}, true,
                   {"scale.cpp-7 a", "last line repeated 1 time"}},
        RepeatCase{"DifferentLinesAreAllWritten", {{0, "a"}, {0, "b"}, {0, "a"}}, false,
                   {"scale.cpp-7 a", "scale.cpp-7 b", "scale.cpp-7 a"}},
        // A command's "no reply" and the retry loop's "failed", round and round while a port is gone.
        RepeatCase{"AGroupThatComesRoundIsWrittenTwiceThenCounted",
                   {{0, "no reply"}, {0, "failed"}, {0, "no reply"}, {0, "failed"}, {0, "no reply"}, {0, "failed"},
                    {1, "no reply"}, {1, "failed"}, {2, "back"}},
                   false,
                   {"scale.cpp-7 no reply", "scale.cpp-7 failed", "scale.cpp-7 no reply", "scale.cpp-7 failed",
                    "last 2 lines repeated 2 times", "scale.cpp-7 back"}},
        RepeatCase{"AGroupThatBreaksOffWritesTheLinesItHeld",
                   {{0, "a"}, {0, "b"}, {0, "c"}, {0, "a"}, {0, "b"}, {0, "c"}, {0, "a"}, {0, "b"}, {0, "c"},
                    {0, "a"}, {0, "b"}, {0, "x"}},
                   false,
                   {"scale.cpp-7 a", "scale.cpp-7 b", "scale.cpp-7 c", "scale.cpp-7 a", "scale.cpp-7 b",
                    "scale.cpp-7 c", "last 3 lines repeated 1 time", "scale.cpp-7 a", "scale.cpp-7 b", "scale.cpp-7 x"}},
        RepeatCase{"AGroupIsSummarisedEveryTenSecondsAndWhenTheLogGoesElsewhere",
                   {{0, "a"}, {0, "b"}, {0, "a"}, {0, "b"}, {1, "a"}, {1, "b"}, {5, "a"}, {9, "b"}, {10, "a"},
                    {10, "b"}, {11, "a"}, {11, "b"}, {12, "a"}},
                   true,
                   {"scale.cpp-7 a", "scale.cpp-7 b", "scale.cpp-7 a", "scale.cpp-7 b", "last 2 lines repeated 3 times",
                    "last 2 lines repeated 1 time", "scale.cpp-7 a"}},
        RepeatCase{"AGroupOfMoreThanFourLinesIsAllWritten",
                   {{0, "a"}, {0, "b"}, {0, "c"}, {0, "d"}, {0, "e"}, {0, "a"}, {0, "b"}, {0, "c"}, {0, "d"}, {0, "e"},
                    {0, "a"}},
                   false,
                   {"scale.cpp-7 a", "scale.cpp-7 b", "scale.cpp-7 c", "scale.cpp-7 d", "scale.cpp-7 e",
                    "scale.cpp-7 a", "scale.cpp-7 b", "scale.cpp-7 c", "scale.cpp-7 d", "scale.cpp-7 e",
                    "scale.cpp-7 a"}}),
    [](const ::testing::TestParamInfo<RepeatCase>& i) { return std::string(i.param.name); });

// This test runs on the real clock: stamps may differ from line to line, yet the 50 records count
// as one line and 49 repeats, provided the loop takes less than the ten seconds after which a
// summary is due.
TEST(LogTest, TimeStampsDoNotMakeRepeatsDiffer) {
    std::ostringstream text;
    KXLog log;
    log.toStream(text);
    log.timeStamps(true);
    KXLog* saved = kxHostLog;
    kxHostLog = &log;
    for (int i = 0; i < 50; ++i) KXLogLine(0) << "same";
    // The change of target writes out the held count; without it the run would still be open and
    // the text would lack the summary.
    log.toStream(std::cerr);
    kxHostLog = saved;
    EXPECT_NE(text.str().find("last line repeated 49 times"), std::string::npos) << text.str();
}

// Bytes from files and the line reach a terminal only as escapes.
TEST(LogTest, ControlBytesAreEscaped) {
    LogCapture log;
    // Covers an escape sequence, a line break, a bell, a lone 0x9B, the valid UTF-8 letter C3 A4,
    // the control character U+009B encoded as C2 9B, and 0xFF, which cannot occur in UTF-8.
    KXLogLine(0, "x.cpp", 1) << "name \x1b[2J\r\n\x07\x9b end \xc3\xa4 \xc2\x9b \xff";
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Just the printable UTF-8 letter passes unchanged. C2 9B is well-formed but encodes a control
    // character, so both its bytes are escaped. The escaped line break keeps the record on one
    // line.
    EXPECT_EQ(lines[0], "x.cpp-1 name \\e[2J\\r\\n\\x07\\x9B end \xc3\xa4 \\xC2\\x9B \\xFF");
}

TEST(LogTest, ALogFileMustBeARegularFile) {
    TempDir dir;
    KXLog log;
    std::string why;
    // The FIFO part is skipped where one cannot be made. Opening a FIFO for writing normally
    // blocks until a reader comes, so the type has to be found out without such a wait.
    if (kxtest::makeFifo(dir.file("fifo"))) {
        EXPECT_FALSE(log.toFile(dir.file("fifo"), &why));  // returns at once, no reader needed
        EXPECT_EQ(why, "is a FIFO, not a regular file");
    }
    EXPECT_FALSE(log.toFile(dir.path(), &why));
    EXPECT_EQ(why, "is a directory");
    EXPECT_FALSE(log.toFile(kxtest::nullDevice(), &why));
    EXPECT_EQ(why, "is a device, not a regular file");
}

TEST(LogTest, LinesFromManyThreadsStayWhole) {
    LogCapture log("2230");
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t] {
            // Thread and record number make every text different, so no line is folded into a
            // repeat count and 6 times 200 records must give exactly 1200 lines.
            for (int i = 0; i < 200; ++i) KXLogLine(2230) << "thread " << t << " record " << i << " end";
        });
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1200u);
    std::regex whole(R"(tests/host/test_log\.cpp-\d+ thread \d record \d+ end)");
    for (const std::string& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

// Counts how often it is formatted: a line whose level is off must not format anything.
struct Counted {
    // A pointer, so that formatting a temporary or const object still counts in the test's own
    // variable.
    int* formatted;
};
std::ostream& operator<<(std::ostream& os, const Counted& c) {
    ++*c.formatted;
    return os << "counted";
}

TEST(LogTest, LineWhoseLevelIsOffFormatsNothing) {
    LogCapture log("0");
    int formatted = 0;
    KXLogLine(2230) << "off " << Counted{&formatted} << std::hex << 255;
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(log.lines().empty());
    KXLogLine(0) << "on " << Counted{&formatted};
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(log.count(" on counted"), 1u);
}

TEST(LogTest, ManipulatorsApplyToTheirLineOnly) {
    LogCapture log("0");
    // 0xab is 171, so the two records print the same value: "ab" here and "171" in the next one,
    // which would also read "ab" if std::hex carried over.
    KXLogLine(0) << "byte " << std::hex << 0xabu;
    KXLogLine(0) << "next " << 171;
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" byte ab"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" next 171"), std::string::npos) << lines[1];
}

TEST(LogTest, LevelsChangeWhileOtherThreadsLog) {
    LogCapture log("0");
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&stop] {
            while (!stop) KXLogLine(2230) << "maybe";
        });
    // Odd passes switch 2230 on, and every third pass makes all levels active, while the writers
    // keep testing the level. The last pass, i = 299, leaves all-active off because 299 is not a
    // multiple of 3, so the final setLevels("0") can be checked by 2230 being inactive.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(log.log().setLevels(i % 2 ? "0,2230" : "0"));
        log.log().setAllActive(i % 3 == 0);
    }
    ASSERT_TRUE(log.log().setLevels("0"));
    stop = true;
    for (auto& w : writers) w.join();
    EXPECT_TRUE(log.log().isActive(0));
    EXPECT_FALSE(log.log().isActive(2230));
    for (const std::string& l : log.lines()) EXPECT_NE(l.find(" maybe"), std::string::npos) << l;
}

}  // namespace
