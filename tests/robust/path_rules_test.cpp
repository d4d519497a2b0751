// Path cleaning found by fuzzing: a relative path whose first element is a drive once ".." has removed
// what stood before it stays relative, so that cleaning twice gives what cleaning once gave.
#include <gtest/gtest.h>

#include "core/paths.h"

using namespace ef;

namespace {

std::string native(std::string s) {
    for (char& c : s)
        if (c == '\\') c = winpath::kSep;
    return s;
}

TEST(PathRules, RelativePathNeverCleansIntoADrive) {
    for (const char* in : {"a/../C:/x", "a\\..\\c:", ".\\C:\\x", "x/../D:", "a/../b:c", "C:\\a\\..\\D:",
                           "\\a\\..\\C:\\x"}) {
        std::string once = winpath::clean(in);
        EXPECT_EQ(winpath::clean(once), once) << in;
        // Cleaning never makes a volume appear that the path did not start with.
        EXPECT_EQ(winpath::volumeName(once), winpath::volumeName(in)) << in << " -> " << once;
    }
    EXPECT_EQ(winpath::clean("a/../C:/x"), native(".\\C:\\x"));
    EXPECT_EQ(winpath::clean("C:\\a\\..\\D:"), native("C:\\D:"));
    EXPECT_EQ(winpath::clean("\\a\\..\\C:\\x"), native("\\C:\\x"));
}

}  // namespace
