// The publisher that the tools' tests run.
#pragma once

#include <cstdlib>
#include <string>

namespace ef::test {

// This build's own ef-publish, or the program that EF_TEST_PUBLISH names instead (scripts/test-windows.sh
// names one that runs ef-publish.exe under wine).
inline std::string publisherUnderTest() {
    const char* other = std::getenv("EF_TEST_PUBLISH");
    return other && *other ? other : EF_PUBLISH_EXE;
}

// Whether the publisher under test sees a link in the tests' folders as a link. Wine 8 shows a Unix link to
// a Windows program as the file it leads to, so scripts/test-windows.sh sets EF_TEST_PUBLISH_SEES_NO_LINKS.
inline bool publisherSeesLinks() { return !std::getenv("EF_TEST_PUBLISH_SEES_NO_LINKS"); }

}  // namespace ef::test
