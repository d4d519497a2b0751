// A manifest of many files costs its records, not a tree of JSON values as well: the peak of live heap
// while it is read, counted by this program's own operator new.
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/bridge.h"
#include "content/documents.h"
#include "support/temp_dir.h"

namespace {
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

#ifdef _WIN32
std::size_t malloc_usable_size(void* p) { return _msize(p); }
#endif

void* counted(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
    for (long long seen = peakBytes; now > seen && !peakBytes.compare_exchange_weak(seen, now);) {
    }
    return p;
}
void uncounted(void* p) {
    if (!p) return;
    liveBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}

// Heap bytes that `fn` held at its peak beyond what was live when it started.
template <class F>
long long peakGrowth(F&& fn) {
    long long base = liveBytes;
    peakBytes = base;
    fn();
    return peakBytes - base;
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

using namespace ef;

namespace {
// Entries as a real manifest has them (a path in a folder, a size, a digest), all naming one empty file
// that is on disk, so that the check finds nothing to report and its answer stays small.
std::string manyFiles(int n) {
    std::string doc = R"({"version":"1","client_files":[)";
    for (int i = 0; i < n; ++i) {
        if (i) doc += ',';
        doc += R"({"path":"Data/empty.bin","size":0,"hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})";
    }
    return doc + R"(],"addons":[]})";
}
}  // namespace

TEST(ManifestMemory, ManyFilesCostTheirRecordsOnly) {
    test::TempDir dir;
    test::writeFile(dir.sub("Data/empty.bin"), "");
    const std::string doc = manyFiles(20000);

    long long streamed = peakGrowth([&] {
        auto m = parseManifest(doc);
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(m->clientFiles.size(), 20000u);
    });
    EXPECT_LE(streamed, static_cast<long long>(doc.size())) << "reading the signed manifest";

    test::TempDir cfg;
    test::ScopedEnv env{"XDG_CONFIG_HOME", cfg.path().c_str()};
    App app;
    Bridge bridge;
    registerBoundMethods(bridge, app);
    const std::string args = "[" + json::dump(Json(dir.path())) + "," + doc + "]";
    long long checked = peakGrowth([&] {
        BridgeAnswer a = bridge.call("CheckFiles", args);
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value, "[]");
    });
    EXPECT_LE(checked, static_cast<long long>(args.size()) * 7 / 5) << "the page's manifest handed to CheckFiles";
}
