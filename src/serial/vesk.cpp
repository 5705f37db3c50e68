// Base64 (RFC 4648, section 4) and the vesk transform: base64, a left rotation by a third, an
// ASCII case swap and a four-entry substitution table.
//
// The transform encodes with base64_encode, swaps case while copying the text into a buffer that
// has room to rotate by copying the first third behind the end, and substitutes while widening to
// the str's code points in one walk. Recovery reads the str's code points directly, putting keys
// back and swapping case in one walk, then rotates and decodes with base64_decode. The walks take
// 16 characters at a time where SSE2 is available and fall back to a character at a time around the
// rarer cases; every step is linear.
#include "serial/vesk.h"

#include "py/text.h"

#include <Python.h>
#include <pybind11/pytypes.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quobe {

namespace {

// The substitution map of the vesk transform. It is part of the output format: texts transformed
// once are stored and recovered later, so this map must never change. Keys are runs of base64
// characters (three of one character, one of two, none inside another, no "+"), values are four
// distinct characters outside the Basic Multilingual Plane (four bytes each in UTF-8). Both
// directions walk it in ascending key order, which std::map gives.
const std::map<std::string, std::string> kVeskMap = {
    {"/", "\U0001F300"},   // cyclone
    {"0", "\U0001F342"},   // fallen leaf
    {"=", "\U0001F43E"},   // paw prints
    {"Zz", "\U0001F4A4"},  // zzz
};

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value, so that three bytes encode with two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;
constexpr PairTable make_pair_table() {
    PairTable table{};
    for (size_t v = 0; v < 4096; ++v) {
        table[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 63]};
    }
    return table;
}
constexpr PairTable kPairs = make_pair_table();

// Value of a character in a base64 text; "=" and characters outside the alphabet count as 0.
constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> table{};
    for (uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    }
    return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

// Every byte with the 0x20 bit of ASCII letters flipped; all other bytes unchanged.
constexpr std::array<uint8_t, 256> make_swap_table() {
    std::array<uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        table[static_cast<size_t>(c)] = static_cast<uint8_t>(letter ? (c ^ 0x20) : c);
    }
    return table;
}
constexpr std::array<uint8_t, 256> kSwap = make_swap_table();

// The map in the shape the walks use. The transform matches keys in the case-swapped text; the
// recovery puts keys back before its case swap, so it writes them case-swapped.
struct SubstitutionTables {
    std::array<char32_t, 256> single_value{};  // by key character: its value, or 0
    std::array<uint8_t, 3> single_key{};
    std::array<char32_t, 3> single_code{};
    uint8_t pair_head = 0;
    uint8_t pair_tail = 0;
    char32_t pair_code = 0;
    std::array<std::array<char, 4>, 4> utf8{};  // values as UTF-8, in key order
    std::array<std::string, 4> swapped_key{};   // keys, case-swapped, in key order
    std::array<char32_t, 4> code{};             // values as code points, in key order
};

char32_t decode_four_byte_utf8(const std::string &v) {
    const auto b = [&v](size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(v[i]));
    };
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

SubstitutionTables build_substitution_tables() {
    SubstitutionTables t;
    size_t slot = 0;
    size_t single = 0;
    for (const auto &[key, value] : kVeskMap) {
        // The walks are written for the map's shape: three one-character keys and one pair.
        if (slot == t.code.size() || (key.size() == 1 && single == t.single_key.size())) {
            break;
        }
        const char32_t code = decode_four_byte_utf8(value);
        if (key.size() == 1) {
            const auto k = static_cast<unsigned char>(key[0]);
            t.single_value[k] = code;
            t.single_key[single] = k;
            t.single_code[single] = code;
            ++single;
        } else {
            t.pair_head = static_cast<uint8_t>(key[0]);
            t.pair_tail = static_cast<uint8_t>(key[1]);
            t.pair_code = code;
        }
        t.code[slot] = code;
        std::memcpy(t.utf8[slot].data(), value.data(), 4);
        for (const char c : key) {
            t.swapped_key[slot].push_back(static_cast<char>(kSwap[static_cast<unsigned char>(c)]));
        }
        ++slot;
    }
    return t;
}

