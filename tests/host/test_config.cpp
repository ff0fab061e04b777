// Configuration files: good values, bad values, out-of-range values, missing files; the outcome
// and the log line.
#include <gtest/gtest.h>


#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kxconfig.h"
#include "kxrsc.h"
#include "test_support.h"

namespace {

// These tests run the configuration store through temporary files, the KX_CONFIG variable and
// values set by the program, and check both the value returned and the line logged. Text travels
// from a file through KXConfig into the typed finders of KXRscBool, KXRscLong and KXRscFloat,
// which fall back to the caller's default when a key is missing, unreadable or out of range. The
// store and the environment belong to the whole process, so the fixture resets both around each
// test. Expected log lines carry the file's path and line number, so the order of the lines in the
// sample texts matters.
class ConfigTest : public ::testing::Test {
protected:
    // The variable goes first and the store second, so nothing inherited from the shell or an
    // earlier test can answer a lookup.
    void SetUp() override {
        kxtest::unsetEnv("KX_CONFIG");
        KXConfig::clear();
    }
    // Without this reset, the settings of the last test here would stay in force for whatever runs
    // next in the same process.
    void TearDown() override {
        kxtest::unsetEnv("KX_CONFIG");
        KXConfig::clear();
    }
    // The stream is a temporary, so it is flushed and closed at the end of its statement; the file
    // is complete when the path is returned. The path goes to load or KX_CONFIG, and into the
    // expected log texts.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_.file(name);
        std::ofstream(path, std::ios::binary) << text;  // the bytes as given, also on Windows
        return path;
    }
    // googletest builds a new fixture for each test, so files of the same name, such as good.ini,
    // do not meet between tests.
    TempDir dir_;
};

const char* const kGood =
    "# site configuration\n"
    "; a comment of the other kind\n"
    "\n"
    "[DRIVERS/XBPI]   ; the driver\n"
    "RS485 = yes\n"
    "\n"
    "[ZEVO/SCALES]\n"
    "calibInternalTimeout = 300      # polls of 100 ms\n"
    "  calibExternalTimeout=2400\n"
    "calibMinExternalWeight = 250.5 ; g\n"
    "[host / serial]\n"
    "trace = \"/tmp/with blank.trace\"\n"
    "port3 = /dev/serial/by-id/usb-FTDI#1\n";

TEST_F(ConfigTest, ReadsGoodValuesFromTheFileNamedByTheEnvironment) {
    std::string path = write("good.ini", kGood);
    kxtest::setEnv("KX_CONFIG", path);
    // The capture begins before the first lookup because that lookup is what reads the file: there
    // is no load call in this test, and any complaint would appear then.
    LogCapture log;
    EXPECT_TRUE(KXRscBool::find("DRIVERS", "XBPI", "RS485", false, "RS485 with echo"));
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, "polls", "0-?"), 300);
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibExternalTimeout", 1200, "polls", "0-?"), 2400);
    EXPECT_DOUBLE_EQ(KXRscFloat::find("ZEVO", "SCALES", "calibMinExternalWeight", 200.0, "g", "0-?"), 250.5);
    std::string value, origin;
    // The file writes this block as "host / serial", so the match ignores both letter case and the
    // blanks around the slash.
    ASSERT_TRUE(KXConfig::lookup("HOST", "SERIAL", "trace", value, &origin));
    EXPECT_EQ(value, "/tmp/with blank.trace");
    EXPECT_EQ(origin, path + ":12");
    ASSERT_TRUE(KXConfig::lookup("host", "serial", "PORT3", value));
    EXPECT_EQ(value, "/dev/serial/by-id/usb-FTDI#1");  // '#' without a blank before it is no comment
    EXPECT_EQ(log.text(), "");
}

