// Public-key pinning: the check itself on certificate bytes, and through real TLS handshakes.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <fstream>

#include "net/http.h"
#include "net/pins.h"
#include "support/https_server.h"
#include "support/host_shell.h"
#include "support/temp_dir.h"

using namespace ef;

namespace {

// Converts a PEM certificate to DER, the form spkiPinOfDer and spkiVerify take. The BIO only reads
// from `pem`'s memory, so it can be freed as soon as the certificate is parsed.
std::string derOf(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    // Starting from null makes i2d_X509 allocate the buffer itself and return its length; the
    // bytes are copied out by that length, since DER may hold zero bytes, and the buffer goes back
    // through OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// Builds the exact refusal text that spkiVerify gives. `names` must be lower-case, sorted and
// joined by ", ", because the tests compare whole messages.
std::string rotation(const std::string& names) {
    return "tls: connection claiming " + names +
           " presented no pinned certificate (pin rotation required — see tools/tls_pins)";
}

// Listed where no certificate should match: a host held to this pin alone is refused, while beside
// a matching pin it does no harm.
const std::string kOtherPin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

}  // namespace

TEST(SpkiPin, IsBase64OfTheKeyDigest) {
    const auto& pki = test::TestPki::get();
    // A SHA-256 digest has 32 bytes: ten groups of three give 40 base64 characters, and the two
    // bytes left over give three more and one '=', 44 in all.
    EXPECT_EQ(pki.caPin.size(), 44u);
    EXPECT_EQ(pki.caPin.back(), '=');
    auto viaDer = net::spkiPinOfDer(derOf(pki.caPem));
    ASSERT_TRUE(viaDer);
    EXPECT_EQ(*viaDer, pki.caPin);
    // If both keys had one pin, the later cases could not tell a match on the root from a match on
    // the intermediate.
    EXPECT_NE(pki.caPin, pki.intermediatePin);
    EXPECT_FALSE(net::spkiPinOfDer("not a certificate"));
}

// The pin of a PEM certificate as the openssl command line computes it, independently of our code: the
// public key in DER, its SHA-256, base64.
std::string opensslPin(const std::string& pem) {
    // The directory object has to live until the command has run, as openssl reads the file from
    // it.
    test::TempDir d;
    const std::string file = d.sub("cert.pem");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // openssl opens the file.
    std::ofstream(file) << pem;
    // The last step's -A keeps the base64 on one line without a newline, so the output can be
    // compared to a pin as it stands.
    const std::string cmd = "openssl x509 -in '" + test::hostPath(file) +
                            "' -pubkey -noout | openssl pkey -pubin -outform der"
                            " | openssl dgst -sha256 -binary | openssl base64 -A";
    std::string out;
    // A failure is returned as text instead of a pin, so it shows up in the caller's comparison
    // along with what the command printed.
    if (test::hostShell(cmd, &out) != 0) out = "openssl failed: " + out;
    return out;
}

TEST(SpkiPin, AgreesWithTheOpensslCommandLine) {
    const auto& pki = test::TestPki::get();
    test::HttpsServer srv;
    struct Case {
        const char* name;
        std::string pem;
    };
    for (const Case& c : {Case{"root CA", pki.caPem}, Case{"intermediate", pki.intermediatePem},
                          Case{"server leaf", srv.leafPem()}}) {
        SCOPED_TRACE(c.name);
        const std::string expected = opensslPin(c.pem);
        // Checked before our own pin is computed, so that a failing openssl command is reported
        // with its output and not as a disagreement between two pins.
        ASSERT_EQ(expected.size(), 44u) << expected;
        auto ours = net::spkiPinOfDer(derOf(c.pem));
        ASSERT_TRUE(ours);
        EXPECT_EQ(*ours, expected);
    }
    // The pins that the test support hands out fill the pin tables of the other tests, so they are
    // held to the same independent result.
    EXPECT_EQ(pki.caPin, opensslPin(pki.caPem));
    EXPECT_EQ(srv.leafPin(), opensslPin(srv.leafPem()));
}

TEST(SpkiVerify, HoldsTheDialledAndClaimedHostsToTheVerifiedChain) {
    const auto& pki = test::TestPki::get();
    test::HttpsServer::Options o;
    // The spellings matter to the cases below: one name has capitals, one is listed twice but must
    // appear once in the message, and the wildcard has to be matched against the table's hosts.
    o.dnsNames = {"localhost", "Pinned-B.test", "pinned-a.test", "pinned-a.test", "*.wild.test"};
    test::HttpsServer srv(o);
    std::string leaf = derOf(srv.leafPem());
    std::string inter = derOf(pki.intermediatePem);
    std::string root = derOf(pki.caPem);
    // Where these bytes stand decides the outcome: after the leaf they are skipped, in the leaf's
    // place they fail the whole check.
    std::string garbage = "\x30\x03\x02\x01";

    // One match for any held host is enough. With the chain {leaf}, neither pin of pinned-a.test
    // matches, yet the leaf pin of pinned-b.test does, and the connection is accepted.
    net::PinTable pins{{"pinned-a.test", {kOtherPin, pki.intermediatePin}}, {"pinned-b.test", {srv.leafPin()}}};
    struct Case {
        const char* name;
        // Compared in lower case and without a final dot, so "OTHER.Test." is held to the entry
        // for other.test. It counts even if the leaf does not name it.
        std::string dial;
        // Leaf first: the claimed names are read from that certificate, while a pin may match any
        // certificate in the list. A match counts only if its certificate is present, so the
        // intermediate's pin fails with the leaf alone.
        std::vector<std::string> chain;
        // A table with no entry for the dialled host or for a name the leaf claims demands
        // nothing. "*.wild.test" claims x.wild.test, but neither wild.test nor a.b.wild.test.
        net::PinTable pins;
        std::string error;  // "" = accepted
    } cases[] = {
        {"empty chain", "localhost", {}, pins, "tls: empty certificate chain from pinned peer"},
        {"leaf pin of one claimed name", "localhost", {leaf}, pins, ""},
        {"intermediate pin in the chain", "localhost", {leaf, inter, root}, {{"pinned-a.test", {pki.intermediatePin}}}, ""},
        {"intermediate pin, chain of the leaf alone", "localhost", {leaf}, {{"pinned-a.test", {pki.intermediatePin}}},
         rotation("pinned-a.test")},
        {"root pin", "localhost", {leaf, inter, root}, {{"pinned-b.test", {pki.caPin}}}, ""},
        {"no claimed name", "localhost", {leaf}, {{"other.test", {kOtherPin}}}, ""},
        {"a name in capitals claims", "localhost", {leaf, inter, root}, {{"pinned-b.test", {kOtherPin}}},
         rotation("pinned-b.test")},
        {"table written in capitals", "localhost", {leaf, inter, root}, {{"PINNED-A.test", {kOtherPin}}},
         rotation("pinned-a.test")},
        {"a wildcard claims the hosts it covers", "localhost", {leaf, inter, root},
         {{"x.wild.test", {kOtherPin}}, {"y.wild.test", {kOtherPin}}}, rotation("x.wild.test, y.wild.test")},
        {"a wildcard covers one label only", "localhost", {leaf, inter, root},
         {{"a.b.wild.test", {kOtherPin}}, {"wild.test", {kOtherPin}}}, ""},
        {"the dialled host is held though the leaf does not name it", "other.test", {leaf, inter, root},
         {{"other.test", {kOtherPin}}}, rotation("other.test")},
        {"the dialled host in capitals with a final dot", "OTHER.Test.", {leaf, inter, root},
         {{"other.test", {kOtherPin}}}, rotation("other.test")},
        {"dialled and claimed hosts together, sorted", "other.test", {leaf, inter},
         {{"pinned-a.test", {kOtherPin}}, {"pinned-b.test", {kOtherPin}}, {"other.test", {kOtherPin}}},
         rotation("other.test, pinned-a.test, pinned-b.test")},
        {"unparsable certificate skipped", "localhost", {leaf, garbage, inter}, {{"pinned-a.test", {pki.intermediatePin}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = net::spkiVerify(c.dial, c.chain, c.pins);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // asked of a successful result.
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }

    // Without a readable leaf the claimed names are unknown, so this is an error even though the
    // certificates behind it include pinned keys.
    auto bad = net::spkiVerify("localhost", {garbage, leaf, inter}, pins);
    ASSERT_FALSE(bad);
    // rfind from position 0 can match only at the start, which makes this a prefix test; the
    // parser's own words follow the prefix and are left open.
    EXPECT_EQ(bad.error().message().rfind("tls: parsing leaf certificate: ", 0), 0u) << bad.error().message();
    ASSERT_NE(bad.error().cause(), nullptr);
}

TEST(PinTable, ReadsTheBuildSettingForm) {
    // Blanks separate hosts and commas separate a host's pins. The '=' that ends a pin stays part
    // of it: "a.example=P1=,P2=" gives the pins "P1=" and "P2=".
    auto t = net::parsePinTable(" a.example=P1=,P2= b.example=P3=  ");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t["a.example"], (std::vector<std::string>{"P1=", "P2="}));
    EXPECT_EQ(t["b.example"], (std::vector<std::string>{"P3="}));
    EXPECT_TRUE(net::parsePinTable("").empty());
    // Host names are lower-cased as they are read, so entries differing only in case are one host.
    auto mixed = net::parsePinTable("CDN.Example.=P1= cdn.example=P2=");
    // The final dot is dropped as well, and the pins of both entries are joined in the order they
    // were read.
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed["cdn.example"], (std::vector<std::string>{"P1=", "P2="}));
}

// Through real handshakes: the hook's message reaches the caller's error.
class PinnedTransport : public ::testing::Test {
protected:
    static test::HttpsServer::Options opts(bool sendIntermediate) {
        test::HttpsServer::Options o;
        o.dnsNames = {"localhost", "pinned-a.test", "pinned-b.test"};
        o.sendIntermediate = sendIntermediate;
        return o;
    }
    // Adds the route and installs the configuration before fetching, because net::httpClient is
    // shared and works with whatever configureTransport was given last.
    Result<std::string> fetchWith(test::HttpsServer& srv, net::PinTable pins, bool trustIntermediate = false) {
        srv.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) { res.set_content("doc", "text/plain"); });
        auto cfg = srv.transportConfig();
        cfg.pins = std::move(pins);
        // Appended, so the CA already in the configuration stays trusted.
        if (trustIntermediate) cfg.extraCaPem += test::TestPki::get().intermediatePem;
        net::configureTransport(cfg);
        return net::fetchBytes(net::httpClient, srv.url("/doc"));
    }
};