const SubstitutionTables kTables = build_substitution_tables();

// Longest input whose base64 form stays below 2^31 characters (lengths are 32-bit counts).
constexpr size_t kMaxTransformInput = 1610612733;
constexpr size_t kMaxRecoverInput = 2147483647;

size_t encoded_length(size_t len) { return 4 * ((len + 2) / 3); }

// Writes the 4 * ceil(len / 3) characters of the base64 form of data.
void encode_into(const unsigned char *data, size_t len, unsigned char *out) {
    const PairTable &pairs = kPairs;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t w = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        std::memcpy(out, pairs[w >> 12].data(), 2);
        std::memcpy(out + 2, pairs[w & 0xFFF].data(), 2);
        out += 4;
    }
    if (len - i == 1) {
        const uint32_t v = uint32_t{data[i]} << 4;  // 12 bits: b0 >> 2, then (b0 & 3) << 4
        std::memcpy(out, pairs[v].data(), 2);
        out[2] = '=';
        out[3] = '=';
    } else if (len - i == 2) {
        const uint32_t w = (uint32_t{data[i]} << 10) | (uint32_t{data[i + 1]} << 2);  // 18 bits
        std::memcpy(out, pairs[w >> 6].data(), 2);
        out[2] = static_cast<unsigned char>(pairs[w & 63][1]);
        out[3] = '=';
    }
}

// Decodes n characters (n a multiple of 4) and returns the decoded length: 3n/4, less one when
// the last character is "=" and one more when the one before it is.
size_t decode_into(const unsigned char *text, size_t n, unsigned char *out) {
    if (n == 0) {
        return 0;
    }
    size_t length = 3 * (n / 4);
    length -= text[n - 1] == '=' ? 1 : 0;
    length -= text[n - 2] == '=' ? 1 : 0;
    const size_t full_groups = length / 3;
    for (size_t g = 0; g < full_groups; ++g) {
        const unsigned char *p = text + 4 * g;
        const uint32_t w = (uint32_t{kDecode[p[0]]} << 18) | (uint32_t{kDecode[p[1]]} << 12) |
                           (uint32_t{kDecode[p[2]]} << 6) | kDecode[p[3]];
        out[3 * g] = static_cast<unsigned char>(w >> 16);
        out[3 * g + 1] = static_cast<unsigned char>(w >> 8);
        out[3 * g + 2] = static_cast<unsigned char>(w);
    }
    if (const size_t rest = length - 3 * full_groups; rest > 0) {
        const unsigned char *p = text + 4 * full_groups;
        const uint32_t w = (uint32_t{kDecode[p[0]]} << 18) | (uint32_t{kDecode[p[1]]} << 12) |
                           (uint32_t{kDecode[p[2]]} << 6) | kDecode[p[3]];
        out[3 * full_groups] = static_cast<unsigned char>(w >> 16);
        if (rest > 1) {
            out[3 * full_groups + 1] = static_cast<unsigned char>(w >> 8);
        }
    }
    return length;
}

// A text of `size` bytes followed by a copy of its first bytes, so that the text rotated left is
// one contiguous run starting at `data`.
struct RotatedText {
    std::unique_ptr<unsigned char[]> storage;
    const unsigned char *data = nullptr;
    size_t size = 0;

    explicit RotatedText(size_t capacity) : storage(new unsigned char[capacity + 1]) {}

    void rotate_left(size_t n, size_t k) {
        std::memcpy(storage.get() + n, storage.get(), k);
        data = storage.get() + k;
        size = n;
    }
};