TEST_F(ConfigTest, MissingKeysGiveTheDefault) {
    std::string path = write("good.ini", kGood);
    ASSERT_TRUE(KXConfig::load(path));
    // The three lookups miss at different depths: a known block without the key, a known section
    // with another subsection, and a section that is not there at all.
    EXPECT_FALSE(KXRscBool::find("DRIVERS", "XBPI", "noSuchKey", false, ""));
    EXPECT_EQ(KXRscLong::find("ZEVO", "OTHER", "calibInternalTimeout", 600, "", "0-?"), 600);
    EXPECT_DOUBLE_EQ(KXRscFloat::find("NONE", "NONE", "x", 1.25, ""), 1.25);
}

TEST_F(ConfigTest, TruthValues) {
    std::string path = write("bools.ini",
                             "[A/B]\nt1 = true\nt2 = ON\nt3 = 1\nt4 = Yes\nf1 = false\nf2 = off\nf3 = 0\nf4 = NO\n");
    ASSERT_TRUE(KXConfig::load(path));
    // Each default is the opposite of the expected answer, so a word that was not understood would
    // fail the check instead of passing through the default.
    for (const char* k : {"t1", "t2", "t3", "t4"}) EXPECT_TRUE(KXRscBool::find("A", "B", k, false, "")) << k;
    for (const char* k : {"f1", "f2", "f3", "f4"}) EXPECT_FALSE(KXRscBool::find("A", "B", k, true, "")) << k;
}

TEST_F(ConfigTest, BadValuesAreLoggedWithFileAndLineAndTheDefaultIsUsed) {
    std::string path = write("bad.ini",
                             "[ZEVO/SCALES]\n"
                             "calibInternalTimeout = abc\n"
                             "calibExternalTimeout = 12.5\n"
                             "calibMinExternalWeight = 2,5\n"
                             "[DRIVERS/XBPI]   ; the driver\n"
                             "RS485 = maybe\n"
                             "big = 99999999999999999999999\n");
    ASSERT_TRUE(KXConfig::load(path));
    // Capturing starts after the load on purpose: the five complaints come from the typed lookups,
    // since only they know which type is wanted. They therefore appear in the order of the calls
    // below.
    LogCapture log;
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, "polls", "0-?"), 600);
    // A fraction is refused for a whole-number key, not cut to 12.
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibExternalTimeout", 1200, "polls", "0-?"), 1200);
    // The decimal comma makes the whole text invalid; it is not read as 2 with a remainder
    // ignored.
    EXPECT_DOUBLE_EQ(KXRscFloat::find("ZEVO", "SCALES", "calibMinExternalWeight", 200.0, "g", "0-?"), 200.0);
    EXPECT_FALSE(KXRscBool::find("DRIVERS", "XBPI", "RS485", false, "RS485"));
    EXPECT_EQ(KXRscLong::find("DRIVERS", "XBPI", "big", 7, ""), 7);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 5u) << log.text();
    const std::string at = "config " + path + ":";
    EXPECT_NE(lines[0].find(at + "2: calibInternalTimeout = 'abc' is not a number; using the default 600"),
              std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(at + "3: calibExternalTimeout = '12.5' is not a whole number; using the default 1200"),
              std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(at + "4: calibMinExternalWeight = '2,5' is not a number; using the default 200"),
              std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(at + "6: RS485 = 'maybe' is not a truth value"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("using the default false"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find(at + "7: big = '99999999999999999999999' is too large a number; using the default 7"),
              std::string::npos) << lines[4];
    // The line is a host log line: "source path-line text".
    EXPECT_EQ(lines[0].rfind("host/config.cpp-", 0), 0u) << lines[0];
}

TEST_F(ConfigTest, OutOfRangeValuesAreLoggedAndTheDefaultIsUsed) {
    std::string path = write("range.ini",
                             "[ZEVO/SCALES]\n"
                             "calibInternalTimeout = -1\n"
                             "calibMinExternalWeight = 150\n"
                             "[R/R]\n"
                             "low = 0\n"
                             "high = 11\n"
                             "inside = 10\n"
                             "neg = -3\n"
                             "upto = 6\n");
    ASSERT_TRUE(KXConfig::load(path));
    LogCapture log;
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, "polls", "0-?"), 600);
    // The limits come from the caller, not the file: the same key accepts any value from 0 up in
    // other tests, but here 150 lies below 200.
    EXPECT_DOUBLE_EQ(KXRscFloat::find("ZEVO", "SCALES", "calibMinExternalWeight", 200.0, "g", "200-?"), 200.0);
    EXPECT_EQ(KXRscLong::find("R", "R", "low", 5, "", "1-10"), 5);
    EXPECT_EQ(KXRscLong::find("R", "R", "high", 5, "", "1-10"), 5);
    // The upper limit belongs to the range: 10 passes where 11 above was refused.
    EXPECT_EQ(KXRscLong::find("R", "R", "inside", 5, "", "1-10"), 10);
    // The range runs from -5 to 5: the leading minus is a sign and the second one the separator,
    // so -3 is accepted and logs nothing.
    EXPECT_EQ(KXRscLong::find("R", "R", "neg", 0, "", "-5-5"), -3);
    EXPECT_EQ(KXRscLong::find("R", "R", "upto", 1, "", "?-5"), 1);
    std::vector<std::string> lines = log.lines();
    // Seven lookups give five lines, because "inside" and "neg" are accepted silently.
    ASSERT_EQ(lines.size(), 5u) << log.text();
    const std::string at = "config " + path + ":";
    EXPECT_NE(lines[0].find(at + "2: calibInternalTimeout = '-1' is outside 0-?; using the default 600"),
              std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(at + "3: calibMinExternalWeight = '150' is outside 200-?; using the default 200"),
              std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(at + "5: low = '0' is outside 1-10; using the default 5"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(at + "6: high = '11' is outside 1-10"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find(at + "9: upto = '6' is outside ?-5; using the default 1"), std::string::npos) << lines[4];
}

TEST_F(ConfigTest, MissingFileNamedByTheEnvironmentIsLoggedOnceAndDefaultsServe) {
    const std::string path = dir_.file("absent.ini");
    kxtest::setEnv("KX_CONFIG", path);
    LogCapture log;
    EXPECT_FALSE(KXRscBool::find("DRIVERS", "XBPI", "RS485", false, ""));
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, "", "0-?"), 600);
    // Two lookups ran, yet one line is expected: the failed read must not be reported again by
    // each later lookup.
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_NE(log.text().find("config " + path + ": cannot read it: No such file or directory (named by KX_CONFIG); "
                              "using the defaults"),
              std::string::npos) << log.text();
}

