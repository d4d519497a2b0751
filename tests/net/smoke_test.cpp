/*
 * Fetches one JSON body five times from a local HTTPS server, checking content and connection
 * reuse.
 */
#include <gtest/gtest.h>
#include "support/https_server.h"
using namespace ef;
TEST(Smoke, Get) {
    test::HttpsServer srv;
    srv.server().Get("/a", [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"x\":1}", "application/json"); });
    net::configureTransport(srv.transportConfig());
    for (int i = 0; i < 5; ++i) {
        auto r = net::fetchBytes(net::httpClient, srv.url("/a"));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, "{\"x\":1}");
    }
    // Five fetches but one handshake: the last four reused the first connection.
    EXPECT_EQ(srv.handshakes(), 1);
}