TEST_F(PinnedTransport, LeafPinPasses) {
    test::HttpsServer srv(opts(true));
    // The matching pin stands second, so passing shows that the whole list is tried.
    auto r = fetchWith(srv, {{"pinned-a.test", {kOtherPin, srv.leafPin()}}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "doc");
}

// Any key of the chain that verification built passes: the intermediate whether the server sends it or the
// client knows it already, and the trust anchor, which servers do not send.
TEST_F(PinnedTransport, PinsMatchTheChainThatVerificationBuilt) {
    const auto& pki = test::TestPki::get();
    struct Case {
        const char* name;
        bool sendIntermediate;
        std::string pin;
    } cases[] = {
        {"intermediate, sent", true, pki.intermediatePin},
        {"intermediate, known to the client", false, pki.intermediatePin},
        {"trust anchor", true, pki.caPin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpsServer srv(opts(c.sendIntermediate));
        // When the server holds the intermediate back, the client is given it instead; otherwise
        // no chain could be built and the pins would not be what is tested.
        auto r = fetchWith(srv, {{"pinned-b.test", {c.pin}}}, !c.sendIntermediate);
        ASSERT_TRUE(r) << r.error().message();
    }
}

TEST_F(PinnedTransport, FailureNamesEveryClaimedHostAndIsNotCached) {
    test::HttpsServer srv(opts(true));
    // Listed in the opposite order to the expected message, which names the hosts sorted.
    net::PinTable pins{{"pinned-b.test", {kOtherPin}}, {"pinned-a.test", {kOtherPin}}};
    auto r = fetchWith(srv, pins);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET \"" + srv.url("/doc") + "\": " + rotation("pinned-a.test, pinned-b.test"));
    long before = srv.handshakes();
    // Fetches directly, as fetchWith would configure the transport anew and could hide a
    // connection kept from the first attempt.
    auto again = net::fetchBytes(net::httpClient, srv.url("/doc"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), r.error().message());
    // The server never completes a handshake that the client refused; no connection was kept.
    EXPECT_EQ(srv.handshakes(), before);
}

TEST_F(PinnedTransport, UnpinnedHostsPassOnStandardVerification) {
    test::HttpsServer srv;
    // The listed pin matches no key here, so the fetch succeeds only if nothing holds this
    // connection to pinned-a.test.
    auto r = fetchWith(srv, {{"pinned-a.test", {kOtherPin}}});
    ASSERT_TRUE(r) << r.error().message();
}

TEST_F(PinnedTransport, StandardVerificationComesFirst) {
    test::HttpsServer srv(opts(true));
    srv.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) { res.set_content("doc", "text/plain"); });
    auto cfg = srv.transportConfig();
    cfg.extraCaPem.clear();  // the test CA is unknown to the system store
    cfg.pins = {{"pinned-a.test", {kOtherPin}}};
    net::configureTransport(cfg);
    auto r = net::fetchBytes(net::httpClient, srv.url("/doc"));
    ASSERT_FALSE(r);
    // The pin would fail too, and a pin refusal is also of kind Tls, so only the missing rotation
    // text shows that the chain check refused first.
    EXPECT_EQ(r.error().message().find("pin rotation"), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().is(ErrorKind::Tls)) << r.error().message();
}