// Only regular files of at most 1 MiB: a FIFO must not block, /dev/zero must not be read for
// ever, and the log line says why the file was refused.
TEST_F(ConfigTest, WhatIsNoSmallRegularFileIsRefusedWithTheReason) {
    ASSERT_TRUE(std::filesystem::create_directory(dir_.file("folder")));
    // The head takes 15 bytes and the final newline one, so the file is 16 bytes over 1 MiB.
    write("big.ini", "[DRIVERS/XBPI]\n" + std::string(1u << 20, '#') + "\n");
    // The 12 bytes of text follow 1048576 - 16 newlines, giving 1048572 bytes, four below the
    // limit. The key stands at the very end, so finding it shows that the whole file was read.
    write("limit.ini", std::string((1u << 20) - 16, '\n') + "[A/B]\nk = 7\n");
    struct Case {
        std::string path, reason;
    };
    std::vector<Case> cases = {
        {kxtest::nullDevice(), "is a device, not a regular file"},
        {dir_.file("folder"), "is a directory"},
        {dir_.file("big.ini"), "is larger than 1 MiB"},
    };
    // The FIFO case joins only where one could be created, so the other cases still run on
    // platforms without it.
    if (kxtest::makeFifo(dir_.file("fifo"))) cases.push_back({dir_.file("fifo"), "is a FIFO, not a regular file"});
    for (const auto& c : cases) {
        // A capture for each case keeps the count of one from including the refusals before it.
        LogCapture log;
        EXPECT_FALSE(KXConfig::load(c.path)) << c.path;
        EXPECT_EQ(log.count("config " + c.path + ": cannot read it: " + c.reason + "; the previous configuration stays"),
                  1u) << log.text();
    }
    EXPECT_TRUE(KXConfig::load(dir_.file("limit.ini")));
    EXPECT_EQ(KXRscLong::find("A", "B", "k", 0, ""), 7);
}

