#include "app/applog.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/file.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/platform.h"

namespace ef {

namespace {
int g_origStderr = 2;
LogLineWriter* g_writer = nullptr;
}  // namespace

int originalStderr() { return g_origStderr; }

int openAppLogAt(const std::string& logPath) {
    if (auto size = fs::fileSize(logPath); size && *size > kLogRotateAbove) {
        std::string old = logPath + ".old";
        (void)fs::remove(old);             // best effort
        (void)fs::rename(logPath, old);    // best effort
    }
    if (!fs::mkdirAll(winpath::parent(logPath), 0755)) return -1;
    auto f = fs::File::open(logPath, fs::OpenMode::Append, 0644);
    return f ? f->releaseDescriptor() : -1;
}

void initAppLog() {
    auto dir = platform::appConfigDir();
    if (!dir) return;
    int fd = openAppLogAt(winpath::join({*dir, "launcher.log"}));
    if (fd < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    g_origStderr = ::dup(2);
    if (g_origStderr < 0) g_origStderr = 2;
#ifndef _WIN32  // (the launcher's children on Windows inherit only the handles it hands them)
    else ::fcntl(g_origStderr, F_SETFD, FD_CLOEXEC);
#endif
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    g_writer = new LogLineWriter(fd);  // lives until the process ends, like the file
    log::setOutput(g_writer);
}

}  // namespace ef
