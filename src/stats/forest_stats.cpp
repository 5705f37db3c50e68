// ForestStats: construction stamps the wall-clock time; load_tpl copies a whole file, byte for
// byte, into the template. File problems never raise: they leave an empty template.
#include "stats/forest_stats.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace quobe {

namespace {

int64_t wall_clock_us() {
    using namespace std::chrono;
    return static_cast<int64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Reads everything from `fd` into `out`, which grows geometrically so that a large file costs
// linear time. Returns false on a read error.
bool read_all(int fd, std::string &out) {
    constexpr std::size_t kMinChunk = 64 * 1024;
    std::size_t used = 0;
    for (;;) {
        if (out.size() - used < kMinChunk) {
            std::size_t grown = out.size() < kMinChunk ? 2 * kMinChunk : 2 * out.size();
            out.resize(grown);
        }
        ssize_t got = ::read(fd, &out[used], out.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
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
    return true;
}

}  // namespace

ForestStats::ForestStats() : init_time_us(wall_clock_us()) {}

void ForestStats::load_tpl(const std::string &path) {
    if (path.empty()) {
        return;
    }
    std::string content;
    // A path with an embedded NUL names no file: opening its first part would read another file.
    if (path.find('\0') == std::string::npos) {
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            if (!read_all(fd, content)) {
                content.clear();
            }
            ::close(fd);
        }
    }
    // The read buffer may be up to twice the file; keep only what was read.
    content.shrink_to_fit();
    quobe_tpl = std::move(content);
}

}  // namespace quobe
