// ForestStats: a statistics record with byte counters, flags, a creation time and a template.
#pragma once

#include <cstdint>
#include <string>

namespace quobe {

struct ForestStats {
    int64_t init_time_us;
    int64_t dio_bytes_r = 0;
    int64_t dio_bytes_w = 0;
    int64_t sio_bytes_r = 0;
    int64_t sio_bytes_w = 0;
    int64_t nio_bytes_r = 0;
    int64_t nio_bytes_w = 0;
    int64_t overhead_us = 0;
    bool enabled = false;
    bool attach_timestamp = false;
    std::string quobe_tpl;
    bool fast_fail = false;

    ForestStats();

    // Replaces quobe_tpl with the whole content of the file at `path`; an unreadable file gives
    // an empty template, an empty path changes nothing.
    void load_tpl(const std::string &path);

    int64_t get_dio_bytes_r() { return dio_bytes_r; }
    int64_t get_dio_bytes_w() { return dio_bytes_w; }
    int64_t get_sio_bytes_r() { return sio_bytes_r; }
    int64_t get_sio_bytes_w() { return sio_bytes_w; }
    int64_t get_nio_bytes_r() { return nio_bytes_r; }
    int64_t get_nio_bytes_w() { return nio_bytes_w; }
};

}  // namespace quobe
