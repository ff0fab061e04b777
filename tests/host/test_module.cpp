// The module loader: a missing file, a module without `create`, and one with it.
#include <gtest/gtest.h>

#include <string>

#include "kxexc.h"
#include "kxmodule.h"
#include "test_platform.h"

namespace {

// Constructs KXDriverModule on a missing file, on a module without `create` and on a complete one.
// The two failing cases go through loadError, which returns the text of the KXExternalException,
// or an empty string when loading succeeds, so their prefix checks then fail.
std::string loadError(const std::string& path) {
    try {
        KXDriverModule m(path);
    } catch (const KXExternalException& e) {
        return e.what();
    }
    return "";
}

TEST(ModuleTest, MissingFileNamesThePathAndTheReason) {
    const std::string path = "/nonexistent-kxhost/libnothing.so";
    std::string error = loadError(path);
    // rfind from position 0 can match only at the very start, so this checks the prefix.
    EXPECT_EQ(error.rfind("cannot load driver module " + path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(kxtest::loaderMissingFileReason()), std::string::npos) << error;
}

TEST(ModuleTest, ModuleWithoutCreateIsRefused) {
    const std::string path = KXTEST_NOCREATE_MODULE;
    std::string error = loadError(path);
    EXPECT_EQ(error.rfind("driver module " + path + " has no function 'create': ", 0), 0u) << error;
    EXPECT_NE(error.find(kxtest::loaderMissingSymbolReason()), std::string::npos) << error;
}

TEST(ModuleTest, CreateGivesADriver) {
    KXDriverModule module(KXTEST_DRIVER_MODULE);
    EXPECT_EQ(module.path(), KXTEST_DRIVER_MODULE);
    // The driver's code, its destructor included, lives in the module, so the driver must not
    // outlive `module`.
    std::unique_ptr<KXScaleDriver> driver = module.create();
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(driver->hasFeatureZero());
    EXPECT_FALSE(driver->zero());
    driver->zeroRq();
    EXPECT_TRUE(driver->zero());
    driver.reset();  // before the module closes
}

}  // namespace
