// What `cmake --install` puts on a system: the launcher, a desktop entry and AppStream metadata that the
// freedesktop validators accept, and the icon at every size of the hicolor theme.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace sfs = std::filesystem;
using ef::test::readFile;
using ef::test::TempDir;

namespace {

const std::string kAppId = EF_APP_ID;

struct Ran {
    int code;
    std::string output;
};
Ran run(const std::string& cmd) {
    Ran r{-1, ""};
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
    int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Width and height from a PNG's IHDR chunk; {0, 0} when the file is no PNG.
std::pair<unsigned, unsigned> pngSize(const std::string& path) {
    std::string b = readFile(path);
    if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        return unsigned(uint8_t(b[at])) << 24 | unsigned(uint8_t(b[at + 1])) << 16 | unsigned(uint8_t(b[at + 2])) << 8 |
               unsigned(uint8_t(b[at + 3]));
    };
    return {be32(16), be32(20)};
}

class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir();
        install_ = run("cmake --install '" EF_BINARY_DIR "' --prefix '" + root_->sub("usr") + "'");
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static std::string share(const std::string& rel) { return root_->sub("usr/share/" + rel); }
    static inline TempDir* root_ = nullptr;
    static inline Ran install_;
};

}  // namespace

TEST_F(Installed, LauncherAndDesktopEntry) {
    ASSERT_EQ(install_.code, 0) << install_.output;
    EXPECT_TRUE(sfs::is_regular_file(root_->sub("usr/bin/emberfield")));
    EXPECT_TRUE((sfs::status(root_->sub("usr/bin/emberfield")).permissions() & sfs::perms::others_exec) != sfs::perms::none);

    std::string desktop = share("applications/" + kAppId + ".desktop");
    Ran v = run("desktop-file-validate '" + desktop + "'");
    std::printf("desktop-file-validate: exit %d\n%s", v.code, v.output.c_str());
    EXPECT_EQ(v.code, 0) << v.output;
    EXPECT_EQ(v.output, "") << "warnings or hints";
    std::string text = readFile(desktop);
    for (const std::string& line : std::vector<std::string>{"Exec=emberfield", "Icon=" + kAppId, "Categories=Game;", "StartupWMClass=Emberfield"})
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
}

TEST_F(Installed, AppStreamMetadataWithAScreenshot) {
    ASSERT_EQ(install_.code, 0) << install_.output;
    std::string meta = share("metainfo/" + kAppId + ".metainfo.xml");
    // Only loopback is reachable here: the screenshot's address is checked for its form, not fetched.
    Ran v = run("appstreamcli validate --no-net --explain '" + meta + "'");
    std::printf("appstreamcli validate: exit %d\n%s", v.code, v.output.c_str());
    EXPECT_EQ(v.code, 0) << v.output;
    EXPECT_EQ(("\n" + v.output).find("\nW:"), std::string::npos) << "warnings";
    EXPECT_EQ(("\n" + v.output).find("\nI:"), std::string::npos) << "infos";
    std::string text = readFile(meta);
    EXPECT_NE(text.find("<screenshot type=\"default\">"), std::string::npos);
    EXPECT_NE(text.find("<launchable type=\"desktop-id\">" + kAppId + ".desktop</launchable>"), std::string::npos);
}

TEST_F(Installed, IconAtEveryHicolorSizeAndScalable) {
    ASSERT_EQ(install_.code, 0) << install_.output;
    for (unsigned size : {16u, 22u, 24u, 32u, 36u, 48u, 64u, 72u, 96u, 128u, 192u, 256u, 512u}) {
        std::string dim = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_EQ(pngSize(share("icons/hicolor/" + dim + "/apps/" + kAppId + ".png")), std::make_pair(size, size)) << dim;
    }
    std::string svg = readFile(share("icons/hicolor/scalable/apps/" + kAppId + ".svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);
}

// The Debian package as a user gets it: built by CPack with dependencies worked out from the linked libraries,
// unpacked into a throw-away root, and its launcher started on a virtual display until its window shows.
TEST(DebianPackage, UnpacksAndItsLauncherShowsItsWindow) {
    TempDir t;
    Ran pack = run("cd '" EF_BINARY_DIR "' && cpack -G DEB -B '" + t.sub("out") + "'");
    ASSERT_EQ(pack.code, 0) << pack.output;
    std::string deb;
    for (const auto& e : sfs::directory_iterator(t.sub("out")))
        if (e.path().extension() == ".deb") deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << pack.output;
    EXPECT_EQ(sfs::path(deb).filename().string().rfind("emberfield_", 0), 0u) << deb;

    Ran depends = run("dpkg-deb -f '" + deb + "' Depends");
    ASSERT_EQ(depends.code, 0) << depends.output;
    std::printf("Depends: %s", depends.output.c_str());
    for (const char* lib : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libsodium23", "libzip4", "libayatana-appindicator3-1"})
        EXPECT_NE(depends.output.find(lib), std::string::npos) << lib << " missing from " << depends.output;
    EXPECT_EQ(run("dpkg-deb -f '" + deb + "' Recommends").output, "wine\n");

    std::string root = t.sub("root");
    Ran unpack = run("dpkg-deb -x '" + deb + "' '" + root + "'");
    ASSERT_EQ(unpack.code, 0) << unpack.output;
    ASSERT_TRUE(sfs::is_regular_file(root + "/usr/bin/emberfield"));
    EXPECT_TRUE(sfs::is_regular_file(root + "/usr/share/applications/" + kAppId + ".desktop"));
    EXPECT_TRUE(sfs::is_regular_file(root + "/usr/share/metainfo/" + kAppId + ".metainfo.xml"));

    for (const char* d : {"home", "config", "data", "cache", "runtime"}) sfs::create_directories(t.sub(d));
    sfs::permissions(t.sub("runtime"), sfs::perms::owner_all);
    std::string env = "env -i PATH=/usr/bin:/bin HOME='" + t.sub("home") + "' XDG_CONFIG_HOME='" + t.sub("config") +
                      "' XDG_DATA_HOME='" + t.sub("data") + "' XDG_CACHE_HOME='" + t.sub("cache") + "' XDG_RUNTIME_DIR='" +
                      t.sub("runtime") + "' NO_AT_BRIDGE=1 ";
    Ran shown = run(env + "xvfb-run -a -s '-screen 0 1280x800x24 -nolisten tcp' '" EF_SOURCE_DIR
                          "/tests/packaging/window_appears.sh' '" + root + "/usr/bin/emberfield' '" + t.sub("launcher.log") + "'");
    EXPECT_EQ(shown.output, "window-shown\n") << shown.output;
}
