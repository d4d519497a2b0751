#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#endif

#include "core/file.h"
#include "core/fspath.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "support/temp_dir.h"

using namespace ef;

namespace {

// The whole content of an open file, read from the start.
std::string readAll(fs::File& f) {
    std::string out;
    char buf[7];  // small on purpose: reads stop short of the end many times
    for (int64_t off = 0;;) {
        auto n = f.readAt(buf, sizeof buf, off);
        if (!n) ADD_FAILURE() << n.error().message();
        if (!n || *n == 0) return out;
        out.append(buf, *n);
        off += static_cast<int64_t>(*n);
    }
}

std::string contentOf(const std::string& path) {
    auto f = fs::File::open(path, fs::OpenMode::Read);
    if (!f) return "<" + f.error().message() + ">";
    return readAll(*f);
}

}  // namespace

TEST(File, OpenModesOnMissingAndExistingFiles) {
    struct Case {
        const char* name;
        fs::OpenMode mode;
        bool existing;
        std::optional<ErrorKind> error;  // the open fails with this kind
        std::string after;               // the content after writing "ab" (reading only: unchanged)
    };
    using M = fs::OpenMode;
    const Case cases[] = {
        {"read missing", M::Read, false, ErrorKind::NotFound, ""},
        {"read existing", M::Read, true, std::nullopt, "0123456789"},
        {"write missing", M::Write, false, std::nullopt, "ab"},
        {"write existing keeps the rest", M::Write, true, std::nullopt, "ab23456789"},
        {"truncate missing", M::WriteTruncate, false, std::nullopt, "ab"},
        {"truncate existing", M::WriteTruncate, true, std::nullopt, "ab"},
        {"create new missing", M::CreateNew, false, std::nullopt, "ab"},
        {"create new existing", M::CreateNew, true, ErrorKind::Exists, "0123456789"},
        {"append missing", M::Append, false, std::nullopt, "ab"},
        {"append existing", M::Append, true, std::nullopt, "0123456789ab"},
        {"read-write missing", M::ReadWrite, false, ErrorKind::NotFound, ""},
        {"read-write existing", M::ReadWrite, true, std::nullopt, "ab23456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        std::string path = d.sub("f.bin");
        if (c.existing) test::writeFile(path, "0123456789");
        auto f = fs::File::open(path, c.mode);
        if (c.error) {
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().kind(), *c.error) << f.error().message();
            EXPECT_EQ(f.error().message().rfind("open " + path + ": ", 0), 0u) << f.error().message();
            EXPECT_EQ(std::filesystem::exists(path), c.existing);
        } else {
            ASSERT_TRUE(f) << f.error().message();
            EXPECT_TRUE(f->isOpen());
            if (c.mode != M::Read) {
                ASSERT_TRUE(f->write("ab")) << "write";
            }
            ASSERT_TRUE(f->close());
            EXPECT_FALSE(f->isOpen());
        }
        if (c.existing || !c.error) {
            EXPECT_EQ(test::readFile(path), c.after);
        }
    }
}

TEST(File, PositionedReadWriteTruncateAndSize) {
    test::TempDir d;
    std::string path = d.sub("p.bin");
    auto f = fs::File::open(path, fs::OpenMode::WriteTruncate);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write("hello world"));
    ASSERT_TRUE(f->writeAt("WORLD", 5, 6));
    ASSERT_TRUE(f->writeAt("!", 1, 14));  // past the end: the gap reads as zero bytes
    ASSERT_TRUE(f->flush());
    EXPECT_EQ(*f->size(), 15);
    ASSERT_TRUE(f->truncate(11));
    EXPECT_EQ(*f->size(), 11);
    ASSERT_TRUE(f->close());

    auto r = fs::File::open(path, fs::OpenMode::ReadWrite);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readAll(*r), "hello WORLD");
    char buf[16];
    EXPECT_EQ(*r->readAt(buf, sizeof buf, 11), 0u) << "at the end";
    EXPECT_EQ(*r->readAt(buf, sizeof buf, 1000), 0u) << "past the end";
    ASSERT_TRUE(r->truncate(20));
    EXPECT_EQ(*fs::fileSize(path), 20);
    EXPECT_EQ(contentOf(path), std::string("hello WORLD") + std::string(9, '\0'));
}

