#include "gamefiles/filecheck.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/paths.h"
#include "core/text.h"
#include "gamefiles/sha256.h"

namespace ef {

namespace {
constexpr size_t kHashBlock = 256 * 1024;
}

std::string normaliseHash(std::string_view hash) { return text::toLower(text::trimSpace(hash)); }

Result<std::string> calculateLocalHash(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<char[]> buf(new char[kHashBlock]);
    Sha256 h;
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), kHashBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(sysError("read", path, e));
        }
        if (n == 0) break;
        h.update(buf.get(), static_cast<size_t>(n));
    }
    ::close(fd);
    return h.hexDigest();
}

Result<std::vector<GameFile>> checkFiles(const std::string& installDir, const Manifest* manifest) {
    if (!manifest) return fail(Error("manifest is nil"));
    const auto& files = manifest->clientFiles;
    enum class State { Current, Listed, Hash };
    std::vector<State> state(files.size(), State::Current);
    std::vector<std::string> local(files.size());
    std::vector<size_t> toHash;

    // Lookups first, in order: the first failure other than "does not exist" ends the check, and a hash
    // failure never does, so hashing afterwards gives the same result and order.
    for (size_t i = 0; i < files.size(); ++i) {
        local[i] = winpath::join({installDir, files[i].path});
        struct stat st {};
        if (::stat(local[i].c_str(), &st) != 0) {
            if (errno == ENOENT) {
                state[i] = State::Listed;
                continue;
            }
            return fail(sysError("stat", local[i], errno));
        }
        if (static_cast<int64_t>(st.st_size) != files[i].size) {
            state[i] = State::Listed;
        } else if (!files[i].hash.empty()) {
            state[i] = State::Hash;
            toHash.push_back(i);
        }
    }

    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t k; (k = next.fetch_add(1)) < toHash.size();) {
            size_t i = toHash[k];
            auto got = calculateLocalHash(local[i]);
            state[i] = (got && *got == normaliseHash(files[i].hash)) ? State::Current : State::Listed;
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
