// What the receive path costs per block: received bytes reach the caller without a fresh allocation for
// each block curl hands over.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "net/http.h"
#include "support/https_server.h"

using namespace ef;

namespace {

// Allocations of a block's size or more, counted while a transfer runs (on any thread).
std::atomic<bool> gCounting{false};
std::atomic<long> gLargeAllocations{0};
constexpr size_t kLargeAllocation = 4096;

}  // namespace

// The replacement pair below hands out and takes back malloc's memory; the compiler cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    if (n >= kLargeAllocation && gCounting.load(std::memory_order_relaxed)) gLargeAllocations.fetch_add(1);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(ReceivePath, ABodyIsHandedOverWithoutAnAllocationPerBlock) {
    constexpr size_t kBody = 8u << 20;  // 512 of curl's 16 KiB blocks
    auto body = std::make_shared<std::string>(kBody, '\0');
    for (size_t i = 0; i < kBody; ++i) (*body)[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);

    test::HttpsServer srv;
    srv.server().Get("/body", [body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(body->data() + offset, std::min<size_t>(length, 64 * 1024));
                                 });
    });
    srv.start();
    net::configureTransport(srv.transportConfig());
    // A first request opens the connection, so that only the body's way is counted below.
    ASSERT_TRUE(net::fetchBytes(net::httpClient, srv.url("/body")));

    std::string got;
    got.reserve(kBody);
    size_t calls = 0;
    net::Request req;
    req.url = srv.url("/body");
    gLargeAllocations = 0;
    gCounting = true;
    auto r = net::send(
        net::downloadClient, req, [](const net::ResponseHead&) -> Status { return {}; },
        [&](const char* d, size_t n) -> Status {
            ++calls;
            got.append(d, n);
            return {};
        });
    gCounting = false;
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(got.size(), kBody);
    EXPECT_TRUE(got == *body) << "the body arrived altered";
    EXPECT_LT(gLargeAllocations.load(), 16) << "large allocations while " << kBody << " bytes arrived in " << calls
                                            << " pieces";
}

}  // namespace
