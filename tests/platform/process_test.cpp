// How the launcher compares the image paths of processes: by their text, the same on every system.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

using namespace ef;

// Paths match when they are equal after cleaning and case folding:
// "C:\Games\.\bin\..\Emberfield.exe" loses its "." and "bin\.." steps and equals
// "C:\Games\Emberfield.exe". An empty path matches nothing, not even another empty one, so an
// image name that came back empty cannot count as a match.
TEST(SameImagePath, ComparesCleanedPathsIgnoringCase) {
    struct {
        const char* a;
        const char* b;
        bool want;
    } cases[] = {
        {"C:\\Games\\Emberfield.exe", "c:\\games\\EMBERFIELD.EXE", true},
        {"C:\\Games\\\\Emberfield.exe", "C:/Games/Emberfield.exe", true},
        {"C:\\Games\\.\\bin\\..\\Emberfield.exe", "C:\\Games\\Emberfield.exe", true},
        {"/opt/ember/launcher", "/opt//ember/./launcher", true},
        {"C:\\Games\\Emberfield.exe", "C:\\Other\\Emberfield.exe", false},
        {"", "", false},
        {"", "C:\\Games\\Emberfield.exe", false},
        {"C:\\Games\\Emberfield.exe", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(platform::SameImagePath(c.a, c.b), c.want);
    }
}
