// scripts/wine-run.sh runs the Windows test programs under wine for ctest. It may start a program once more
// only when wine failed before the program printed anything; a program that started and then failed or
// crashed must count as failed at once, so that a fault showing one run in a few is not hidden by a rerun.
// Here a stand-in `wine` earlier on the PATH plays each case and counts how often it was started.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "tool_process.h"

using namespace ef;

namespace {

struct WineCase {
    const char* name;
    const char* firstRun;   // shell commands of the stand-in's first start
    const char* laterRuns;  // and of any later start
    int status;
    int starts;
    const char* output;     // expected in what the script printed
};

const WineCase kCases[] = {
    {"passes", "echo '[  PASSED  ] 1 test.'; exit 0", "exit 0", 0, 1, "PASSED"},
    {"failsAfterStarting", "echo 'Running main()'; echo '[  FAILED  ]'; exit 1", "exit 0", 1, 1, "FAILED"},
    {"crashesAfterStarting", "echo 'Running main()'; echo 'wine: Unhandled page fault' >&2; exit 5", "exit 0", 5, 1,
     "Unhandled page fault"},
    {"silentStartFailureThenPasses", "exit 1", "echo '[  PASSED  ] 1 test.'; exit 0", 0, 2, "once more"},
    {"silentStartFailureTwice", "exit 1", "exit 3", 3, 2, "once more"},
    {"silentSuccess", "exit 0", "exit 1", 0, 1, ""},
};

class WineRun : public testing::TestWithParam<WineCase> {};

TEST_P(WineRun, RunsAgainOnlyWhenWineStartedNothing) {
    const WineCase& c = GetParam();
    test::TempDir t;
    std::string fake = "#!/bin/sh\n"
                       "echo \"$*\" >>'" + t.sub("starts") + "'\n"
                       "if [ \"$(wc -l <'" + t.sub("starts") + "')\" -eq 1 ]; then " + c.firstRun + "; fi\n" +
                       c.laterRuns + "\n";
    test::writeFile(t.sub("bin/wine"), fake);
    ASSERT_EQ(::chmod(t.sub("bin/wine").c_str(), 0755), 0);

    auto r = test::run({"env", "PATH=" + t.sub("bin") + ":/usr/bin:/bin", std::string(EF_SOURCE_DIR) + "/scripts/wine-run.sh",
                        "prog.exe", "--gtest_filter=A.*"});
    EXPECT_EQ(r.code, c.status) << r.out << r.err;
    std::string starts = test::readFile(t.sub("starts"));
    EXPECT_EQ(static_cast<int>(std::count(starts.begin(), starts.end(), '\n')), c.starts) << starts;
    EXPECT_EQ(starts.substr(0, starts.find('\n')), "prog.exe --gtest_filter=A.*");
    EXPECT_NE((r.out + r.err).find(c.output), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, WineRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<WineCase>& i) { return std::string(i.param.name); });

}  // namespace
