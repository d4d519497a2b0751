// The process-wide logger: one record per line, prefixed with the local date and time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace ef {

// Keeps each logger record on one physical line: CR becomes a space, and LF becomes a space unless it is
// the buffer's last byte. The buffer is changed in place, then written whole to the descriptor (a C runtime
// descriptor on every system, as File::releaseDescriptor gives).
class LogLineWriter {
public:
    explicit LogLineWriter(int fd) : fd_(fd) {}
    // Returns the count written, or -1 with errno set, as the underlying write does.
    ssize_t write(char* p, size_t n);
    int fd() const { return fd_; }

private:
    int fd_;
};

namespace log {
// Sends later records to the writer (nullptr: back to standard error, unfiltered).
void setOutput(LogLineWriter* w);
// Writes one record: "YYYY/MM/DD HH:MM:SS message\n".
void print(std::string_view message);
// The record prefix for a given moment, local time (exposed for tests).
std::string prefixNow();
}  // namespace log

template <class... A>
void logf(std::string_view fmt, const A&... args) {
    log::print(ef::sprintf(fmt, args...));
}

}  // namespace ef