TEST(File, SequentialReadsContinueWhereTheLastStopped) {
    test::TempDir d;
    std::string path = d.sub("s.bin");
    std::string data;
    for (int i = 0; i < 100000; ++i) data += static_cast<char>('a' + i % 26);
    test::writeFile(path, data);
    auto f = fs::File::open(path, fs::OpenMode::Read);
    ASSERT_TRUE(f) << f.error().message();
    std::string got;
    char buf[4093];
    for (;;) {
        auto n = f->read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got.append(buf, *n);
    }
    EXPECT_EQ(got, data);
}

// Two writers appending to one log (the launcher and its update helper) must not overwrite each other.
TEST(File, AppendingHandlesNeverOverwriteEachOther) {
    test::TempDir d;
    std::string path = d.sub("shared.log");
    auto a = fs::File::open(path, fs::OpenMode::Append);
    auto b = fs::File::open(path, fs::OpenMode::Append);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->write("one\n"));
    ASSERT_TRUE(b->write("two\n"));
    ASSERT_TRUE(a->write("three\n"));
    ASSERT_TRUE(a->close());
    ASSERT_TRUE(b->close());
    EXPECT_EQ(test::readFile(path), "one\ntwo\nthree\n");
}

TEST(File, AReleasedDescriptorWritesThroughTheSameLoop) {
    test::TempDir d;
    std::string path = d.sub("fd.log");
    auto f = fs::File::open(path, fs::OpenMode::Append);
    ASSERT_TRUE(f) << f.error().message();
    int fd = f->releaseDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(f->isOpen());
    ASSERT_TRUE(fs::writeAll(fd, "through the descriptor\n", 23, path));
    fs::File adopted = std::move(*f);  // owns nothing: must not close the released descriptor
    (void)adopted;
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
    EXPECT_EQ(test::readFile(path), "through the descriptor\n");
}

// The lock that tells a running install's folder from a leftover: one handle holds it, any other handle on the
// file (in this process too) is refused at once, and it goes with the handle that held it. The file can still
// be removed while it is held.
TEST(File, AnExclusiveLockKeepsOutEveryOtherHandleUntilItsHandleCloses) {
    test::TempDir d;
    const std::string path = d.sub("Donn\xc3\xa9" "es.lock");
    auto a = fs::File::open(path, fs::OpenMode::CreateNew, 0600);
    auto b = fs::File::open(path, fs::OpenMode::ReadWrite);
    ASSERT_TRUE(a && b);
    auto first = a->tryLock();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(*first);
    auto second = b->tryLock();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(*second) << "a second handle took the held lock";
    ASSERT_TRUE(a->close());
    auto third = b->tryLock();
    ASSERT_TRUE(third && *third) << "the lock stayed after its handle closed";
    EXPECT_TRUE(fs::remove(path)) << "a held lock file can be removed";
}

TEST(File, RenameReplacesAnExistingTarget) {
    test::TempDir d;
    std::string from = d.sub("new.bin");
    std::string to = d.sub("current.bin");
    test::writeFile(from, "new content");
    test::writeFile(to, "old content that is longer");
    ASSERT_TRUE(fs::rename(from, to));
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(test::readFile(to), "new content");

    auto missing = fs::rename(d.sub("gone.bin"), to);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound) << missing.error().message();
    EXPECT_EQ(missing.error().message().rfind("rename " + d.sub("gone.bin") + " " + to + ": ", 0), 0u)
        << missing.error().message();
    EXPECT_EQ(test::readFile(to), "new content");
}

TEST(File, RemoveFilesReadOnlyOrNot) {
    test::TempDir d;
    std::string plain = d.sub("plain.bin");
    std::string locked = d.sub("locked.bin");
    test::writeFile(plain, "x");
    {
        auto f = fs::File::open(locked, fs::OpenMode::CreateNew, 0444);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_TRUE(f->write("y"));
    }
    ASSERT_TRUE(fs::remove(plain));
    EXPECT_FALSE(std::filesystem::exists(plain));
    auto r = fs::remove(locked);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(locked));

    auto missing = fs::remove(plain);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message().rfind("remove " + plain + ": ", 0), 0u) << missing.error().message();

    auto inMissingFolder = fs::File::open(d.sub("no/such/folder/f"), fs::OpenMode::WriteTruncate);
    ASSERT_FALSE(inMissingFolder);
    EXPECT_EQ(inMissingFolder.error().kind(), ErrorKind::NotFound) << inMissingFolder.error().message();
}

