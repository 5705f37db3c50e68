// ForestStats: construction stamps the wall-clock time; load_tpl copies a whole file, byte for
// byte, into the template. File problems never raise: they leave an empty template.
#include "stats/forest_stats.h"

#include "py/clock.h"
#include "py/errors.h"
#include "py/signals.h"

#include <cerrno>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quobe {

namespace {

// Reads everything from `fd` into `out`. A regular file's size is taken as a hint, so that the
// usual case is one allocation and one pass; the buffer still doubles whenever it fills (a file
// that grows, or one that reports no size), which keeps any read linear. One spare byte lets the
// end of the file be seen without growing. Returns false on a read error. A signal that interrupts
// the read runs its handler, whose exception propagates; running out of memory throws
// std::bad_alloc.
bool read_all(int fd, std::string &out) {
    constexpr std::size_t kBufferWithoutHint = 64 * 1024;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        out.resize(static_cast<std::size_t>(info.st_size) + 1);
    } else {
        out.resize(kBufferWithoutHint);
    }
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            out.resize(2 * out.size());
        }
        ssize_t got = ::read(fd, &out[used], out.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
                check_signals();
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    out.resize(used);
    // Give back a buffer that grew well past the content; a size hint leaves only the spare byte.
    if (out.capacity() - used > used / 8 + 64) {
        out.shrink_to_fit();
    }
    return true;
}

}  // namespace

ForestStats::ForestStats() : init_time_us(wall_clock_us()) {}

namespace {

// Closes a descriptor on every way out of a scope.
class DescriptorCloser {
public:
    explicit DescriptorCloser(int fd) : fd_(fd) {}
    DescriptorCloser(const DescriptorCloser &) = delete;
    DescriptorCloser &operator=(const DescriptorCloser &) = delete;
    ~DescriptorCloser() { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

void ForestStats::load_tpl(const std::string &path) {
    if (path.empty()) {
        return;
    }
    std::string content;
    // A path with an embedded NUL names no file: opening its first part would read another file.
    if (path.find('\0') == std::string::npos) {
        // Opening a FIFO waits for a writer; a signal meanwhile runs its handler.
        int fd;
        for (;;) {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 || errno != EINTR) {
                break;
            }
            check_signals();
        }
        if (fd >= 0) {
            DescriptorCloser closer(fd);
            bool complete = false;
            try {
                complete = read_all(fd, content);
            } catch (const std::bad_alloc &) {
                // Like any other file problem: an empty template.
            } catch (const std::length_error &) {
            }
            if (!complete) {
                std::string().swap(content);
            }
        }
    }
    quobe_tpl = std::move(content);
}

}  // namespace quobe