// The swap of ASCII letters on 16 bytes; other bytes, including non-ASCII ones, stay.
#if defined(__SSE2__)
inline __m128i swap_case16(__m128i x) {
    const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    // lower - 'a' + 128 lies below -128 + 26 (signed) exactly for the letters.
    const __m128i shifted = _mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(128 - 'a')));
    const __m128i letter = _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + 26)));
    return _mm_xor_si128(x, _mm_and_si128(letter, _mm_set1_epi8(0x20)));
}
#endif

// Copies n bytes with the case of ASCII letters swapped.
void copy_swapping_case(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), swap_case16(x));
    }
#endif
    for (; i < n; ++i) {
        out[i] = kSwap[in[i]];
    }
}

// The transform up to its substitution: the base64 form, case-swapped and rotated left by a
// third.
RotatedText encode_swapped_rotated(std::string_view bytes) {
    if (bytes.size() > kMaxTransformInput) {
        throw std::length_error("vesk_transform: input too long");
    }
    const std::string encoded = base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()),
                                              static_cast<int32_t>(bytes.size()));
    const size_t n = encoded.size();
    RotatedText r(n + n / 3);
    copy_swapping_case(reinterpret_cast<const unsigned char *>(encoded.data()), n, r.storage.get());
    r.rotate_left(n, n / 3);
    return r;
}

// Substitution over the swapped, rotated text, one character at a time: the pair key first
// (its characters are no single keys), then the single keys. Returns the next position.
template <class Plain, class Value>
inline size_t substitute_one(const unsigned char *text, size_t n, size_t i, Plain &&plain,
                             Value &&value) {
    const auto &t = kTables;
    const unsigned char c = text[i];
    if (c == t.pair_head && i + 1 < n && text[i + 1] == t.pair_tail) {
        value(t.pair_code);
        return i + 2;
    }
    if (const char32_t v = t.single_value[c]; v != 0) {
        value(v);
        return i + 1;
    }
    plain(c);
    return i + 1;
}

struct WideWalk {
    Py_UCS4 *out;
    size_t values = 0;
    size_t pairs = 0;
};

inline size_t substitute_one_wide(const unsigned char *text, size_t n, size_t i, WideWalk &w) {
    return substitute_one(
        text, n, i, [&w](unsigned char c) { *w.out++ = c; },
        [&w](char32_t code) {
            *w.out++ = code;
            ++w.values;
            w.pairs += code == kTables.pair_code ? 1 : 0;
        });
}

// The substitution of the transform over text[0, n), writing code points to w.out.
void substitute_wide(const unsigned char *text, size_t n, WideWalk &w) {
    size_t i = 0;
#if defined(__SSE2__)
    const auto &t = kTables;
    const __m128i key0 = _mm_set1_epi8(static_cast<char>(t.single_key[0]));
    const __m128i key1 = _mm_set1_epi8(static_cast<char>(t.single_key[1]));
    const __m128i key2 = _mm_set1_epi8(static_cast<char>(t.single_key[2]));
    const __m128i head = _mm_set1_epi8(static_cast<char>(t.pair_head));
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        const auto heads = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, head)));
        // Single keys turn one character into one code point: the run before the first
        // possible pair key is widened and patched as a whole; the rest is rewritten later.
        const size_t run = heads == 0 ? 16 : static_cast<size_t>(__builtin_ctz(heads));
        const __m128i lo = _mm_unpacklo_epi8(x, zero);
        const __m128i hi = _mm_unpackhi_epi8(x, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w.out), _mm_unpacklo_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w.out + 4), _mm_unpackhi_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w.out + 8), _mm_unpacklo_epi16(hi, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w.out + 12), _mm_unpackhi_epi16(hi, zero));
        const __m128i keys =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, key0), _mm_cmpeq_epi8(x, key1)),
                         _mm_cmpeq_epi8(x, key2));
        const unsigned in_run = run == 16 ? 0xFFFFu : (1u << run) - 1;
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(keys)) & in_run; mask != 0;
             mask &= mask - 1) {
            const auto j = static_cast<size_t>(__builtin_ctz(mask));
            w.out[j] = t.single_value[text[i + j]];
            ++w.values;
        }
        w.out += run;
        i += run;
        if (run < 16) {
            i = substitute_one_wide(text, n, i, w);  // the possible pair key
        }
    }
