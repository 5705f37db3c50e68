// Base64 (RFC 4648, section 4) and the vesk transform: base64, a left rotation by a third, an
// ASCII case swap and a four-entry substitution table. The rotation, the case swap and the
// substitutions are done together in one walk over the bytes, through tables derived at load
// from the substitution map; every step is linear in the input.
#include "serial/vesk.h"

#include <Python.h>
#include <pybind11/pytypes.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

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

constexpr uint8_t kPlain = 0xFF;     // the byte stays (after the case swap)
constexpr uint8_t kPairHead = 0xFE;  // the byte may start the two-character key

// Lookup tables derived from kVeskMap, indexed by the byte before the case swap, so that the
// walk over the rotated base64 text swaps and substitutes in one step.
struct SubstitutionTables {
    std::array<uint8_t, 256> action{};  // slot of a one-character key, kPairHead or kPlain
    uint8_t pair_tail = 0;              // second character of the two-character key (swapped)
    uint8_t pair_slot = 0;
    std::array<char32_t, 4> code_point{};       // the value of each slot
    std::array<std::array<char, 4>, 4> utf8{};  // the same value as UTF-8 bytes
    std::array<std::string, 4> swapped_key{};   // each key with its letters case-swapped
};

char32_t decode_four_byte_utf8(const std::string &v) {
    const auto b = [&v](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(v[i])); };
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

SubstitutionTables build_substitution_tables() {
    SubstitutionTables tables;
    tables.action.fill(kPlain);
    uint8_t slot = 0;
    for (const auto &[key, value] : kVeskMap) {
        // The key is matched in the swapped text, so the byte before the swap is swap(key[0]).
        const uint8_t head = kSwap[static_cast<unsigned char>(key[0])];
        if (key.size() == 1) {
            tables.action[head] = slot;
        } else {
            tables.action[head] = kPairHead;
            tables.pair_tail = static_cast<uint8_t>(key[1]);
            tables.pair_slot = slot;
        }
        tables.code_point[slot] = decode_four_byte_utf8(value);
        std::memcpy(tables.utf8[slot].data(), value.data(), 4);
        for (const char c : key) {
            tables.swapped_key[slot].push_back(static_cast<char>(kSwap[static_cast<unsigned char>(c)]));
        }
        ++slot;
    }
    return tables;
}

const SubstitutionTables kTables = build_substitution_tables();

// Longest input whose base64 form stays below 2^31 characters (lengths are 32-bit counts).
constexpr size_t kMaxTransformInput = 1610612733;
constexpr size_t kMaxRecoverInput = 2147483647;

size_t encoded_length(size_t len) { return 4 * ((len + 2) / 3); }

// Writes the 4 * ceil(len / 3) characters of the base64 form of data to out.
void encode_into(const unsigned char *data, size_t len, unsigned char *out) {
    const auto *alphabet = reinterpret_cast<const unsigned char *>(kBase64Alphabet);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t w = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out[0] = alphabet[w >> 18];
        out[1] = alphabet[(w >> 12) & 63];
        out[2] = alphabet[(w >> 6) & 63];
        out[3] = alphabet[w & 63];
        out += 4;
    }
    if (len - i == 1) {
        const unsigned b0 = data[i];
        out[0] = alphabet[b0 >> 2];
        out[1] = alphabet[(b0 & 3) << 4];
        out[2] = '=';
        out[3] = '=';
    } else if (len - i == 2) {
        const unsigned b0 = data[i];
        const unsigned b1 = data[i + 1];
        out[0] = alphabet[b0 >> 2];
        out[1] = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[2] = alphabet[(b1 & 15) << 2];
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

// A buffer of n + k bytes holding a text of n bytes followed by a copy of its first k bytes, so
// that the text rotated left by k is the contiguous run [k, k + n).
struct RotatedText {
    std::unique_ptr<unsigned char[]> storage;
    const unsigned char *data = nullptr;
    size_t size = 0;
};

void rotate_in_place(RotatedText &r, size_t n, size_t k) {
    std::memcpy(r.storage.get() + n, r.storage.get(), k);
    r.data = r.storage.get() + k;
    r.size = n;
}

// Base64 of the input, rotated left by a third of its length (steps 1 and 2 of the transform).
RotatedText encode_rotated(std::string_view bytes) {
    if (bytes.size() > kMaxTransformInput) {
        throw std::length_error("vesk_transform: input too long");
    }
    const size_t n = encoded_length(bytes.size());
    const size_t k = n / 3;
    RotatedText r;
    r.storage.reset(new unsigned char[n + k + 1]);
    encode_into(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), r.storage.get());
    rotate_in_place(r, n, k);
    return r;
}

