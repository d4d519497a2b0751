// The maintainers' pin tool, run as a process against the local HTTPS server.
#include <array>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/https_server.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "core/win32.h"
#endif

using namespace ef;

namespace {

struct ToolRun {
    int code;
    std::string out;
};

ToolRun runTool(const std::string& args) {
#ifdef _WIN32
    // Through cmd.exe, which wants the program's path with backslashes; the command line goes as wide
    // characters, so that names outside the code page reach the tool.
    std::string tool = (std::filesystem::path(EF_BINARY_DIR) / "tools" / "tls_pins.exe").make_preferred().string();
    // cmd.exe drops the first and the last quote of a line that holds more than two: the line is quoted whole.
    std::string cmd = "\"\"" + tool + "\" " + args + " 2>NUL\"";
    FILE* p = _wpopen(win32::toWide(cmd).value().c_str(), L"r");  // text mode: the tool's line ends read back as "\n"
#else
    std::string cmd = std::string(EF_BINARY_DIR) + "/tools/tls_pins " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
#endif
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
#ifdef _WIN32
    return {_pclose(p), out};
#else
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
#endif
}

}  // namespace

// The launcher matches pins against the chain that verification built, so that is the chain the tool
// prints: leaf to trust anchor, without what else the server sends along.
TEST(TlsPins, PrintsTheVerifiedChainAndPemFiles) {
    const auto& pki = test::TestPki::get();
    test::TempDir tmp;
    test::writeFile(tmp.sub("ca.pem"), pki.caPem);
    test::writeFile(tmp.sub("chain.pem"), pki.intermediatePem + pki.caPem);

    test::HttpsServer other;
    test::HttpsServer::Options o;
    o.appendedPem = {other.leafPem()};
    test::HttpsServer srv(o);
    srv.start();
    ToolRun r = runTool("--ca " + tmp.sub("ca.pem") + " localhost:" + std::to_string(srv.port()));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, srv.leafPin() + "  CN=localhost,O=Emberfield Test\n" + pki.intermediatePin +
                         "  CN=Emberfield Test Intermediate CA,O=Emberfield Test\n" + pki.caPin +
                         "  CN=Emberfield Test Root CA,O=Emberfield Test\n");

    r = runTool("--pem " + tmp.sub("chain.pem"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, pki.intermediatePin + "  CN=Emberfield Test Intermediate CA,O=Emberfield Test\n" + pki.caPin +
                         "  CN=Emberfield Test Root CA,O=Emberfield Test\n");

    // Files in folders named outside ASCII, as an operator's may be.
    const std::string folder = tmp.sub("\xe8\xaf\x81\xe4\xb9\xa6 Donn\xc3\xa9" "es");
    test::writeFile(folder + "/ca.pem", pki.caPem);
    test::writeFile(folder + "/chain.pem", pki.intermediatePem + pki.caPem);
    r = runTool("--ca \"" + folder + "/ca.pem\" localhost:" + std::to_string(srv.port()));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind(srv.leafPin() + "  CN=localhost,O=Emberfield Test\n", 0), 0u) << r.out;
    r = runTool("--pem \"" + folder + "/chain.pem\"");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, pki.intermediatePin + "  CN=Emberfield Test Intermediate CA,O=Emberfield Test\n" + pki.caPin +
                         "  CN=Emberfield Test Root CA,O=Emberfield Test\n");
}

TEST(TlsPins, FailsClearly) {
    test::TempDir tmp;
    test::writeFile(tmp.sub("empty.pem"), "nothing here\n");
    test::HttpsServer srv;
    srv.start();
    struct Case {
        const char* name;
        std::string args;
    } cases[] = {
        {"no arguments", ""},
        {"untrusted chain", "localhost:" + std::to_string(srv.port())},
        {"missing file", "--pem " + tmp.sub("missing.pem")},
        {"no certificate in file", "--pem " + tmp.sub("empty.pem")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = runTool(c.args);
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(r.out, "");
    }
}