#endif
    while (i < n) {
        i = substitute_one_wide(text, n, i, w);
    }
}

// Values back to keys (complete four-byte sequences only) and the case swap, on UTF-8 bytes.
// Returns the bytes written to out (at most len).
size_t unsubstitute_bytes(const unsigned char *in, size_t len, unsigned char *out) {
    const auto &t = kTables;
    unsigned char *o = out;
    size_t i = 0;
    while (i < len) {
#if defined(__SSE2__)
        if (i + 16 <= len) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
            const auto wide = static_cast<unsigned>(_mm_movemask_epi8(x));
            // The ASCII run before the first other byte is final; what follows it is rewritten.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), swap_case16(x));
            const size_t run = wide == 0 ? 16 : static_cast<size_t>(__builtin_ctz(wide));
            o += run;
            i += run;
            if (run == 16) {
                continue;
            }
        }
#endif
        const unsigned char c = in[i];
        if (c >= 0xF0 && i + 4 <= len) {
            size_t slot = 0;
            while (slot < t.utf8.size() && std::memcmp(in + i, t.utf8[slot].data(), 4) != 0) {
                ++slot;
            }
            if (slot < t.utf8.size()) {
                const std::string &key = t.swapped_key[slot];
                std::memcpy(o, key.data(), key.size());
                o += key.size();
                i += 4;
                continue;
            }
        }
        *o++ = kSwap[c];
        ++i;
    }
    return static_cast<size_t>(o - out);
}

