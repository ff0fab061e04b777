// Message catalogs: one built with gencat in the test gives its text; without it the default;
// parameters replaced.
#include <gtest/gtest.h>

#include <nl_types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kxcatalog.h"
#include "kxmsg.h"
#include "test_support.h"

namespace {

// Compiles small catalogs with the system's gencat into the fixture's temporary directory and
// checks the text KXMessage gives, whether from the catalog or from the default passed in.
// Catalogs are reached through a directory added at run time, through KX_CATALOG_PATH or by full
// path. The damage tests alter the bytes of a good catalog and expect the default text and a
// single log entry. The last test holds KXCatalog's parser against catopen and catgets.
const char* const kGencat = "/usr/bin/gencat";

// Builds `dir/name` from gencat source text; false when gencat failed.
bool buildCatalog(const std::string& dir, const std::string& name, const std::string& source) {
    std::string msg = dir + "/" + name + ".msg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before gencat reads it.
    std::ofstream(msg) << source;
    std::string cmd = std::string(kGencat) + " -o '" + dir + "/" + name + "' '" + msg + "'";
    return std::system(cmd.c_str()) == 0;
}

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kGencat, X_OK) != 0) GTEST_SKIP() << "gencat is not installed";
        // A language set in the caller's shell could steer the search into a subdirectory such as
        // `de`, so each test starts without one.
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
    }
    TempDir dir_;
};

TEST_F(MessageTest, CatalogTextWithParametersReplaced) {
    ASSERT_TRUE(buildCatalog(dir_.path(), "one.cat",
                             "$set 1\n1 Place %1 on the scale, then press %2.\n2 No parameters here\n"));
    kxAddCatalogDirectory(dir_.path());
    EXPECT_EQ(kxFindCatalog("one.cat"), dir_.file("one.cat"));
    KXMessage m("one.cat", 1, 1, "default %1", "200 g", "ENTER");
    EXPECT_EQ(std::string(m.text(1)), "Place 200 g on the scale, then press ENTER.");
    EXPECT_EQ(std::string(KXMessage("one.cat", 1, 2, "default").text()), "No parameters here");
}

TEST_F(MessageTest, MessageMissingFromTheCatalogGivesTheDefault) {
    ASSERT_TRUE(buildCatalog(dir_.path(), "two.cat", "$set 1\n1 only one\n"));
    kxAddCatalogDirectory(dir_.path());
    // Set 1 exists but has no message 7, and the default still gets its parameter; the next check
    // asks for a set that is missing altogether.
    EXPECT_EQ(std::string(KXMessage("two.cat", 1, 7, "default seven %1", "x").text()), "default seven x");
    EXPECT_EQ(std::string(KXMessage("two.cat", 2, 1, "other set").text()), "other set");
}

TEST_F(MessageTest, WithoutACatalogTheDefaultTextWithParameters) {
    EXPECT_EQ(kxFindCatalog("no-such-catalog.cat"), "");
    // Six parameters are given, so %7 has nothing to stand for it and stays as written, as does
    // the lone percent sign after 100.
    KXMessage m("no-such-catalog.cat", 1, 3, "%1-%2-%3-%4-%5-%6 %7 100%", "a", "b", "c", "d", "e", "f");
    EXPECT_EQ(std::string(m.text()), "a-b-c-d-e-f %7 100%");
}

TEST_F(MessageTest, ParametersAreNotScannedAgain) {
    // Replacing one parameter after the other over the whole text would turn the inserted "%2"
    // into "two" and give "two and two".
    KXMessage m("no-such-catalog.cat", 1, 1, "%1 and %2", "%2", "two");
    EXPECT_EQ(std::string(m.text()), "%2 and two");
}

TEST_F(MessageTest, CatalogPathFromTheEnvironmentAndTheLanguageSubdirectory) {
    ASSERT_TRUE(buildCatalog(dir_.path(), "three.cat", "$set 1\n1 Hello %1\n"));
    ASSERT_EQ(system(("mkdir -p '" + dir_.path() + "/de'").c_str()), 0);
    ASSERT_TRUE(buildCatalog(dir_.path() + "/de", "three.cat", "$set 1\n1 Hallo %1\n"));
    // The first entry does not exist, so the search has to go on to the second one.
    setenv("KX_CATALOG_PATH", ("/nonexistent-kx:" + dir_.path()).c_str(), 1);
    EXPECT_EQ(std::string(KXMessage("three.cat", 1, 1, "x", "Welt").text()), "Hello Welt");
    // The same name was just answered with the English text, so a result remembered without regard
    // to the language would fail here.
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(kxFindCatalog("three.cat"), dir_.path() + "/de/three.cat");
    EXPECT_EQ(std::string(KXMessage("three.cat", 1, 1, "x", "Welt").text()), "Hallo Welt");
    // The environment outlives the test, and SetUp does not clear KX_CATALOG_PATH.
    unsetenv("LANG");
    unsetenv("KX_CATALOG_PATH");
}

