// The identifier pool: 102,400 bodies of 16 characters in one contiguous block, allocated at load
// and refilled in place, so that a steady-state call only copies one entry behind the date prefix
// and advances the cursor. All randomness is spent in the fills.
#include "stats/uuid_pool.h"

#include <pthread.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace quobe {

namespace {

constexpr int32_t kPoolEntries = 102400;
constexpr size_t kBodyLength = 16;
// Filling stops serving at this index: each fill hands out entries 0 to 102,398.
constexpr int32_t kLastServed = kPoolEntries - 1;
constexpr char kBodyAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kBodyAlphabetSize = sizeof(kBodyAlphabet) - 1;
static_assert(kBodyAlphabetSize == 62);

// Month number then day of the month of the local date at load, without leading zeros.
std::string make_date_prefix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d%d", local.tm_mon + 1, local.tm_mday);
    return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

const std::string g_date_prefix = make_date_prefix();
std::vector<char> g_pool(static_cast<size_t>(kPoolEntries) * kBodyLength, '0');
int32_t g_cursor = 0;

// Set in a child process made by fork: the pool and the generator's state are copies of the
// parent's, so the child must not serve them.
bool g_forked = false;

// Runs in the child right after fork (also a fork made outside the interpreter): only plain
// stores, as befits that moment. The next call refills the pool from a fresh seed.
void forget_pool_in_child() {
    g_cursor = 0;
    g_forked = true;
}

[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, &forget_pool_in_child);

std::random_device &random_source() {
    static std::random_device device("/dev/urandom");
    return device;
}

// The minimal-standard generator (std::minstd_rand: x' = 48271 x mod 2^31 - 1), seeded from the
// system random device on the first fill, and again on the first fill after a fork. A failing
// device throws out of the static initialiser (or out of the reseed), which leaves it undone, so
// the next call tries again.
std::minstd_rand &body_generator() {
    static std::minstd_rand generator(random_source()());
    if (g_forked) {
        generator.seed(random_source()());
        g_forked = false;
    }
    return generator;
}

constexpr uint64_t kMultiplier = std::minstd_rand::multiplier;
constexpr uint64_t kModulus = std::minstd_rand::modulus;
static_assert(kMultiplier == 48271 && kModulus == 2147483647);

// x -> multiplier * x mod 2^31 - 1, reduced with 2^31 = 1 (mod 2^31 - 1). For x in 1 .. 2^31 - 2
// and a multiplier below 2^31 the folded sum stays below twice the modulus and is never a multiple
// of it (the modulus is prime), so one subtraction completes the reduction.
template <uint64_t Multiplier>
inline uint64_t step(uint64_t x) {
    static_assert(Multiplier < kModulus);
    const uint64_t product = Multiplier * x;
    const uint64_t folded = (product & kModulus) + (product >> 31);
    return folded >= kModulus ? folded - kModulus : folded;
}

constexpr uint64_t power_mod(uint64_t base, unsigned exponent) {
    uint64_t result = 1;
    for (unsigned i = 0; i < exponent; ++i) {
        result = result * base % kModulus;
    }
    return result;
}

// The fill runs four interleaved lanes of the same sequence, each jumping four steps at a time,
// so that the multiplications do not wait on each other; the characters come out in sequence order.
constexpr size_t kLanes = 4;
constexpr uint64_t kLaneJump = power_mod(kMultiplier, kLanes);
static_assert(static_cast<size_t>(kPoolEntries) * kBodyLength % kLanes == 0);

// The generator's outputs 1 .. 2^31 - 2 fall into 62 runs of exactly 34,636,833 values (62 divides
// 2^31 - 2), so dividing by the run length is an unbiased draw over the alphabet, with no
// rejection ever needed.
constexpr uint64_t kRunLength = (kModulus - 1) / kBodyAlphabetSize;
static_assert(kRunLength * kBodyAlphabetSize == kModulus - 1);

inline char body_char(uint64_t state) { return kBodyAlphabet[(state - 1) / kRunLength]; }

// Draws every character of the pool, in the generator's sequence. The first output comes from
// the generator itself; the rest follow its recurrence inline, and the last state is handed back
// with seed(), which keeps a state in 1 .. 2^31 - 2 as it is, so the next fill continues the same
// sequence.
void fill_pool() {
    std::minstd_rand &generator = body_generator();
    uint64_t lane[kLanes];
    lane[0] = generator();
    for (size_t j = 1; j < kLanes; ++j) {
        lane[j] = step<kMultiplier>(lane[j - 1]);
    }
    char *out = g_pool.data();
    const size_t count = g_pool.size();
    for (size_t i = 0;;) {
        for (size_t j = 0; j < kLanes; ++j) {
            out[i + j] = body_char(lane[j]);
        }
        i += kLanes;
        if (i == count) {
            break;
        }
        for (size_t j = 0; j < kLanes; ++j) {
            lane[j] = step<kLaneJump>(lane[j]);
        }
    }
    generator.seed(static_cast<std::minstd_rand::result_type>(lane[kLanes - 1]));
}

std::string identifier_at(int32_t entry) {
    char text[32];
    const size_t prefix = g_date_prefix.size();
    std::memcpy(text, g_date_prefix.data(), prefix);
    std::memcpy(text + prefix, g_pool.data() + static_cast<size_t>(entry) * kBodyLength,
                kBodyLength);
    return std::string(text, prefix + kBodyLength);
}

}  // namespace

std::string uuid() {
    const int32_t c = g_cursor;
    if (c != 0 && c != kLastServed) {
        g_cursor = c + 1;
        return identifier_at(c);
    }
    g_cursor = 0;
    fill_pool();
    g_cursor = 1;
    return identifier_at(0);
}

}  // namespace quobe
