/*
 * Builds time-stamped records and sends each to the installed line writer, or to standard error
 * when none is set. One mutex guards both the writer pointer and the output, so records from
 * different threads do not mix.
 */
#include "core/log.h"

#include <cerrno>
#include <ctime>
#include <mutex>

#include "core/file.h"

namespace ef {

ssize_t LogLineWriter::write(char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '\r') p[i] = ' ';
        else if (p[i] == '\n' && i + 1 != n) p[i] = ' ';
    }
    if (auto r = fs::writeAll(fd_, p, n, "log"); !r) {
        // Callers look at errno, so a failure that carries no system code is given EIO.
        errno = r.error().sysErrno ? r.error().sysErrno : EIO;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

namespace log {
namespace {
std::mutex g_mu;
LogLineWriter* g_out = nullptr;
}  // namespace

void setOutput(LogLineWriter* w) {
    std::lock_guard lk(g_mu);
    // The pointer is only borrowed: the writer must stay alive until another call here replaces
    // it.
    g_out = w;
}

std::string prefixNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm {};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

void print(std::string_view message) {
    std::string rec = prefixNow();
    rec += message;
    if (rec.empty() || rec.back() != '\n') rec += '\n';
    std::lock_guard lk(g_mu);
    if (g_out) {
        g_out->write(rec.data(), rec.size());
    } else {
        (void)fs::writeAll(2, rec.data(), rec.size(), "standard error");
    }
}
}  // namespace log

}  // namespace ef