TEST_F(MessageTest, ACatalogNamedByPath) {
    ASSERT_TRUE(buildCatalog(dir_.path(), "four.cat", "$set 1\n5 by path\n"));
    EXPECT_EQ(std::string(KXMessage(dir_.file("four.cat").c_str(), 1, 5, "x").text()), "by path");
}

// A damaged catalog never reaches a reader that trusts it: each is logged once and the built-in
// texts serve. The damage is done to a real gencat catalog of one message.
struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
};

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites four bytes, lowest first, and needs at + 4 <= b.size(). For example, 0x10000 at 4
// puts 00 00 01 00 into bytes 4 to 7.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

class DamagedCatalogTest : public MessageTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedCatalogTest, IsLoggedOnceAndTheBuiltInTextServes) {
    ASSERT_TRUE(buildCatalog(dir_.path(), "sound.cat", "$set 1\n1 from the catalog\n"));
    std::string bytes = bytesOf(dir_.file("sound.cat"));
    // The furthest patch ends at byte 23, so this keeps every damage within the string; it also
    // catches a catalog that could not be read.
    ASSERT_GE(bytes.size(), 36u);
    GetParam().apply(bytes);
    // A file of its own for each damage gives each a different path, so the log counts below
    // belong to this case alone.
    const std::string path = dir_.file(std::string(GetParam().name) + ".cat");
    std::ofstream(path, std::ios::binary) << bytes;
    LogCapture log;
    // Three lookups against one expected log entry show that the failure is remembered and not
    // reported anew each time.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::string(KXMessage(path.c_str(), 1, 1, "built-in %1", "text").text()), "built-in text");
    EXPECT_EQ(log.count("message catalog " + path + " cannot be used: "), 1u) << log.text();
    EXPECT_EQ(log.count("; the built-in texts serve"), 1u) << log.text();
}

// Each name becomes part of both a test name and a file name, so it must be unique and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedCatalogTest,
    ::testing::Values(
        Damage{"PlaneSizeZero", [](std::string& b) { put32(b, 4, 0); }},
        Damage{"PlaneDepthZero", [](std::string& b) { put32(b, 8, 0); }},
        Damage{"HeaderOfFFBytes", [](std::string& b) { std::fill(b.begin() + 4, b.begin() + 12, '\xff'); }},
        Damage{"IndexLargerThanTheFile", [](std::string& b) { put32(b, 4, 0x10000); }},
        Damage{"WrongMagic", [](std::string& b) { b[0] = 'x'; }},
        Damage{"Truncated", [](std::string& b) { b.resize(20); }},
        Damage{"Empty", [](std::string& b) { b.clear(); }},
        Damage{"OffsetPastTheEnd", [](std::string& b) { put32(b, 20, 0x7fffffff); }},
        Damage{"TextWithoutItsEnd", [](std::string& b) { b.pop_back(); }}),
    [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

TEST_F(MessageTest, ACatalogThatIsNoRegularFileIsNotOpened) {
    // Nobody opens the FIFO for writing, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(mkfifo(dir_.file("fifo.cat").c_str(), 0600), 0);
    LogCapture log;
    // A FIFO is no file to kxFindCatalog; named by path it is refused without blocking.
    EXPECT_EQ(std::string(KXMessage(dir_.file("fifo.cat").c_str(), 1, 1, "built-in").text()), "built-in");
}

TEST_F(MessageTest, TheCatalogReaderAgreesWithTheCLibrary) {
    ASSERT_TRUE(buildCatalog(dir_.path(), "many.cat",
                             "$set 1\n1 one\n2 two\n50 fifty\n$set 3\n7 three-seven\n$set 9\n1 \\e esc\n"));
    KXCatalog catalog;
    std::string why;
    ASSERT_TRUE(catalog.parse(bytesOf(dir_.file("many.cat")), why)) << why;
    EXPECT_EQ(catalog.size(), 5u);
    nl_catd cd = catopen(dir_.file("many.cat").c_str(), 0);
    ASSERT_NE(cd, reinterpret_cast<nl_catd>(-1));
    // The last two pairs are absent: 1/3 from a set that exists, 2/1 from a set that does not.
    // catgets returns the nullptr given as its default for them.
    for (auto [set, number] : {std::pair{1, 1}, {1, 2}, {1, 50}, {3, 7}, {9, 1}, {1, 3}, {2, 1}}) {
        const char* c = catgets(cd, set, number, nullptr);
        const std::string* ours = catalog.find(set, number);
        // Stops the test on a disagreement, so `ours` is not null wherever `c` is not.
        ASSERT_EQ(c != nullptr, ours != nullptr) << set << "/" << number;
        if (c) {
            EXPECT_EQ(*ours, c);
        }
    }
    // The strings from catgets belong to the open catalog, so it is closed only after the
    // comparisons.
    catclose(cd);
}

}  // namespace
