/*
 * Checks how the log file is opened and written: openAppLogAt moves an oversized log aside before
 * it returns a descriptor, and LogLineWriter puts each record on one line. The tests close the
 * descriptors themselves, after taking the writer out of the logger.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <unistd.h>

#include "app/applog.h"
#include "core/log.h"
#include "support/temp_dir.h"

using namespace ef;
namespace sfs = std::filesystem;

// The limit is 5 * 1024 * 1024 = 5242880 bytes, and a log of exactly that size is still appended
// to, ending at 5242884. One byte more moves it over the older .old copy.
TEST(AppLog, RotatesOnlyAboveTheThreshold) {
    struct {
        int64_t size;
        bool rotated;
    } cases[] = {{5242880, false}, {5242881, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        test::TempDir d;
        std::string log = d.sub("Emberfield/launcher.log");
        test::writeFile(log, std::string(static_cast<size_t>(c.size), 'x'));
        test::writeFile(log + ".old", "older copy");
        int fd = openAppLogAt(log);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "new\n", 4), 4);
        ::close(fd);
        if (c.rotated) {
            EXPECT_EQ(sfs::file_size(log + ".old"), static_cast<uintmax_t>(c.size));
            EXPECT_EQ(test::readFile(log), "new\n");
        } else {
            EXPECT_EQ(test::readFile(log + ".old"), "older copy");
            EXPECT_EQ(sfs::file_size(log), static_cast<uintmax_t>(c.size + 4));
        }
    }
}

TEST(AppLog, LineWriterKeepsOneRecordPerLine) {
    test::TempDir d;
    std::string path = d.sub("l.log");
    int fd = openAppLogAt(path);
    ASSERT_GE(fd, 0);
    LogLineWriter w(fd);
    log::setOutput(&w);
    log::print("first line\r\nsecond\nthird");
    log::print("next record\n");
    log::setOutput(nullptr);
    ::close(fd);
    std::string got = test::readFile(path);
    // Each line break character becomes one space, so "\r\n" gives two.
    std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} first line  second third\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} next record\n$)");
    EXPECT_TRUE(std::regex_match(got, re)) << got;

    char buf[] = "a\nb\n";
    LogLineWriter raw(::open("/dev/null", O_WRONLY));
    // The replacement happens in the caller's buffer; the final newline stays.
    EXPECT_EQ(raw.write(buf, 4), 4);
    EXPECT_STREQ(buf, "a b\n");
    ::close(raw.fd());
}

TEST(AppLog, NoFolderMeansNoLog) {
    test::TempDir d;
    // A file in the folder's place makes creating the folder fail, whatever rights the user has.
    test::writeFile(d.sub("blocker"), "a file where the folder should be");
    EXPECT_LT(openAppLogAt(d.sub("blocker/launcher.log")), 0);
}
