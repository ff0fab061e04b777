// Message catalogs on Windows: the catalogs the build made from nls/*.msg, found with the Windows
// forms of the search (locale subdirectory first, ';'-separated KX_CATALOG_PATH with drive letters).
#include <gtest/gtest.h>

#include <string>

#include "kxcatalog.h"
#include "kxmsg.h"
#include "test_platform.h"

namespace {

const std::string kBuilt = KXTEST_BUILT_CATALOGS;

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG", "KX_CATALOG_PATH"}) kxtest::unsetEnv(v);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(MessageTest, TheBuiltCatalogsHoldTheDefaultAndTheGermanTexts) {
    kxtest::setEnv("KX_CATALOG_PATH", "C:\\no-such-folder;" + kBuilt);
    EXPECT_EQ(std::string(KXMessage("xbpi.cat", 1, 3, "x", "150 g", "200 g").text()),
              "external userweight 150 g is too low\nminimal external userweight is 200 g");
    EXPECT_EQ(std::string(KXMessage("xbpi.cat", 1, 10, "x").text()), "Please unload external calibration weight ");
    kxtest::setEnv("LANG", "de_DE.UTF-8");
    EXPECT_EQ(kxFindCatalog("xbpi.cat"), kBuilt + "/de/xbpi.cat");
    EXPECT_EQ(std::string(KXMessage("xbpi.cat", 1, 6, "x", "7").text()), "Unzul\xC3\xA4ssige Kalibrierart 7");
    EXPECT_EQ(std::string(KXMessage("xbpi.cat", 1, 99, "default %1", "x").text()), "default x");
}

}  // namespace
