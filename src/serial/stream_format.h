// The recording file, version 2: a header line, then binary frames, each checked on its own, so
// that a file cut short anywhere (a killed run) still reads up to its last whole frame.
//
//     "quobe-recording 2\n"                      header
//     frame*                                     kind, length, checksum, payload
//
// A frame: one kind byte (an ASCII letter), the payload's length as a 4-byte little-endian
// unsigned integer, the CRC-32 (as zlib computes it) of the payload as 4 bytes little-endian, then
// the payload. Integers in payloads are unsigned LEB128 varints ("v"), zigzag varints for
// signed values ("z"), or fixed little-endian 8-byte integers and doubles ("i64", "f64"); a
// string ("s") is a varint byte length and that many bytes of UTF-8.
//
// A process section starts with a 'P' frame; function, exception and thread indices in the
// frames after it are that process's own, until the next 'P'. Frames of kinds 'S' and 'T' may
// also stand outside any process section (trees saved from Python).
//
//  'P' process       v pid, i64 load_ticks, i64 load_ns, i64 origin_ticks, i64 origin_ns,
//                    f64 wall_start_us, f64 min_duration_us, v flags (bit 0: c_calls,
//                    bit 1: threads, bit 2: tasks)
//                    With bit 2 set, each thread's events are those of one asyncio task cut
//                    out of a recording (a web request's, see hook/cut.h): the resumptions of
//                    one coroutine and what ran inside them. Readers then build each thread's
//                    tree as that task's tree (analysis/task_trees.h: its coroutine one span
//                    with its awaits as children), the same with or without task trees asked
//                    for; readers that count events without trees leave such a file to the
//                    tree reader. Readers older than the bit ignore it and replay the events
//                    as a thread's: each step of the task a top span of its own.
//                    Ticks become nanoseconds as (ticks - load_ticks) scaled by
//                    (ns - load_ns) / (ticks - load_ticks) of the latest 'K' or 'Q' reading.
//  'N' functions     v first index, v count, then per function: v flags (bit 0: a C function,
//                    bit 1: skipped, the recorder's own code, bit 2: a type an await names,
//                    not a function), s module.qualname, s file,
//                    z first line. Entry 0 of every process is the stand-in for functions the
//                    table had no room for.
//  'X' exceptions    v first index, v count, then per type: s bare name.
//  'H' thread        v thread index, s tid ("name (ident)"). A later 'H' of the same index
//                    renames it (the name at the end of recording wins).
//  'E' events        v thread index, v count, z ticks of the first event minus origin_ticks,
//                    then the first event's v word, and for each further event: v word,
//                    z ticks minus the previous event's ticks. A word is the in-memory event's
//                    (kind in the low 3 bits, function or exception index above). Kind 7
//                    follows the call event of a coroutine's start or resumption (same ticks)
//                    and holds the coroutine's serial number instead: a new serial at its first
//                    start, the same at each resumption. It opens and closes nothing; readers
//                    that only pair calls and returns skip it. A return (kind 1) of a
//                    coroutine's frame has index 1 when the frame suspends (yield, await)
//                    rather than ends (0). Right after the suspending return of the innermost
//                    frame of a chain, kind 7 holds instead the function index of the type of
//                    the object the frame yielded (what the coroutine awaited).
//  'W' window      v thread index, v events dropped, z ticks of the last dropped event minus
//                    origin_ticks, v count, then count words: the call events still open after
//                    the dropped ones, outermost first. A flight recorder (a ring) kept only
//                    the thread's later events: replay opens those calls at the window's start,
//                    before the thread's first 'E' event. At most one per thread, before its
//                    events; absent when nothing of the thread was dropped (and in files of
//                    recorders without a ring).
//  'K' clock         i64 ticks, i64 ns: one reading of both clocks (written with every flush).
//  'G' thread end    v thread index, v flags (bit 0: ended, bit 1: the program replaced the
//                    profiler), z replaced_ticks - origin_ticks, v events lost,
//                    z first lost ticks - origin_ticks, v overhead ticks.
//  'Q' process end   i64 ticks, i64 ns: the clocks when recording stopped.
//  'S' statistics    the statistics record text (as serialize_forest_ writes it).
//  'T' tree          a tree record text (as serialize_tree_ writes it).
//  'J' extra         UTF-8 JSON text of an object, nested at most 64 deep, without NaN or
//                    Infinity (which JSON has not, nor the tree record): its members are added
//                    to the extra of every tree the process section gives (what the reader puts
//                    there itself wins over a member of the same name). Readers that only count
//                    events skip it. A request's recording written by the web middleware carries
//                    the request so.
//  'Z' trailer       v frames before it, v CRC-32 of every byte before this frame (header
//                    included). The last frame of a complete file.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quobe::stream {

inline constexpr std::string_view kHeader = "quobe-recording 2\n";
inline constexpr std::size_t kFrameHead = 9;  // kind, u32 length, u32 crc
// No frame is larger than this; a longer length is damage.
inline constexpr uint32_t kMaxFrame = 1u << 30;

// The flags of a 'P' frame.
inline constexpr uint64_t kProcessCCalls = 1;
inline constexpr uint64_t kProcessThreads = 2;
inline constexpr uint64_t kProcessTasks = 4;

enum Kind : char {
    kProcess = 'P',
    kFunctions = 'N',
    kExceptions = 'X',
    kThread = 'H',
    kEvents = 'E',
    kWindow = 'W',
    kClock = 'K',
    kThreadEnd = 'G',
    kProcessEnd = 'Q',
    kStats = 'S',
    kTree = 'T',
    kExtra = 'J',
    kTrailer = 'Z',
};