// Swaps the case of text[0, n) and replaces the keys by their values, calling plain(byte) for a
// byte that stays and value(slot) for a replaced key. Returns the number of pair-key matches.
template <class Plain, class Value>
size_t walk_swap_and_substitute(const unsigned char *text, size_t n, Plain &&plain, Value &&value) {
    const auto &t = kTables;
    size_t pairs = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = text[i];
        const uint8_t action = t.action[c];
        if (action == kPlain) {
            plain(kSwap[c]);
        } else if (action != kPairHead) {
            value(action);
        } else if (i + 1 < n && kSwap[text[i + 1]] == t.pair_tail) {
            value(t.pair_slot);
            ++pairs;
            ++i;
        } else {
            plain(kSwap[c]);
        }
    }
    return pairs;
}

// A new str of `length` code points of at most `max_char`, for filling in place.
PyObject *new_text(size_t length, Py_UCS4 max_char) {
    PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(length), max_char);
    if (text == nullptr) {
        throw pybind11::error_already_set();
    }
    return text;
}

// Shortens a str created by new_text and not yet shared.
void shrink_text(PyObject *&text, size_t length) {
    if (PyUnicode_Resize(&text, static_cast<Py_ssize_t>(length)) != 0) {
        throw pybind11::error_already_set();
    }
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

std::string vesk_transform(std::string_view bytes) {
    const RotatedText r = encode_rotated(bytes);
    std::string out;
    out.reserve(r.size + r.size / 8);
    walk_swap_and_substitute(
        r.data, r.size, [&out](unsigned char c) { out.push_back(static_cast<char>(c)); },
        [&out](uint8_t slot) { out.append(kTables.utf8[slot].data(), 4); });
    return out;
}

pybind11::str vesk_transform_text(std::string_view bytes) {
    const RotatedText r = encode_rotated(bytes);
    if (r.size == 0) {
        return pybind11::str("");
    }
    // Written as four-byte code points first; the pair key makes the text shorter, and a text
    // without any value is rebuilt as ASCII, the form the interpreter requires for it.
    PyObject *text = new_text(r.size, 0x10FFFF);
    Py_UCS4 *out = PyUnicode_4BYTE_DATA(text);
    size_t values = 0;
    const size_t pairs = walk_swap_and_substitute(
        r.data, r.size, [&out](unsigned char c) { *out++ = c; },
        [&out, &values](uint8_t slot) {
            *out++ = kTables.code_point[slot];
            ++values;
        });
    if (values == 0) {
        Py_DECREF(text);
        text = new_text(r.size, 127);
        Py_UCS1 *ascii = PyUnicode_1BYTE_DATA(text);
        for (size_t i = 0; i < r.size; ++i) {
            ascii[i] = kSwap[r.data[i]];
        }
    } else if (pairs > 0) {
        try {
            shrink_text(text, r.size - pairs);
        } catch (...) {
            Py_XDECREF(text);
            throw;
        }
    }
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

std::string vesk_recover(std::string_view text) {
    if (text.size() > kMaxRecoverInput) {
        throw std::length_error("vesk_recover: input too long");
    }
    // Values back to keys and the case swap, in one walk; the text only gets shorter.
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    const size_t len = text.size();
    RotatedText r;
    r.storage.reset(new unsigned char[2 * len + 1]);
    unsigned char *out = r.storage.get();
    const auto &t = kTables;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = in[i];
        if (c >= 0xF0 && i + 4 <= len) {
            bool replaced = false;
            for (size_t slot = 0; slot < t.utf8.size(); ++slot) {
                if (std::memcmp(in + i, t.utf8[slot].data(), 4) == 0) {
                    const std::string &key = t.swapped_key[slot];
                    std::memcpy(out, key.data(), key.size());
                    out += key.size();
                    i += 3;
                    replaced = true;
                    break;
                }
            }
            if (replaced) {
                continue;
            }
        }
        *out++ = kSwap[c];
    }
    const size_t n = static_cast<size_t>(out - r.storage.get());
    if (n % 4 != 0) {
        return {};
    }
    rotate_in_place(r, n, n - n / 3);
    std::string decoded(3 * (n / 4), '\0');
    decoded.resize(decode_into(r.data, r.size, reinterpret_cast<unsigned char *>(decoded.data())));
    return decoded;
}

}  // namespace quobe