TEST_F(ConfigTest, AnUnreadableFileIsLoggedWithTheReason) {
    // A process with root's rights reads the file whatever its mode, and the refusal expected
    // below would not come.
    if (!kxtest::filePermissionsHold()) GTEST_SKIP() << "file permissions do not keep this process out";
    const std::string path = write("locked.ini", "[A/B]\nk = 1\n");
    std::filesystem::permissions(path, std::filesystem::perms::none);
    LogCapture log;
    EXPECT_FALSE(KXConfig::load(path));
    EXPECT_EQ(log.count("config " + path + ": cannot read it: Permission denied"), 1u) << log.text();
}

TEST_F(ConfigTest, LoadOfAMissingFileKeepsThePreviousConfiguration) {
    ASSERT_TRUE(KXConfig::load(write("good.ini", kGood)));
    LogCapture log;
    const std::string absent = dir_.file("absent.ini");
    EXPECT_FALSE(KXConfig::load(absent));
    EXPECT_NE(log.text().find("config " + absent + ": cannot read it: No such file or directory; the previous "
                              "configuration stays"),
              std::string::npos) << log.text();
    // The value 300 comes from good.ini, while the caller's default is 600, so the failed load
    // left the earlier contents in place.
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, "", "0-?"), 300);
}

TEST_F(ConfigTest, LinesThatAreNotKeyValueAreLoggedAndIgnored) {
    std::string path = write("junk.ini", "[A/B]\nthis is junk\nx = 1\n[broken\ny = 2\n");
    LogCapture log;
    ASSERT_TRUE(KXConfig::load(path));
    EXPECT_EQ(KXRscLong::find("A", "B", "x", 0, ""), 1);
    EXPECT_EQ(KXRscLong::find("A", "B", "y", 0, ""), 2);  // the broken head is ignored, the block goes on
    EXPECT_EQ(log.count(path + ":2: 'this is junk' is not 'key = value'"), 1u) << log.text();
    EXPECT_EQ(log.count(path + ":4: cannot read the block head '[broken'"), 1u) << log.text();
}

TEST_F(ConfigTest, SetValuesLieOverTheFileAndSurviveALoad) {
    // Set before the load, so 42 winning over the file's 300 shows that precedence does not depend
    // on which came last.
    KXConfig::set("ZEVO", "SCALES", "calibInternalTimeout", "42");
    ASSERT_TRUE(KXConfig::load(write("good.ini", kGood)));
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, "", "0-?"), 42);
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibExternalTimeout", 1200, "", "0-?"), 2400);
    KXConfig::clear();
    // Clearing drops the program's value and the file's alike: neither 42 nor 300 is left, only
    // the caller's 600.
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, "", "0-?"), 600);
}