TEST(File, NonAsciiNamesReachTheFileSystemUnchanged) {
    test::TempDir d;
    const std::string name = "\xc3\xbcn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9-\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt";  // ünïcødé-файл.txt
    const std::string renamed = "\xe2\x9c\x93-\xf0\x9f\x8e\xae.txt";  // a check mark and a four-byte character
    std::string path = winpath::join({d.path(), name});
    {
        auto f = fs::File::open(path, fs::OpenMode::CreateNew);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_TRUE(f->write("payload"));
        ASSERT_TRUE(f->close());
    }
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(d.path())) {
            auto u8 = e.path().filename().u8string();
            out.emplace_back(u8.begin(), u8.end());
        }
        return out;
    };
    EXPECT_EQ(names(), std::vector<std::string>{name});
    EXPECT_EQ(contentOf(path), "payload");
    EXPECT_EQ(*fs::fileSize(path), 7);

    std::string to = winpath::join({d.path(), renamed});
    ASSERT_TRUE(fs::rename(path, to));
    EXPECT_EQ(names(), std::vector<std::string>{renamed});
    ASSERT_TRUE(fs::remove(to));
    EXPECT_TRUE(names().empty());
}

// A game or addon folder goes with everything in it; a link inside it goes as itself, and the folder or
// file it leads to (outside the tree) stays whole.
TEST(File, RemoveTreeTakesEverythingBelowAndNeverWhatALinkLeadsTo) {
    test::TempDir d;
    const std::string tree = d.sub("game");
    test::writeFile(d.sub("outside/keep.txt"), "keep");
    test::writeFile(winpath::join({tree, "Data", "a.bin"}), "a");
    test::writeFile(winpath::join({tree, "\xc3\xbcn\xc3\xaf", "\xd1\x84.txt"}), "b");  // ünï/ф.txt
    std::filesystem::create_directories(winpath::join({tree, "empty"}));
    {
        auto f = fs::File::open(winpath::join({tree, "ro.bin"}), fs::OpenMode::CreateNew, 0444);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_TRUE(f->write("r"));
    }
    // Links where the system makes them (wine reports success for a folder link and makes none).
    std::error_code ec;
    std::filesystem::create_directory_symlink(d.sub("outside"), winpath::join({tree, "to-outside"}), ec);
    std::filesystem::create_symlink(d.sub("outside/keep.txt"), winpath::join({tree, "to-keep"}), ec);
    const bool links = fs::entryExists(winpath::join({tree, "to-outside"}));
#ifndef _WIN32
    ASSERT_TRUE(links);
#endif

    auto r = fs::removeTree(tree);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(fs::entryExists(tree));
    EXPECT_EQ(test::readFile(d.sub("outside/keep.txt")), "keep") << (links ? "" : "(no links were made)");

    // Nothing there, or a single file: both fine.
    EXPECT_TRUE(fs::removeTree(tree));
    test::writeFile(d.sub("single"), "s");
    EXPECT_TRUE(fs::removeTree(d.sub("single")));
    EXPECT_FALSE(fs::entryExists(d.sub("single")));
}

// What a path names, links followed: a file with its size or a folder, below a non-ASCII name too. Nothing
// there is NotFound, also for a path that runs through a file, and the error names the path.
TEST(File, StatusTellsFileFolderAndNothingThere) {
    test::TempDir d;
    const std::string folder = winpath::join({d.path(), "\xc3\xbcn\xc3\xaf \xe6\xb8\xb8"});  // ünï 游
    const std::string file = winpath::join({folder, "f.bin"});
    ASSERT_TRUE(fs::mkdirAll(folder));
    {
        auto f = fs::File::open(file, fs::OpenMode::CreateNew);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_TRUE(f->write(std::string(20, 'x')));
    }
    struct Case {
        std::string path;
        std::optional<fs::EntryType> type;  // none: nothing there
    };
    for (const Case& c : std::vector<Case>{
             {file, fs::EntryType::File},
             {folder, fs::EntryType::Folder},
             {winpath::join({folder, "missing"}), std::nullopt},
             {winpath::join({folder, "missing", "deeper"}), std::nullopt},
             {winpath::join({file, "below"}), std::nullopt},
         }) {
        SCOPED_TRACE(c.path);
        auto s = fs::status(c.path);
        if (c.type) {
            ASSERT_TRUE(s) << s.error().message();
            EXPECT_EQ(s->type, *c.type);
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().kind(), ErrorKind::NotFound) << s.error().message();
            EXPECT_EQ(s.error().message().rfind("stat " + c.path + ": ", 0), 0u) << s.error().message();
        }
    }
    EXPECT_EQ(fs::status(file)->size, 20);
    for (const auto& p : {file, folder, winpath::join({folder, "missing"})}) EXPECT_FALSE(fs::isLink(p)) << p;

    // A link reads as what it leads to; one that leads nowhere, as nothing there. Either is a link itself.
    std::error_code ec;
    std::filesystem::create_symlink(file, d.sub("link"), ec);
    std::filesystem::create_symlink(d.sub("gone"), d.sub("dangling"), ec);
    if (!fs::entryExists(d.sub("link"))) GTEST_SKIP() << "no symbolic link is made here: " << ec.message();
    auto linked = fs::status(d.sub("link"));
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(linked->type, fs::EntryType::File);
    EXPECT_EQ(linked->size, 20);
    auto dangling = fs::status(d.sub("dangling"));
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(fs::isLink(d.sub("link")));
    EXPECT_TRUE(fs::isLink(d.sub("dangling")));
}