// Writes the UTF-8 form of a code point outside ASCII; returns the bytes written.
inline size_t put_utf8(char32_t cp, unsigned char *o) {
    if (cp < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// One code point of the recovery: a value becomes its key, ASCII is case-swapped, anything else
// is kept as its UTF-8 bytes. Returns the bytes written, or 0 for a surrogate.
inline size_t unsubstitute_code_point(char32_t cp, unsigned char *o) {
    const auto &t = kTables;
    if (cp < 0x80) {
        *o = kSwap[cp];
        return 1;
    }
    for (size_t slot = 0; slot < t.code.size(); ++slot) {
        if (cp == t.code[slot]) {
            const std::string &key = t.swapped_key[slot];
            std::memcpy(o, key.data(), key.size());
            return key.size();
        }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
        return 0;
    }
    return put_utf8(cp, o);
}

// Values back to keys and the case swap, read straight from the code points of a four-byte-kind
// str (the form of every transform output that holds a value), so its UTF-8 form is never built.
// Returns the bytes written (at most 4 per code point).
size_t unsubstitute_wide(PyObject *text, const Py_UCS4 *in, size_t len, unsigned char *out) {
    unsigned char *o = out;
    size_t i = 0;
#if defined(__SSE2__)
    const auto &t = kTables;
    while (i + 16 <= len) {
        const auto *p = reinterpret_cast<const __m128i *>(in + i);
        // Code points are below 2^21: the saturating packs keep ASCII and turn the rest into
        // bytes with the high bit set.
        const __m128i a = _mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
        const __m128i b = _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
        const __m128i bytes = _mm_packus_epi16(a, b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), swap_case16(bytes));
        auto wide = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        bool one_to_one = true;
        for (; wide != 0; wide &= wide - 1) {
            const auto j = static_cast<size_t>(__builtin_ctz(wide));
            const char32_t cp = in[i + j];
            size_t slot = 0;
            while (slot < t.single_code.size() && t.single_code[slot] != cp) {
                ++slot;
            }
            if (slot == t.single_code.size()) {
                one_to_one = false;  // the pair value or another character: lengths change
                break;
            }
            o[j] = kSwap[t.single_key[slot]];
        }
        if (one_to_one) {
            o += 16;
            i += 16;
            continue;
        }
        for (const size_t end = i + 16; i < end; ++i) {
            const size_t written = unsubstitute_code_point(in[i], o);
            if (written == 0) {
                utf8_of(text);  // raises UnicodeEncodeError for the surrogate
            }
            o += written;
        }
    }
#endif
    for (; i < len; ++i) {
        const size_t written = unsubstitute_code_point(in[i], o);
        if (written == 0) {
            utf8_of(text);
        }
        o += written;
    }
    return static_cast<size_t>(o - out);
}

// The end of the recovery on the n bytes at the start of r's storage: the rotation back, then
// the decoding; a length that is not a multiple of 4 gives an empty result.
std::string rotate_and_decode(RotatedText &r, size_t n) {
    r.rotate_left(n, n - n / 3);
    std::optional<std::string> decoded =
        base64_decode(std::string_view(reinterpret_cast<const char *>(r.data), r.size));
    return decoded ? std::move(*decoded) : std::string();
}

// Writes the UTF-8 form of len code units to out, which has room for four bytes per unit, and
// returns the bytes written; false when a unit is a surrogate, which UTF-8 cannot encode. Runs
// of ASCII go 16 at a time.
template <class Unit>
bool put_utf8_text(const Unit *units, size_t len, unsigned char *out, size_t &written) {
    unsigned char *o = out;
    size_t i = 0;
    while (i < len) {
#if defined(__SSE2__)
        if (i + 16 <= len) {
            const auto *p = reinterpret_cast<const __m128i *>(units + i);
            __m128i bytes;
            unsigned wide;  // one bit per code unit that is not ASCII
            if constexpr (sizeof(Unit) == 1) {
                bytes = _mm_loadu_si128(p);
                wide = static_cast<unsigned>(_mm_movemask_epi8(bytes));
            } else if constexpr (sizeof(Unit) == 2) {
                const __m128i a = _mm_loadu_si128(p);
                const __m128i b = _mm_loadu_si128(p + 1);
                const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
                const __m128i zero = _mm_setzero_si128();
                const __m128i ascii =
                    _mm_packs_epi16(_mm_cmpeq_epi16(_mm_and_si128(a, high), zero),
                                    _mm_cmpeq_epi16(_mm_and_si128(b, high), zero));
                wide = ~static_cast<unsigned>(_mm_movemask_epi8(ascii)) & 0xFFFFu;
                bytes = _mm_packus_epi16(a, b);
            } else {
                // Code points are below 2^21: the saturating packs keep ASCII and turn anything
                // else into a byte with the high bit set.
                bytes = _mm_packus_epi16(
                    _mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                    _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
                wide = static_cast<unsigned>(_mm_movemask_epi8(bytes));
            }
            // The ASCII run before the first wide unit is final; what follows it is rewritten.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), bytes);
            const size_t run = wide == 0 ? 16 : static_cast<size_t>(__builtin_ctz(wide));
            o += run;
            i += run;
            if (run == 16) {
                continue;
            }
        }
#endif
        const auto cp = static_cast<char32_t>(units[i]);
        if (cp < 0x80) {
            *o++ = static_cast<unsigned char>(cp);
        } else if ((cp & 0xFFFFF800u) == 0xD800) {
            return false;
        } else {
            o += put_utf8(cp, o);
        }
        ++i;
    }
    written = static_cast<size_t>(o - out);
    return true;
}

// A new str of `length` code points of at most `max_char`, for filling in place.
PyObject *new_text(size_t length, Py_UCS4 max_char) {
    PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(length), max_char);
    if (text == nullptr) {
        throw pybind11::error_already_set();
    }
    return text;
}

}  // namespace

