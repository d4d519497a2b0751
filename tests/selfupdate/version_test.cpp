/*
 * Pins down how launcher versions are read and when one counts as an update. A text is first
 * parsed into a list of numbers, and the comparison then works on those lists, so a text that does
 * not parse on either side gives no offer. The App tests compare against the version built into
 * the program, while the last test passes both versions itself.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "selfupdate/selfupdate.h"

using namespace ef;

TEST(LauncherVersion, ParsesDotSeparatedNonNegativeIntegers) {
    struct {
        const char* text;
        // No value means the text is refused. A sign is accepted as long as the number isn't
        // negative, so "+1.-0" gives 1 and 0, and one above the largest int64_t is refused instead
        // of wrapping.
        std::optional<std::vector<int64_t>> want;
    } cases[] = {
        {"0.8.12", std::vector<int64_t>{0, 8, 12}},
        {"  0.8.12\t\n", std::vector<int64_t>{0, 8, 12}},
        {"0.8.012", std::vector<int64_t>{0, 8, 12}},
        {"1", std::vector<int64_t>{1}},
        {"+1.-0", std::vector<int64_t>{1, 0}},
        {"9223372036854775807", std::vector<int64_t>{INT64_MAX}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"v0.9", std::nullopt},
        {"0.9-beta", std::nullopt},
        {"0..9", std::nullopt},
        {"0.9.", std::nullopt},
        {".9", std::nullopt},
        {"0.-1.0", std::nullopt},
        {"0. 9", std::nullopt},
        {"0 .9", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"0x10", std::nullopt},
        {"１.0", std::nullopt},  // full-width digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseLauncherVersion(c.text), c.want);
    }
}

TEST(LauncherVersion, UpdateAvailableOnlyForAValidGreaterVersion) {
    App app;
    struct {
        const char* latest;
        bool want;
    } cases[] = {
        {"0.8.12", false},  {"0.8.12.0", false}, {"0.8.11", false}, {" 0.8.12 ", false},
        {"0.8.13", true},   {"0.9", true},       {"1", true},       {"0.8.12.1", true},
        {"0.8.012", false}, {"0.10", true},      {"0.8", false},    {"0.7.99", false},
        {"", false},        {"v0.9", false},     {"0.9-beta", false}, {"0..9", false},
        {"0.-1.0", false},  {"0.9 .1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latest);
        EXPECT_EQ(app.UpdateAvailable(c.latest), c.want);
    }
    // The table above is laid out around this version, so raising it means revising the table.
    EXPECT_EQ(app.AppVersion(), "0.8.12");
}

TEST(LauncherVersion, InvalidCurrentVersionNeverOffersAnUpdate) {
    EXPECT_FALSE(launcherUpdateAvailable("dev", "99"));
    EXPECT_FALSE(launcherUpdateAvailable("", "1"));
    EXPECT_TRUE(launcherUpdateAvailable("1.0.0.0", "1.0.0.0.1"));
    EXPECT_FALSE(launcherUpdateAvailable("1.0.0.0.1", "1.0.0.0"));
}
