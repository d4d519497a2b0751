// ef-publish as an operator runs it: releases, addons, news, launcher information, and its failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <random>

#include "common/files.h"
#include "content/documents.h"
#include "core/json_rules.h"
#include "support/temp_dir.h"
#include "tools/publisher_under_test.h"
#include "tools/tool_process.h"

namespace ef::tools {
namespace {

namespace stdfs = std::filesystem;
using test::readFile;
using test::run;
using test::TempDir;
using test::writeFile;

// The publisher program to run. Fixture lays out a release, two addon archives and a key in a
// temporary folder; the tests run a command on them and compare the published site with its
// sources, using sha256sum, unzip and minisign as independent judges.
const std::string kPublish = test::publisherUnderTest();

// The tool prints the hash first, as 64 hexadecimal digits, followed by the file name.
std::string sha256sum(const std::string& path) {
    auto r = run({"sha256sum", path});
    return r.out.substr(0, 64);
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform
// and a changed seed gives a different file. Each number is cut down to its low byte.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

Manifest readManifest(const std::string& path) {
    auto j = json::parseWhole(readFile(path));
    EXPECT_TRUE(j);
    Manifest m;
    auto r = fromJson(*j, m);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return m;
}

// A release folder, an addon folder and a key: what an operator starts from.
struct Fixture {
    // `base`: a folder of the operator's, below which all of it lies.
    explicit Fixture(const std::string& base = "") : root(base.empty() ? t.path() : t.sub(base)) {
        writeFile(release + "/Heronfold-Vyrn/Vyrn.exe", "MZ" + randomBytes(5000, 1));
        // The release archive must carry this mode; it is looked for in the zipinfo listing later.
        stdfs::permissions(release + "/Heronfold-Vyrn/Vyrn.exe", stdfs::perms(0755));
        writeFile(release + "/Heronfold-Vyrn/Data/world.pak", randomBytes(300000, 2));
        // An empty file and, below, a name with spaces are the edge cases for hashing, archiving
        // and listing.
        writeFile(release + "/Heronfold-Vyrn/Data/empty.txt", "");
        writeFile(release + "/Heronfold-Vyrn/Data/name with space.txt", "spaces are fine\n");
        writeFile(t.sub("src/Foo-main/Foo.toc"), "## Title: Foo\n");
        writeFile(t.sub("src/PackA/PackA.toc"), "## Title: A\n");
        writeFile(t.sub("src/PackB/PackB.toc"), "## Title: B\n");
        // The archives and addons.json go in here, so the folder has to exist before zipFolders is
        // called.
        stdfs::create_directories(addons);
        // The first archive has a single top folder with a branch suffix, the second has two top
        // folders. They cover both ways an addon's folders appear in the manifest.
        EXPECT_TRUE(zipFolders({{t.sub("src/Foo-main"), "Foo-main"}}, addons + "/Foo-main.zip"));
        EXPECT_TRUE(zipFolders({{t.sub("src/PackA"), "PackA"}, {t.sub("src/PackB"), "PackB"}}, addons + "/Pack.zip"));
        // The second entry leaves out description and version, so these must be optional, and its
        // dependency is satisfied by the first.
        writeFile(addons + "/addons.json", R"([
          {"name": "Foo", "description": "d", "version": "1.0", "archive": "Foo-main.zip"},
          {"name": "Pack", "archive": "Pack.zip", "dependencies": ["Foo"]}
        ])");
        auto k = run({kPublish, "keygen", "--public", pub, "--secret", key, "--unencrypted"});
        EXPECT_EQ(k.code, 0) << k.err;
    }

    // t must stay first and root second: members are initialised in the order declared here,
    // whatever the constructor's list says, and the paths below are built from root before the
    // constructor's body runs.
    TempDir t;
    std::string root;
    std::string release = root + "/release", out = root + "/site", addons = root + "/addons";
    std::string pub = root + "/k.pub", key = root + "/k.key";

    // Options in extra go after the fixed ones. A repeated call publishes into the same site,
    // which is how a second release is tested.
    test::ProcResult publish(const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {kPublish, "release", "--release", release, "--out", out, "--version", version,
                                         "--key", key, "--addons", addons};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv);
    }
};

TEST(Publisher, ReleaseWritesArchiveClientFilesAndSignedManifest) {
    Fixture f;
    auto r = f.publish("1.0.0");
    ASSERT_EQ(r.code, 0) << r.err;

    EXPECT_EQ(run({"minisign", "-V", "-p", f.pub, "-m", f.out + "/manifest.json"}).code, 0);
    Manifest m = readManifest(f.out + "/manifest.json");
    EXPECT_EQ(m.version, "1.0.0");
    // The time of generation must lie within two minutes of now, in either direction.
    EXPECT_LT(std::abs(nowUTC().sec - m.generatedAt.sec), 120);

    // The manifest lists the files sorted by path, so "Data/" comes before "Vyrn.exe". The sizes
    // are asserted equal first because the loop uses one index for both lists.
    std::vector<std::string> want = {"Heronfold-Vyrn/Data/empty.txt", "Heronfold-Vyrn/Data/name with space.txt",
                                     "Heronfold-Vyrn/Data/world.pak", "Heronfold-Vyrn/Vyrn.exe"};
    ASSERT_EQ(m.clientFiles.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const GameFile& g = m.clientFiles[i];
        SCOPED_TRACE(g.path);
        EXPECT_EQ(g.path, want[i]);
        std::string src = f.release + "/" + g.path, served = f.out + "/" + g.path;
        // The expected hash comes from the source file by way of an outside tool, so it does not
        // depend on the publisher's own hashing.
        EXPECT_EQ(g.hash, sha256sum(src));
        EXPECT_EQ(g.size, static_cast<int64_t>(stdfs::file_size(src)));
        EXPECT_EQ(readFile(served), readFile(src));  // served below the content root at its manifest path
    }

    std::string zip = f.out + "/full-game.zip";
    EXPECT_EQ(m.baseDownload.archive, "full-game.zip");
    EXPECT_EQ(m.baseDownload.size, static_cast<int64_t>(stdfs::file_size(zip)));
    EXPECT_EQ(m.baseDownload.hash, sha256sum(zip));
    // unzip tests the stored checksums of the whole archive; the next check compares the contents
    // of one file with its source.
    EXPECT_EQ(run({"unzip", "-tq", zip}).code, 0);
    EXPECT_EQ(run({"unzip", "-p", zip, "Heronfold-Vyrn/Data/world.pak"}).out, readFile(f.release + "/Heronfold-Vyrn/Data/world.pak"));
    std::string listing = run({"zipinfo", zip}).out;
    EXPECT_NE(listing.find("-rwxr-xr-x"), std::string::npos) << listing;  // the game keeps its exec bit

    // The addons keep the order of addons.json, so Foo is first and Pack second.
    ASSERT_EQ(m.addons.size(), 2u);
    const AddonInfo& foo = m.addons[0];
    EXPECT_EQ(foo.name, "Foo");
    EXPECT_EQ(foo.path, "addons/Foo-main.zip");
    EXPECT_EQ(foo.folder, "Foo");  // the branch suffix comes off, as the launcher renames the folder
    // An addon with one folder leaves this list empty. With two, the list names both and folder
    // holds the first, as for Pack below.
    EXPECT_TRUE(foo.folders.empty());
    EXPECT_EQ(foo.hash, sha256sum(f.out + "/addons/Foo-main.zip"));
    const AddonInfo& pack = m.addons[1];
    EXPECT_EQ(pack.folder, "PackA");
    EXPECT_EQ(pack.folders, (std::vector<std::string>{"PackA", "PackB"}));
    EXPECT_EQ(pack.dependencies, (std::vector<std::string>{"Foo"}));
    EXPECT_EQ(pack.size, static_cast<int64_t>(stdfs::file_size(f.out + "/addons/Pack.zip")));
}

// An operator whose folders are named outside ASCII: every path on the command line reaches the files as
// spelled (on Windows the 8-bit command line holds only what the system's code page can spell).
TEST(Publisher, FoldersNamedOutsideAscii) {
    // The name is spelled as UTF-8 bytes. The literal is split before "es" because 'e' is a
    // hexadecimal digit and would otherwise be taken into the escape \xa9.
    Fixture f("\xe8\xbf\x90\xe8\x90\xa5 Donn\xc3\xa9" "es");
    auto r = f.publish("1.0.0");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(run({"minisign", "-V", "-p", f.pub, "-m", f.out + "/manifest.json"}).code, 0);
    EXPECT_EQ(readManifest(f.out + "/manifest.json").clientFiles.size(), 4u);
    EXPECT_EQ(readFile(f.out + "/Heronfold-Vyrn/Data/world.pak"), readFile(f.release + "/Heronfold-Vyrn/Data/world.pak"));
    auto v = run({kPublish, "verify", "--public", f.pub, f.out + "/manifest.json"});
    EXPECT_EQ(v.code, 0) << v.err;
}

TEST(Publisher, ASecondReleaseChangesOnlyTheChangedEntries) {
    Fixture f;
    ASSERT_EQ(f.publish("1.0.0").code, 0);
    Manifest first = readManifest(f.out + "/manifest.json");
    // This is the one source file that changes between the releases, in content and in size.
    writeFile(f.release + "/Heronfold-Vyrn/Data/world.pak", randomBytes(310000, 3));
    // Another compression level alters the archive, but must not touch the client file entries,
    // whose hashes are of the files themselves.
    ASSERT_EQ(f.publish("1.1.0", {"--zip-level", "1"}).code, 0);
    Manifest second = readManifest(f.out + "/manifest.json");
    EXPECT_EQ(second.version, "1.1.0");
    ASSERT_EQ(first.clientFiles.size(), second.clientFiles.size());
    for (size_t i = 0; i < first.clientFiles.size(); ++i) {
        // True for one path only. Comparing it with the inequality of the hashes checks both
        // directions: the changed file must differ and the others must not.
        bool changed = first.clientFiles[i].path == "Heronfold-Vyrn/Data/world.pak";
        EXPECT_EQ(first.clientFiles[i].hash != second.clientFiles[i].hash, changed) << first.clientFiles[i].path;
    }
    EXPECT_EQ(readFile(f.out + "/Heronfold-Vyrn/Data/world.pak"), readFile(f.release + "/Heronfold-Vyrn/Data/world.pak"));
    EXPECT_EQ(run({"minisign", "-V", "-p", f.pub, "-m", f.out + "/manifest.json"}).code, 0);
}

TEST(Publisher, FailuresAreReportedWithoutPublishingAManifest) {
    struct Case {
        const char* name;
        // Damages the new fixture in one way before the publisher runs.
        std::function<std::vector<std::string>(Fixture&)> prepare;  // returns the extra arguments
        int code;
        const char* inError;
        // False for the case that tests the missing version; otherwise "--version 2.0" is added.
        bool withVersion = true;
        bool needsLinks = false;  // the case makes a symbolic link that the publisher must see
    };
    // Mistakes on the command line end with code 2, problems in the folders, metadata or key with
    // code 1.
    std::vector<Case> cases = {
        {"no version", [](Fixture&) { return std::vector<std::string>{}; }, 2, "missing --version", false},
        {"unknown option", [](Fixture&) { return std::vector<std::string>{"--colour"}; }, 2, "unknown option"},
        {"release folder missing",
         [](Fixture& f) {
             stdfs::remove_all(f.release);
             return std::vector<std::string>{};
         },
         1, "is not a folder"},
        {"symbolic link in the release",
         [](Fixture& f) {
             // The link itself is the problem, so it does not matter whether its target exists.
             stdfs::create_symlink("/etc/hostname", f.release + "/Heronfold-Vyrn/link");
             return std::vector<std::string>{};
         },
         1, "symbolic link", /*withVersion=*/true, /*needsLinks=*/true},
        {"client file named like a published document",
         [](Fixture& f) {
             // Client files are served at their path below the release folder, so this one would
             // land where the signed manifest belongs.
             writeFile(f.release + "/manifest.json", "{}");
             return std::vector<std::string>{};
         },
         1, "collide"},
        {"dependency nobody provides",
         [](Fixture& f) {
             // Replaces the fixture's metadata with a single addon whose dependency no entry
             // provides.
             writeFile(f.addons + "/addons.json", R"([{"archive": "Pack.zip", "dependencies": ["Nope"]}])");
             return std::vector<std::string>{};
         },
         1, "depends on \"Nope\""},
        {"metadata folder the archive lacks",
         [](Fixture& f) {
             // The archive's folder Foo-main is installed as "Foo", so the metadata names a folder
             // it does not have.
             writeFile(f.addons + "/addons.json", R"([{"archive": "Foo-main.zip", "folder": "Bar"}])");
             return std::vector<std::string>{};
         },
         1, "installs no folder \"Bar\""},
        {"public key given as the secret key",
         [](Fixture& f) {
             // The key file already exists, and copy_file would throw without the overwrite
             // option. The error must name the file that was given.
             stdfs::copy_file(f.pub, f.key, stdfs::copy_options::overwrite_existing);
             return std::vector<std::string>{};
         },
         1, "k.key"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without visible links the publisher could not refuse this one, so the case is skipped
        // with a note in the output.
        if (c.needsLinks && !test::publisherSeesLinks()) {
            std::cout << "case \"" << c.name << "\" left out: the publisher under test sees no links here\n";
            continue;
        }
        // Each case gets its own folders because prepare damages them. Nothing has been published
        // there yet, so a manifest found at the end could only come from the failed run.
        Fixture f;
        auto extra = c.prepare(f);
        std::vector<std::string> argv = {kPublish, "release", "--release", f.release, "--out", f.out, "--key", f.key,
                                         "--addons", f.addons};
        if (c.withVersion) argv.insert(argv.end(), {"--version", "2.0"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = run(argv);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.inError), std::string::npos) << r.err;
        EXPECT_FALSE(stdfs::exists(f.out + "/manifest.json"));
    }
}

TEST(Publisher, NewsAndLauncherInformation) {
    Fixture f;
    // A release comes first because launcher-info takes the client version from the published
    // manifest.
    ASSERT_EQ(f.publish("3.1.4").code, 0);
    writeFile(f.t.sub("news/img/picture one.jpg"), "JPEG");
    writeFile(f.t.sub("news/body.html"), "<p>From a file</p>\n");
    // The file names are relative to the folder of news.json, where the body and the img folder
    // lie. A has its text and picture in files; B gives both inline.
    writeFile(f.t.sub("news/news.json"), R"([
      {"title": "A", "date": "today", "url": "https://localhost/a", "content_file": "body.html", "image_file": "img/picture one.jpg"},
      {"title": "B", "content": "<p>inline</p>", "image": "https://cdn.example/b.jpg"}
    ])");
    // The base URL ends in a slash here, and the image URL below must still have a single one at
    // that place.
    auto n = run({kPublish, "news", "--input", f.t.sub("news/news.json"), "--out", f.out, "--base-url", "https://cdn.example:8443/"});
    ASSERT_EQ(n.code, 0) << n.err;
    auto nj = json::parseWhole(readFile(f.out + "/news.json"));
    ASSERT_TRUE(nj && nj->is_array() && nj->size() == 2);
    NewsItem a, b;
    ASSERT_TRUE(fromJson((*nj)[0], a));
    ASSERT_TRUE(fromJson((*nj)[1], b));
    // The line break that ends the file is not part of the content.
    EXPECT_EQ(a.content, "<p>From a file</p>");
    // The folder img/ is dropped and the space is encoded in the URL, while the file on disk keeps
    // its plain name.
    EXPECT_EQ(a.image, "https://cdn.example:8443/news/picture%20one.jpg");
    EXPECT_EQ(readFile(f.out + "/news/picture one.jpg"), "JPEG");
    // An image given as a URL is passed on unchanged.
    EXPECT_EQ(b.image, "https://cdn.example/b.jpg");

    std::string build = f.t.sub("emberfield-0.9.0-windows-amd64.exe");
    writeFile(build, randomBytes(70000, 9));
    writeFile(f.t.sub("info.json"), R"({"news_banner": "Hello", "maintenance_mode": true})");
    // The build is copied below launcher/ under its own name and signed with the release key, so
    // one public key verifies both it and the manifest.
    auto l = run({kPublish, "launcher-info", "--input", f.t.sub("info.json"), "--out", f.out, "--base-url",
                  "https://cdn.example", "--launcher", build, "--key", f.key, "--launcher-version", "0.9.0"});
    ASSERT_EQ(l.code, 0) << l.err;
    auto lj = json::parseWhole(readFile(f.out + "/launcher-info.json"));
    LauncherInfo info;
    ASSERT_TRUE(lj && fromJson(*lj, info));
    EXPECT_EQ(info.latestLauncherVersion, "0.9.0");
    EXPECT_EQ(info.latestClientVersion, "3.1.4");  // from the published manifest
    EXPECT_EQ(info.fullClientZipUrl, "https://cdn.example/full-game.zip");
    EXPECT_TRUE(info.maintenanceMode);
    EXPECT_EQ(info.newsBanner, "Hello");
    EXPECT_EQ(info.launcherDownloadUrl, "https://cdn.example/launcher/emberfield-0.9.0-windows-amd64.exe");
    EXPECT_EQ(info.launcherSha256, sha256sum(build));
    EXPECT_EQ(info.launcherDownloadSize, 70000);
    std::string served = f.out + "/launcher/emberfield-0.9.0-windows-amd64.exe";
    EXPECT_EQ(run({"minisign", "-V", "-p", f.pub, "-m", served}).code, 0);

    // The base URL has no scheme, so it is refused with code 1.
    auto bad = run({kPublish, "news", "--input", f.t.sub("news/news.json"), "--out", f.out, "--base-url", "cdn.example"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("must be an origin"), std::string::npos) << bad.err;
}

// A trusted comment is one line of the signature file: a line break in it would make a signature that no
// verifier accepts, so it is refused and nothing is written.
TEST(Publisher, SignRefusesATrustedCommentWithALineBreak) {
    Fixture f;
    std::string file = f.t.sub("payload.bin");
    writeFile(file, randomBytes(1000, 9));
    // A break inside the text, a Windows line ending, one at the very end and a carriage return on
    // its own; looking for an inner "\n" alone would miss the last.
    for (const char* comment : {"two\nlines", "windows\r\nending", "ends with a break\n", "a lone\rreturn"}) {
        SCOPED_TRACE(comment);
        // Clears the way for the check below, so that a signature found there could only come from
        // this run. Removing a file that does not exist is no error.
        stdfs::remove(file + ".minisig");
        auto r = run({kPublish, "sign", "--key", f.key, "--trusted-comment", comment, file});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("the trusted comment must be a single line"), std::string::npos) << r.err;
        EXPECT_FALSE(stdfs::exists(file + ".minisig"));
    }
    // A tab is allowed, which shows that only line breaks are refused here and not control
    // characters in general.
    auto ok = run({kPublish, "sign", "--key", f.key, "--trusted-comment", "release 1.2\tbuilt today", file});
    ASSERT_EQ(ok.code, 0) << ok.err;
    auto v = run({"minisign", "-V", "-p", f.pub, "-m", file});
    EXPECT_EQ(v.code, 0) << v.err;
    // minisign prints the trusted comment once it has verified it, so the text must have come
    // through unaltered.
    EXPECT_NE(v.out.find("release 1.2\tbuilt today"), std::string::npos) << v.out;
}

TEST(Publisher, HelpAndUsage) {
    auto h = run({kPublish, "--help"});
    EXPECT_EQ(h.code, 0);
    for (const char* cmd : {"keygen", "release", "news", "launcher-info", "sign", "verify"})
        EXPECT_NE(h.out.find(std::string("ef-publish ") + cmd), std::string::npos) << cmd;
    // A missing command and an unknown one are both usage errors, while asking for help succeeds.
    EXPECT_EQ(run({kPublish}).code, 2);
    EXPECT_EQ(run({kPublish, "frobnicate"}).code, 2);
}

}  // namespace
}  // namespace ef::tools