std::string base64_encode(const unsigned char *data, int32_t len) {
    if (len <= 0) {
        return {};
    }
    std::string out(encoded_length(static_cast<size_t>(len)), '\0');
    encode_into(data, static_cast<size_t>(len), reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(3 * (text.size() / 4), '\0');
    out.resize(decode_into(reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                           reinterpret_cast<unsigned char *>(out.data())));
    return out;
}

bool load_transform_source(PyObject *object, TransformSource &source) {
    if (PyBytes_Check(object)) {
        source.bytes = std::string_view(PyBytes_AS_STRING(object),
                                        static_cast<size_t>(PyBytes_GET_SIZE(object)));
        return true;
    }
    if (PyByteArray_Check(object)) {
        source.bytes = std::string_view(PyByteArray_AS_STRING(object),
                                        static_cast<size_t>(PyByteArray_GET_SIZE(object)));
        return true;
    }
    if (!PyUnicode_Check(object)) {
        return false;
    }
    if (PyUnicode_READY(object) != 0) {
        PyErr_Clear();
        return false;
    }
    const auto len = static_cast<size_t>(PyUnicode_GET_LENGTH(object));
    if (PyUnicode_IS_ASCII(object)) {
        source.bytes = std::string_view(static_cast<const char *>(PyUnicode_DATA(object)), len);
        return true;
    }
    source.storage.reset(new unsigned char[4 * len + 1]);
    unsigned char *out = source.storage.get();
    size_t size = 0;
    bool encodable = false;
    switch (PyUnicode_KIND(object)) {
        case PyUnicode_1BYTE_KIND:
            encodable = put_utf8_text(PyUnicode_1BYTE_DATA(object), len, out, size);
            break;
        case PyUnicode_2BYTE_KIND:
            encodable = put_utf8_text(PyUnicode_2BYTE_DATA(object), len, out, size);
            break;
        default:
            encodable = put_utf8_text(PyUnicode_4BYTE_DATA(object), len, out, size);
            break;
    }
    source.bytes = std::string_view(reinterpret_cast<const char *>(out), size);
    return encodable;
}

pybind11::str vesk_transform_text(const TransformSource &source) {
    const RotatedText r = encode_swapped_rotated(source.bytes);
    if (r.size == 0) {
        return pybind11::str("");
    }
    // Written as four-byte code points; the pair key makes the text shorter, and a text without
    // any value is made again as ASCII, the only form the interpreter accepts for it.
    PyObject *text = new_text(r.size, 0x10FFFF);
    WideWalk walk{PyUnicode_4BYTE_DATA(text)};
    substitute_wide(r.data, r.size, walk);
    if (walk.values == 0) {
        Py_DECREF(text);
        text = new_text(r.size, 127);
        std::memcpy(PyUnicode_1BYTE_DATA(text), r.data, r.size);
    } else if (walk.pairs > 0 &&
               PyUnicode_Resize(&text, static_cast<Py_ssize_t>(r.size - walk.pairs)) != 0) {
        Py_XDECREF(text);
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

std::string vesk_recover(std::string_view text) {
    if (text.size() > kMaxRecoverInput) {
        throw std::length_error("vesk_recover: input too long");
    }
    // The walk only shortens the text; the rotation copies up to two thirds behind it.
    RotatedText r(2 * text.size());
    const size_t n = unsubstitute_bytes(reinterpret_cast<const unsigned char *>(text.data()),
                                        text.size(), r.storage.get());
    return rotate_and_decode(r, n);
}

std::string vesk_recover_text(const pybind11::str &text) {
    PyObject *s = text.ptr();
    if (PyUnicode_READY(s) != 0) {
        throw pybind11::error_already_set();
    }
    if (PyUnicode_KIND(s) != PyUnicode_4BYTE_KIND) {
        // No value fits in one or two bytes per character: the UTF-8 form is walked instead.
        return vesk_recover(utf8_of(s));
    }
    const auto len = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    if (len > kMaxRecoverInput / 4) {
        throw std::length_error("vesk_recover: input too long");
    }
    // Up to four bytes per code point, and room for the rotation's copy behind them.
    RotatedText r(8 * len);
    const size_t n = unsubstitute_wide(s, PyUnicode_4BYTE_DATA(s), len, r.storage.get());
    return rotate_and_decode(r, n);
}

}  // namespace quobe