inline bool known_kind(char k) {
    switch (k) {
        case kProcess:
        case kFunctions:
        case kExceptions:
        case kThread:
        case kEvents:
        case kWindow:
        case kClock:
        case kThreadEnd:
        case kProcessEnd:
        case kStats:
        case kTree:
        case kExtra:
        case kTrailer:
            return true;
        default:
            return false;
    }
}

// ---- CRC-32 (the polynomial and conventions of zlib's crc32) -----------------------------------

namespace detail {
struct CrcTables {
    uint32_t t[8][256];
    constexpr CrcTables() : t{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (int s = 1; s < 8; ++s) {
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
            }
        }
    }
};
inline constexpr CrcTables kCrc{};
}  // namespace detail

// Continues `crc` (0 to begin) over `n` bytes, as zlib.crc32(data, crc) does.
inline uint32_t crc32(const void *data, std::size_t n, uint32_t crc = 0) {
    const auto *p = static_cast<const unsigned char *>(data);
    const auto &t = detail::kCrc.t;
    crc = ~crc;
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= crc;  // little-endian hosts only (x86-64, aarch64)
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- != 0) {
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

namespace detail {
// a(x) * b(x) modulo the CRC polynomial, bits reflected as the CRC holds them.
constexpr uint32_t crc_multiply(uint32_t a, uint32_t b) {
    uint32_t m = 1u << 31;
    uint32_t p = 0;
    for (;;) {
        if ((a & m) != 0) {
            p ^= b;
            if ((a & (m - 1)) == 0) {
                break;
            }
        }
        m >>= 1;
        b = (b & 1) != 0 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return p;
}
struct CrcPowers {
    uint32_t x2k[32];  // x^(2^k) modulo the polynomial
    constexpr CrcPowers() : x2k{} {
        uint32_t p = 1u << 30;  // x^1
        for (int k = 0; k < 32; ++k) {
            x2k[k] = p;
            p = crc_multiply(p, p);
        }
    }
};
inline constexpr CrcPowers kCrcPowers{};
}  // namespace detail

// The CRC-32 of A followed by B, from that of A, that of B and B's length (as zlib's
// crc32_combine): a file's checksum without reading again the bytes a frame's checksum covered.
inline uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
    // x^(8 * length_b) modulo the polynomial, times crc_a.
    uint32_t power = 1u << 31;  // x^0
    for (unsigned k = 3; length_b != 0; length_b >>= 1, ++k) {
        if ((length_b & 1) != 0) {
            power = detail::crc_multiply(detail::kCrcPowers.x2k[k & 31], power);
        }
    }
    return detail::crc_multiply(power, crc_a) ^ crc_b;
}

// ---- writing
// -------------------------------------------------------------------------------------

// Writes `v` at `at` (room for 10 bytes); returns the end of what it wrote.
inline char *put_varint(char *at, uint64_t v) {
    while (v >= 0x80) {
        *at++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *at++ = static_cast<char>(v);
    return at;
}

inline void put_varint(std::string &out, uint64_t v) {
    char buf[10];
    out.append(buf, static_cast<std::size_t>(put_varint(buf, v) - buf));
}

inline uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t unzigzag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

inline void put_zigzag(std::string &out, int64_t v) { put_varint(out, zigzag(v)); }

inline void put_i64(std::string &out, int64_t v) {
    char buf[8];
    std::memcpy(buf, &v, 8);
    out.append(buf, 8);
}

inline void put_f64(std::string &out, double v) {
    char buf[8];
    std::memcpy(buf, &v, 8);
    out.append(buf, 8);
}

inline void put_string(std::string &out, std::string_view s) {
    put_varint(out, s.size());
    out.append(s.data(), s.size());
}

inline void put_u32(char *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

inline uint32_t get_u32(const unsigned char *at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Appends one frame of `kind` holding `payload` to `out`.
inline void append_frame(std::string &out, Kind kind, std::string_view payload) {
    char head[kFrameHead];
    head[0] = static_cast<char>(kind);
    put_u32(head + 1, static_cast<uint32_t>(payload.size()));
    put_u32(head + 5, crc32(payload.data(), payload.size()));
    out.append(head, kFrameHead);
    out.append(payload.data(), payload.size());
}

// ---- reading
// -------------------------------------------------------------------------------------

// Reads a payload; every getter returns false once the payload is exhausted or malformed, and
// the reader stays failed from then on.
class PayloadReader {
public:
    explicit PayloadReader(std::string_view payload)
        : p_(reinterpret_cast<const unsigned char *>(payload.data())), end_(p_ + payload.size()) {}

    bool varint(uint64_t &v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) {
                return fail();
            }
            unsigned char b = *p_++;
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                return ok_;
            }
        }
        return fail();
    }
    bool zigzag(int64_t &v) {
        uint64_t u;
        if (!varint(u)) {
            return false;
        }
        v = unzigzag(u);
        return true;
    }
    bool i64(int64_t &v) { return fixed(&v); }
    bool f64(double &v) { return fixed(&v); }
    bool string(std::string_view &s) {
        uint64_t n;
        if (!varint(n) || n > static_cast<uint64_t>(end_ - p_)) {
            return fail();
        }
        s = std::string_view(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        return true;
    }
    bool done() const { return ok_ && p_ == end_; }
    bool ok() const { return ok_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

private:
    template <class T>
    bool fixed(T *v) {
        if (static_cast<std::size_t>(end_ - p_) < sizeof(T)) {
            return fail();
        }
        std::memcpy(v, p_, sizeof(T));
        p_ += sizeof(T);
        return ok_;
    }
    bool fail() {
        ok_ = false;
        p_ = end_;
        return false;
    }
    const unsigned char *p_;
    const unsigned char *end_;
    bool ok_ = true;
};

}  // namespace quobe::stream
