#include "gamefiles/filecheck.h"

#include <atomic>
#include <memory>
#include <thread>

#include "core/file.h"
#include "core/paths.h"
#include "core/text.h"
#include "gamefiles/sha256.h"

namespace ef {

namespace {
constexpr size_t kHashBlock = 256 * 1024;
}

std::string normaliseHash(std::string_view hash) { return text::toLower(text::trimSpace(hash)); }

namespace {

// A block buffer of kHashBlock bytes, owned by the caller: a check over many small files reads each through
// the same memory. It is an ordinary allocation of the thread that hashes, freed when that thread is done
// with it: no per-thread storage with a destructor, whose run at thread exit the Windows runtime mishandles
// (a heap fault in the second hashing thread under wine).
using HashBuffer = std::unique_ptr<char[]>;
HashBuffer newHashBuffer() { return HashBuffer(new char[kHashBlock]); }

// `sizeHint` is the size the caller expects, or -1: a file of a single block needs no read-ahead advice.
Result<std::string> hashFile(const std::string& path, int64_t sizeHint, char* buf) {
    auto f = fs::File::open(path, fs::OpenMode::Read);
    if (!f) return fail(f.error());
    if (sizeHint < 0 || sizeHint > static_cast<int64_t>(kHashBlock)) f->adviseSequential();
    Sha256 h;
    for (;;) {
        auto n = f->read(buf, kHashBlock);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        h.update(buf, *n);
    }
    return h.hexDigest();
}

}  // namespace

Result<std::string> calculateLocalHash(const std::string& path) {
    auto buf = newHashBuffer();
    return hashFile(path, -1, buf.get());
}

Result<std::vector<GameFile>> checkFiles(const std::string& installDir, const Manifest* manifest) {
    if (!manifest) return fail(Error("manifest is nil"));
    const auto& files = manifest->clientFiles;
    enum class State { Current, Listed, Hash };
    std::vector<State> state(files.size(), State::Current);
    std::vector<size_t> toHash;
    std::string local;

    // Lookups first, in order: the first failure other than "does not exist" ends the check, and a hash
    // failure never does, so hashing afterwards gives the same result and order.
    for (size_t i = 0; i < files.size(); ++i) {
        // Paths are made again when a file is hashed: a manifest of many files holds no second list of them.
        local = winpath::join({installDir, files[i].path});
        auto size = fs::fileSize(local);
        if (!size) {
            if (fs::isMissing(size.error())) {
                state[i] = State::Listed;
                continue;
            }
            return fail(size.error());
        }
        if (*size != files[i].size) {
            state[i] = State::Listed;
        } else if (!files[i].hash.empty()) {
            state[i] = State::Hash;
            toHash.push_back(i);
        }
    }

    std::atomic<size_t> next{0};
    auto worker = [&] {
        if (next.load() >= toHash.size()) return;
        auto buf = newHashBuffer();
        for (size_t k; (k = next.fetch_add(1)) < toHash.size();) {
            size_t i = toHash[k];
            auto got = hashFile(winpath::join({installDir, files[i].path}), files[i].size, buf.get());
            state[i] = (got && files[i].hash.matches(*got)) ? State::Current : State::Listed;
        }
    };
    if (toHash.size() > 1) {
        std::thread second(worker);
        worker();
        second.join();
    } else {
        worker();
    }

    std::vector<GameFile> out;
    for (size_t i = 0; i < files.size(); ++i)
        if (state[i] == State::Listed) out.push_back(files[i]);
    return out;
}

}  // namespace ef