// A mis-issued certificate must not slip past the pins: the hosts held to pins are the host dialled and
// every pinned name the leaf claims, letter case ignored and wildcards matched, and only the chain that
// verification built counts, not what else the server sends along.
TEST_F(PinnedTransport, MisIssuedCertificatesAreHeldToThePins) {
    // The "real" server of the pinned hosts: its key is the one listed.
    test::HttpsServer::Options realOpts;
    realOpts.dnsNames = {"cdn.pinned.test", "pinned-a.test"};
    // No request goes to this server; it supplies the listed key and the genuine certificate that
    // one case appends.
    test::HttpsServer real(realOpts);
    const std::string realPin = real.leafPin();

    struct Case {
        const char* name;
        std::vector<std::string> leafNames;  // what the attacker's certificate claims
        std::vector<std::string> appended;   // extra certificates the attacker's server sends
        std::string dial;                    // host the request is for
        std::string pinText;                 // pin table as the build setting writes it
        std::string claimed;                 // names in the rotation message
    } cases[] = {
        {"wildcard certificate for the pinned host", {"*.pinned.test"}, {}, "cdn.pinned.test",
         "cdn.pinned.test=" + realPin, "cdn.pinned.test"},
        {"wildcard certificate dialled under another name", {"*.pinned.test"}, {}, "www.pinned.test",
         "cdn.pinned.test=" + realPin, "cdn.pinned.test"},
        {"pinned name in capitals", {"PINNED-A.TEST"}, {}, "pinned-a.test", "pinned-a.test=" + realPin,
         "pinned-a.test"},
        {"pin table written in capitals", {"pinned-a.test"}, {}, "pinned-a.test", "Pinned-A.Test=" + realPin,
         "pinned-a.test"},
        {"a copy of the real certificate appended", {"pinned-a.test"}, {real.leafPem()}, "pinned-a.test",
         "pinned-a.test=" + realPin, "pinned-a.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpsServer::Options o;
        o.dnsNames = c.leafNames;
        o.appendedPem = c.appended;
        test::HttpsServer fake(o);
        fake.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) { res.set_content("evil", "text/plain"); });
        auto cfg = fake.transportConfig();
        // In host:port:address form, this sends the dialled name to the local server without a DNS
        // lookup; the port must be the one the URL uses.
        cfg.resolve.push_back(c.dial + ":" + std::to_string(fake.port()) + ":127.0.0.1");
        cfg.pins = net::parsePinTable(c.pinText);
        net::configureTransport(cfg);
        auto r = net::fetchBytes(net::httpClient, fake.urlAs(c.dial, "/doc"));
        if (r) {
            ADD_FAILURE() << "the mis-issued certificate was accepted";
            // There is no error to inspect after a success, and going on lets the remaining cases
            // run.
            continue;
        }
        EXPECT_EQ(r.error().message(), "GET \"" + fake.urlAs(c.dial, "/doc") + "\": " + rotation(c.claimed));
        EXPECT_TRUE(r.error().is(ErrorKind::Tls));

        // The same server passes once its own key is listed: the refusal is the pin, not the certificate.
        cfg.pins = net::parsePinTable(c.pinText + "," + fake.leafPin());
        net::configureTransport(cfg);
        auto ok = net::fetchBytes(net::httpClient, fake.urlAs(c.dial, "/doc"));
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(*ok, "evil");
    }
}
