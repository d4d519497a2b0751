// A release that the Windows publishing tool (ef-publish.exe, run under wine) signed, fetched, checked and
// installed by this system's back end: the signature, the manifest's paths and hashes and the archive made
// on Windows are what a launcher anywhere reads. scripts/test-windows.sh publishes the release and runs
// this test with its folder in EF_WINDOWS_RELEASE (the folder holds "k.pub", "release/" and "out/").
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/app.h"
#include "content/documents.h"
#include "net/http.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "trust/minisign.h"

using namespace ef;

TEST(ReleasePublishedOnWindows, InstallsAndChecksWithTheBackEnd) {
    const char* dir = std::getenv("EF_WINDOWS_RELEASE");
    if (!dir || !*dir) GTEST_SKIP() << "no release from ef-publish.exe: scripts/test-windows.sh runs this test with one";
    const std::string root = dir;

    test::HttpsServer srv;
    ASSERT_TRUE(srv.server().set_mount_point("/", root + "/out"));
    srv.start();
    net::configureTransport(srv.transportConfig());
    setContentOriginForTests(srv.origin());
    std::string pub = test::readFile(root + "/k.pub");  // comment line, then the key
    pub = pub.substr(pub.find('\n') + 1);
    setLauncherPublicKeyForTests(pub.substr(0, pub.find_first_of("\r\n")));
    struct Restore {
        ~Restore() {
            setContentOriginForTests(std::nullopt);
            setLauncherPublicKeyForTests(std::nullopt);
            net::configureTransport(net::defaultTransportConfig());
        }
    } restore;

    App app;
    auto m = app.FetchRemoteManifest();
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_FALSE(m->clientFiles.empty());

    test::TempDir install;
    auto r = app.InstallGame(srv.url("/" + m->baseDownload.archive), m->baseDownload.hash, m->baseDownload.size,
                             install.path());
    ASSERT_TRUE(r) << r.error().message();
    auto changed = app.CheckFiles(install.path(), *m);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_TRUE(changed->empty()) << changed->size() << " files differ from the manifest, the first "
                                  << changed->front().path;
    for (const auto& f : m->clientFiles)
        EXPECT_EQ(test::readFile(install.sub(f.path)), test::readFile(root + "/release/" + f.path)) << f.path;
}
