// Message catalogs: one built with gencat in the test gives its text; without it the default;
// parameters replaced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kxmsg.h"
#include "test_support.h"

namespace {

const char* const kGencat = "/usr/bin/gencat";

// Builds `dir/name` from gencat source text; false when gencat failed.
bool buildCatalog(const std::string& dir, const std::string& name, const std::string& source) {
    std::string msg = dir + "/" + name + ".msg";
    std::ofstream(msg) << source;
    std::string cmd = std::string(kGencat) + " -o '" + dir + "/" + name + "' '" + msg + "'";
    return std::system(cmd.c_str()) == 0;
}

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kGencat, X_OK) != 0) GTEST_SKIP() << "gencat is not installed";
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
    }
    TempDir dir_;
};

TEST_F(MessageTest, CatalogTextWithParametersReplaced) {
    ASSERT_TRUE(buildCatalog(dir_.path(), "one.cat",
                             "$set 1\n1 Place %1 on the scale, then press %2.\n2 No parameters here\n"));
    KXMessage::addCatalogDirectory(dir_.path());
    EXPECT_EQ(KXMessage::findCatalog("one.cat"), dir_.file("one.cat"));
    KXMessage m("one.cat", 1, 1, "default %1", "200 g", "ENTER");
    EXPECT_EQ(std::string(m.text(1)), "Place 200 g on the scale, then press ENTER.");
    EXPECT_EQ(std::string(KXMessage("one.cat", 1, 2, "default").text()), "No parameters here");
}

TEST_F(MessageTest, MessageMissingFromTheCatalogGivesTheDefault) {
    ASSERT_TRUE(buildCatalog(dir_.path(), "two.cat", "$set 1\n1 only one\n"));
    KXMessage::addCatalogDirectory(dir_.path());
    EXPECT_EQ(std::string(KXMessage("two.cat", 1, 7, "default seven %1", "x").text()), "default seven x");
    EXPECT_EQ(std::string(KXMessage("two.cat", 2, 1, "other set").text()), "other set");
}

TEST_F(MessageTest, WithoutACatalogTheDefaultTextWithParameters) {
    EXPECT_EQ(KXMessage::findCatalog("no-such-catalog.cat"), "");
    KXMessage m("no-such-catalog.cat", 1, 3, "%1-%2-%3-%4-%5-%6 %7 100%", "a", "b", "c", "d", "e", "f");
    EXPECT_EQ(std::string(m.text()), "a-b-c-d-e-f %7 100%");
}

TEST_F(MessageTest, ParametersAreNotScannedAgain) {
    KXMessage m("no-such-catalog.cat", 1, 1, "%1 and %2", "%2", "two");
    EXPECT_EQ(std::string(m.text()), "%2 and two");
}

TEST_F(MessageTest, CatalogPathFromTheEnvironmentAndTheLanguageSubdirectory) {
    ASSERT_TRUE(buildCatalog(dir_.path(), "three.cat", "$set 1\n1 Hello %1\n"));
    ASSERT_EQ(system(("mkdir -p '" + dir_.path() + "/de'").c_str()), 0);
    ASSERT_TRUE(buildCatalog(dir_.path() + "/de", "three.cat", "$set 1\n1 Hallo %1\n"));
    setenv("KX_CATALOG_PATH", ("/nonexistent-kx:" + dir_.path()).c_str(), 1);
    EXPECT_EQ(std::string(KXMessage("three.cat", 1, 1, "x", "Welt").text()), "Hello Welt");
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(KXMessage::findCatalog("three.cat"), dir_.path() + "/de/three.cat");
    EXPECT_EQ(std::string(KXMessage("three.cat", 1, 1, "x", "Welt").text()), "Hallo Welt");
    unsetenv("LANG");
    unsetenv("KX_CATALOG_PATH");
}

TEST_F(MessageTest, ACatalogNamedByPath) {
    ASSERT_TRUE(buildCatalog(dir_.path(), "four.cat", "$set 1\n5 by path\n"));
    EXPECT_EQ(std::string(KXMessage(dir_.file("four.cat").c_str(), 1, 5, "x").text()), "by path");
}

}  // namespace