// The time of the last change, to the second, and the permission bits: the system's own, or on Windows those
// that the read-only attribute and a program's extension give.
TEST(File, StatusTellsTheTimeAndThePermissionBits) {
    test::TempDir d;
    const std::string plain = d.sub("notes.txt"), program = d.sub("Vyrn.EXE"), locked = d.sub("locked.txt");
    for (const auto& p : {plain, program, locked}) test::writeFile(p, "x");
    struct Case {
        std::string path;
        unsigned set;   // bits given to it first
        unsigned want;  // bits read back
    };
#ifdef _WIN32
    const std::vector<Case> cases = {{plain, 0600, 0644}, {program, 0600, 0755}, {locked, 0400, 0444}};
    const unsigned folderBits = 0755;
#else
    const std::vector<Case> cases = {{plain, 0640, 0640}, {program, 0750, 0750}, {locked, 0404, 0404}};
    ASSERT_TRUE(fs::setPermissions(d.path(), 0710));
    const unsigned folderBits = 0710;
#endif
    const auto when = std::chrono::sys_seconds(std::chrono::seconds(1614834367));  // 2021-03-04 05:06:07 UTC
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::filesystem::last_write_time(fs::u8path(c.path), std::chrono::file_clock::from_sys(when));
        ASSERT_TRUE(fs::setPermissions(c.path, c.set));
        auto s = fs::status(c.path);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s->modified, 1614834367);
        EXPECT_EQ(s->mode, c.want) << std::oct << s->mode;
    }
    auto folder = fs::status(d.path());
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(folder->mode, folderBits) << std::oct << folder->mode;
}

TEST(File, EmbeddedNulIsRefusedBeforeTheSystemSeesThePath) {
    test::TempDir d;
    // Cut at its NUL, each path would name "victim", which exists and must be left alone.
    std::string victim = d.sub("victim");
    test::writeFile(victim, "keep");
    std::string withNul = victim + std::string("\0.tmp", 5);
    for (auto mode : {fs::OpenMode::Read, fs::OpenMode::Write, fs::OpenMode::WriteTruncate, fs::OpenMode::CreateNew,
                      fs::OpenMode::Append, fs::OpenMode::ReadWrite}) {
        auto f = fs::File::open(withNul, mode);
        EXPECT_FALSE(f) << static_cast<int>(mode);
    }
    EXPECT_FALSE(fs::remove(withNul));
    EXPECT_FALSE(fs::removeTree(withNul));
    EXPECT_FALSE(fs::rename(d.sub("other"), withNul));
    EXPECT_FALSE(fs::rename(withNul, d.sub("other")));
    EXPECT_FALSE(fs::fileSize(withNul));
    EXPECT_FALSE(fs::status(withNul));
    EXPECT_FALSE(fs::setPermissions(withNul, 0444));
    EXPECT_EQ(test::readFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(d.sub("other")));
}

#ifndef _WIN32
namespace {
void ignoreSignal(int) {}
}  // namespace

// A pipe drained slowly, with a signal hitting the writer again and again: the write call returns short
// counts and EINTR, and every byte must still arrive once and in order.
TEST(File, WriteFinishesThroughShortWritesAndInterruptions) {
    struct sigaction sa {}, old {};
    sa.sa_handler = ignoreSignal;  // no SA_RESTART: a blocked write returns early
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);

    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    std::atomic<bool> done {false};
    pthread_t writer = ::pthread_self();
    std::thread signaller([&] {
        while (!done.load()) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::yield();
        }
    });
    Status w = fs::writeAll(fds[1], data.data(), data.size(), "pipe");
    done = true;
    signaller.join();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes lost, repeated or out of order";
}
#endif