// One key climbs through the layers: 600 from the caller, 42 from setDefault, 300 from the file,
// and 7 from set.
TEST_F(ConfigTest, AProgramsDefaultServesWhereTheFileSaysNothingAndYieldsToIt) {
    KXConfig::setDefault("DRIVERS", "XBPI", "RS485", "no");
    KXConfig::setDefault("ZEVO", "SCALES", "calibInternalTimeout", "42");
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, "", "0-?"), 42);
    ASSERT_TRUE(KXConfig::load(write("good.ini", kGood)));
    EXPECT_TRUE(KXRscBool::find("DRIVERS", "XBPI", "RS485", false, ""));  // the file's yes
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, "", "0-?"), 300);
    KXConfig::set("ZEVO", "SCALES", "calibInternalTimeout", "7");
    EXPECT_EQ(KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, "", "0-?"), 7);
    // This default is registered after the load and for a block the file lacks, so it serves at
    // once.
    KXConfig::setDefault("A", "B", "x", "5");
    EXPECT_EQ(KXRscLong::find("A", "B", "x", 0, ""), 5);
    KXConfig::clear();
    EXPECT_EQ(KXRscLong::find("A", "B", "x", 0, ""), 0);
}

TEST_F(ConfigTest, ABadSetValueNamesItsOrigin) {
    KXConfig::set("DRIVERS", "XBPI", "RS485", "sometimes");
    LogCapture log;
    // The caller's default is true, so this result means the bad word was passed over, not read as
    // false.
    EXPECT_TRUE(KXRscBool::find("DRIVERS", "XBPI", "RS485", true, ""));
    EXPECT_EQ(log.count("config [DRIVERS/XBPI] set by the program: RS485 = 'sometimes' is not a truth value"), 1u)
        << log.text();
}

TEST_F(ConfigTest, AKeyWithOnlyACommentIsEmpty) {
    ASSERT_TRUE(KXConfig::load(write("c.ini", "[A/B]\nnumber =        ; empty: none\nhash = #x\ntab =\t# note\n")));
    std::string value = "unset";
    // The lookup returns true with an empty string: a key without a value counts as present,
    // unlike a missing key.
    ASSERT_TRUE(KXConfig::lookup("A", "B", "number", value));
    EXPECT_EQ(value, "");
    ASSERT_TRUE(KXConfig::lookup("A", "B", "hash", value));
    EXPECT_EQ(value, "") << "a blank before the mark, as after a value";
    ASSERT_TRUE(KXConfig::lookup("A", "B", "tab", value));
    EXPECT_EQ(value, "");
}

TEST_F(ConfigTest, EntriesListTheFileAsWrittenInLineOrder) {
    const std::string path = write("good.ini", kGood);
    ASSERT_TRUE(KXConfig::load(path));
    KXConfig::set("DRIVERS", "XBPI", "extra", "1");  // set by the program: not the file's
    const std::vector<KXConfigEntry> all = KXConfig::entries();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].section, "DRIVERS");
    EXPECT_EQ(all[0].subsection, "XBPI");
    EXPECT_EQ(all[0].key, "RS485");
    EXPECT_EQ(all[0].value, "yes");
    EXPECT_EQ(all[0].line, 5);
    EXPECT_EQ(all[0].origin, path + ":5");
    EXPECT_EQ(all[2].key, "calibExternalTimeout");
    // Entries keep the file's lower case but not the blanks around the slash; the case-blind
    // matching belongs to lookup.
    EXPECT_EQ(all[4].section, "host");
    EXPECT_EQ(all[4].subsection, "serial");
    EXPECT_EQ(all[5].line, 13);
}

// Six threads make 300 lookups each while a seventh swaps two files 50 times. A lookup may see
// either file, but no state in between.
TEST_F(ConfigTest, ConcurrentLookupsAndLoads) {
    std::string a = write("a.ini", "[S/T]\nv = 1\n");
    std::string b = write("b.ini", "[S/T]\nv = 2\n");
    // Lookups that run before the first load find the value 1 through this file, so the default 0
    // is never a legitimate answer.
    kxtest::setEnv("KX_CONFIG", a);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                long v = KXRscLong::find("S", "T", "v", 0, "", "0-?");
                // A store seen empty or half replaced would return the default 0 and be caught
                // here. The threads only raise the atomic flag; the check itself waits until they
                // have been joined.
                if (v != 1 && v != 2) wrong = true;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) KXConfig::load(i % 2 ? a : b);
    });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(wrong);
}

}  // namespace
