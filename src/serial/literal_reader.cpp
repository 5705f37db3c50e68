// The native dictionary text reader. It follows ast.literal_eval's rules for the forms it accepts:
//
//  - a constant is a str, bytes, int, float or complex literal, True, False or None;
//  - parentheses around an expression vanish, as they do in the syntax tree;
//  - unary minus and plus apply to a number constant (int, float or complex, never a bool) and to
//    nothing else: "--1", "-(-1)" and "-True" are refused;
//  - a sum or difference is allowed only as "signed int or float" +/- "complex constant";
//  - tuples, lists, dicts and sets nest freely; "set()" is left to literal_eval.
//
// Arithmetic goes through the interpreter's own number protocol, and number tokens through the
// same conversions the parser uses (PyOS_string_to_double, PyLong_FromString), so the values are
// the very ones literal_eval gives: -0.0 stays -0.0, "-0" is the int 0, "1e999" is inf, "-0j" is
// complex(-0.0, -0.0).
//
// Anything else declines the whole text: white space other than a space, comments, line breaks,
// names such as inf and nan, string prefixes other than b, adjacent strings, triple quotes,
// escapes repr() never writes (octal, \N{...}, unknown ones that would warn), control
// characters, leading zeros, underscores and non-decimal number forms, operators, calls, and
// nesting beyond kMaxDepth. The parser recurses only to that bounded depth.
#include "serial/literal_reader.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace quobe {

namespace {

constexpr int kMaxDepth = 64;

// An owned reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *object) : object_(object) {}
    Ref(Ref &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject *get() const { return object_; }
    PyObject *release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject *object_ = nullptr;
};

// What the syntax tree would hold for a parsed expression, as far as literal_eval's number rules
// care: a number constant, a unary operation on one, an accepted complex sum, or anything else.
enum class Shape { kNumber, kSigned, kSum, kOther };

struct Value {
    Ref object;  // empty: the text is declined
    Shape shape = Shape::kOther;
};

Value decline() { return Value{}; }

Value made(PyObject *object, Shape shape) {
    if (object == nullptr) {
        PyErr_Clear();  // a constructor failed (memory, digit limit): literal_eval decides
    }
    return Value{Ref(object), shape};
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_name_char(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

class Parser {
public:
    explicit Parser(std::string_view text)
        : p_(reinterpret_cast<const unsigned char *>(text.data())), end_(p_ + text.size()) {}

    PyObject *parse_dict_text() {
        skip_spaces();
        if (p_ == end_ || *p_ != '{') {
            return nullptr;  // a list of pairs or anything else: literal_eval and dict() decide
        }
        Value value = expression(0);
        if (!value.object) {
            return nullptr;
        }
        skip_spaces();
        if (p_ != end_ || !PyDict_CheckExact(value.object.get())) {
            return nullptr;
        }
        return value.object.release();
    }

private:
    const unsigned char *p_;
    const unsigned char *end_;
    std::vector<Py_UCS4> code_points_;  // scratch for str literals with escapes
    std::string bytes_;                 // scratch for bytes literals and number tokens

    void skip_spaces() {
        while (p_ != end_ && *p_ == ' ') {
            ++p_;
        }
    }

    bool at(unsigned char c) const { return p_ != end_ && *p_ == c; }

    // expression: unary [("+" | "-") unary], the sum only in literal_eval's complex form.
    Value expression(int depth) {
        Value left = unary(depth);
        if (!left.object) {
            return left;
        }
        skip_spaces();
        if (!at('+') && !at('-')) {
            return left;
        }
        // The left side must be a signed number whose value is an int or a float.
        if ((left.shape != Shape::kNumber && left.shape != Shape::kSigned) ||
            PyComplex_CheckExact(left.object.get())) {
            return decline();
        }
        bool add = *p_ == '+';
        ++p_;
        Value right = unary(depth);
        if (!right.object || right.shape != Shape::kNumber ||
            !PyComplex_CheckExact(right.object.get())) {
            return decline();
        }
        PyObject *sum = add ? PyNumber_Add(left.object.get(), right.object.get())
                            : PyNumber_Subtract(left.object.get(), right.object.get());
        return made(sum, Shape::kSum);
    }

    Value unary(int depth) {
        skip_spaces();
        if (!at('-') && !at('+')) {
            return primary(depth);
        }
        bool negate = *p_ == '-';
        ++p_;
        Value operand = primary(depth + 1);
        if (!operand.object || operand.shape != Shape::kNumber) {
            return decline();
        }
        PyObject *result = negate ? PyNumber_Negative(operand.object.get())
                                  : PyNumber_Positive(operand.object.get());
        return made(result, Shape::kSigned);
    }

    Value primary(int depth) {
        if (depth > kMaxDepth) {
            return decline();
        }
        skip_spaces();
        if (p_ == end_) {
            return decline();
        }
        unsigned char c = *p_;
        if (is_digit(c) || (c == '.' && p_ + 1 != end_ && is_digit(p_[1]))) {
            return number();
        }
        switch (c) {
            case '\'':
            case '"':
                return made_or_decline(string_literal(), Shape::kOther);
            case '{':
                return braces(depth);
            case '[':
                return list(depth);
            case '(':
                return parentheses(depth);
            default:
                break;
        }
        if (is_name_char(c) && !is_digit(c)) {
            return name();
        }
        return decline();
    }

    static Value made_or_decline(PyObject *object, Shape shape) {
        return Value{Ref(object), shape};  // nullptr already means declined, no error set
    }

    // After a value inside a display: "," or the closing bracket.
    bool separator(unsigned char close, bool &closed) {
        skip_spaces();
        if (at(',')) {
            ++p_;
            skip_spaces();
            closed = at(close);
        } else if (at(close)) {
            closed = true;
        } else {
            return false;
        }
        if (closed) {
            ++p_;
        }
        return true;
    }

    Value list(int depth) {
        ++p_;  // "["
        Ref out(PyList_New(0));
        if (!out) {
            return made(nullptr, Shape::kOther);
        }
        skip_spaces();
        bool closed = at(']');
        if (closed) {
            ++p_;
        }
        while (!closed) {
            Value item = expression(depth + 1);
            if (!item.object) {
                return item;
            }
            if (PyList_Append(out.get(), item.object.get()) != 0) {
                return made(nullptr, Shape::kOther);
            }
            if (!separator(']', closed)) {
                return decline();
            }
        }
        return Value{std::move(out), Shape::kOther};
    }

    // "()", "(expression)" (the parentheses vanish, the shape stays) or a tuple.
    Value parentheses(int depth) {
        ++p_;  // "("
        skip_spaces();
        if (at(')')) {
            ++p_;
            return made(PyTuple_New(0), Shape::kOther);
        }
        Value first = expression(depth + 1);
        if (!first.object) {
            return first;
        }
        skip_spaces();
        if (at(')')) {
            ++p_;
            return first;
        }
        if (!at(',')) {
            return decline();
        }
        std::vector<Ref> items;
        items.push_back(std::move(first.object));
        bool closed = false;
        if (!separator(')', closed)) {
            return decline();
        }
        while (!closed) {
            Value item = expression(depth + 1);
            if (!item.object) {
                return item;
            }
            items.push_back(std::move(item.object));
            if (!separator(')', closed)) {
                return decline();
            }
        }
        Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
        if (!tuple) {
            return made(nullptr, Shape::kOther);
        }
        for (std::size_t k = 0; k < items.size(); ++k) {
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), items[k].release());
        }
        return Value{std::move(tuple), Shape::kOther};
    }

    // A dict or a set display. An unhashable key or element declines: literal_eval raises.
    Value braces(int depth) {
        ++p_;  // "{"
        skip_spaces();
        if (at('}')) {
            ++p_;
            return made(PyDict_New(), Shape::kOther);
        }
        Value first = expression(depth + 1);
        if (!first.object) {
            return first;
        }
        skip_spaces();
        bool is_dict = at(':');
        Ref out(is_dict ? PyDict_New() : PySet_New(nullptr));
        if (!out) {
            return made(nullptr, Shape::kOther);
        }
        Ref key = std::move(first.object);
        bool closed = false;
        while (true) {
            if (is_dict) {
                if (!at(':')) {
                    return decline();
                }
                ++p_;
                Value value = expression(depth + 1);
                if (!value.object) {
                    return value;
                }
                if (PyDict_SetItem(out.get(), key.get(), value.object.get()) != 0) {
                    return made(nullptr, Shape::kOther);
                }
            } else if (PySet_Add(out.get(), key.get()) != 0) {
                return made(nullptr, Shape::kOther);
            }
            if (!separator('}', closed)) {
                return decline();
            }
            if (closed) {
                break;
            }
            Value next = expression(depth + 1);
            if (!next.object) {
                return next;
            }
            key = std::move(next.object);
            skip_spaces();
        }
        return Value{std::move(out), Shape::kOther};
    }

    Value name() {
        const unsigned char *begin = p_;
        while (p_ != end_ && is_name_char(*p_)) {
            ++p_;
        }
        std::string_view word(reinterpret_cast<const char *>(begin),
                              static_cast<std::size_t>(p_ - begin));
        if (word == "b" && (at('\'') || at('"'))) {
            return made_or_decline(bytes_literal(), Shape::kOther);
        }
        if (at('\'') || at('"')) {
            return decline();  // another string prefix
        }
        if (word == "True") {
            Py_INCREF(Py_True);
            return Value{Ref(Py_True), Shape::kOther};
        }
        if (word == "False") {
            Py_INCREF(Py_False);
            return Value{Ref(Py_False), Shape::kOther};
        }
        if (word == "None") {
            Py_INCREF(Py_None);
            return Value{Ref(Py_None), Shape::kOther};
        }
        return decline();  // inf, nan, set, any other name (non-ASCII ones included)
    }

    // Decimal int, float and imaginary literals without underscores.
    Value number() {
        const unsigned char *begin = p_;
        while (p_ != end_ && is_digit(*p_)) {
            ++p_;
        }
        const std::size_t int_digits = static_cast<std::size_t>(p_ - begin);
        bool is_float = false;
        if (at('.')) {
            is_float = true;
            ++p_;
            while (p_ != end_ && is_digit(*p_)) {
                ++p_;
            }
        }
        if (at('e') || at('E')) {
            is_float = true;
            ++p_;
            if (at('+') || at('-')) {
                ++p_;
            }
            if (p_ == end_ || !is_digit(*p_)) {
                return decline();
            }
            while (p_ != end_ && is_digit(*p_)) {
                ++p_;
            }
        }
        const unsigned char *token_end = p_;
        bool imaginary = at('j') || at('J');
        if (imaginary) {
            ++p_;
        }
        if (p_ != end_ && (is_name_char(*p_) || *p_ == '.')) {
            return decline();  // "1_0", "0x1", "1.5.2", "1if", ...
        }
        if (!is_float && !imaginary && int_digits > 1 && *begin == '0') {
            return decline();  // "01" is a syntax error, "00" is left to the parser
        }
        const std::size_t length = static_cast<std::size_t>(token_end - begin);
        if (!is_float && !imaginary && length <= 18) {
            long long value = 0;
            for (const unsigned char *q = begin; q != token_end; ++q) {
                value = value * 10 + (*q - '0');
            }
            return made(PyLong_FromLongLong(value), Shape::kNumber);
        }
        bytes_.assign(reinterpret_cast<const char *>(begin), length);
        if (!is_float && !imaginary) {
            return made(PyLong_FromString(bytes_.c_str(), nullptr, 10), Shape::kNumber);
        }
        char *stop = nullptr;
        double value = PyOS_string_to_double(bytes_.c_str(), &stop, nullptr);
        if (value == -1.0 && PyErr_Occurred()) {
            return made(nullptr, Shape::kNumber);
        }
        if (stop != bytes_.c_str() + bytes_.size()) {
            return decline();
        }
        return made(imaginary ? PyComplex_FromDoubles(0.0, value) : PyFloat_FromDouble(value),
                    Shape::kNumber);
    }

    // Reads a UTF-8 sequence whose lead byte is at p_ (>= 0x80), strictly (no overlong forms, no
    // surrogates, nothing beyond U+10FFFF). Returns false on invalid bytes.
    bool utf8_code_point(Py_UCS4 &out) {
        unsigned char lead = *p_;
        int extra;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            out = static_cast<Py_UCS4>(lead & 0x1Fu);
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            out = static_cast<Py_UCS4>(lead & 0x0Fu);
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            out = static_cast<Py_UCS4>(lead & 0x07u);
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        } else {
            return false;
        }
        if (end_ - p_ <= extra) {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            unsigned char c = p_[k];
            if (k == 1 ? (c < low || c > high) : (c & 0xC0) != 0x80) {
                return false;
            }
            out = (out << 6) | static_cast<Py_UCS4>(c & 0x3Fu);
        }
        p_ += extra + 1;
        return true;
    }

    // `count` hex digits at p_ (after the escape letter); false if there are fewer.
    bool hex_digits(int count, uint32_t &out) {
        if (end_ - p_ < count) {
            return false;
        }
        out = 0;
        for (int k = 0; k < count; ++k) {
            int digit = hex_value(p_[k]);
            if (digit < 0) {
                return false;
            }
            out = out * 16 + static_cast<uint32_t>(digit);
        }
        p_ += count;
        return true;
    }

    // The character a one-letter escape stands for (in str and bytes alike), or -1.
    static int simple_escape(unsigned char c) {
        switch (c) {
            case '\\':
                return '\\';
            case '\'':
                return '\'';
            case '"':
                return '"';
            case 'a':
                return '\a';
            case 'b':
                return '\b';
            case 'f':
                return '\f';
            case 'n':
                return '\n';
            case 'r':
                return '\r';
            case 't':
                return '\t';
            case 'v':
                return '\v';
            default:
                return -1;
        }
    }

    // Finds the closing quote of a single-quoted literal starting at p_ (the opening quote).
    // Returns the body's end, or nullptr for a triple quote, a line break, a control character or
    // a missing closing quote. Reports whether the body holds escapes or non-ASCII bytes.
    const unsigned char *scan_quoted(bool &escapes, bool &non_ascii) {
        const unsigned char quote = *p_;
        if (end_ - p_ >= 3 && p_[1] == quote && p_[2] == quote) {
            return nullptr;
        }
        escapes = false;
        non_ascii = false;
        for (const unsigned char *q = p_ + 1; q != end_; ++q) {
            unsigned char c = *q;
            if (c == quote) {
                return q;
            }
            if (c == '\\') {
                escapes = true;
                if (++q == end_) {
                    return nullptr;
                }
                c = *q;
            }
            if (c < 0x20 || c == 0x7F) {
                return nullptr;
            }
            if (c >= 0x80) {
                non_ascii = true;
            }
        }
        return nullptr;
    }

    PyObject *string_literal() {
        bool escapes = false;
        bool non_ascii = false;
        const unsigned char *close = scan_quoted(escapes, non_ascii);
        if (close == nullptr) {
            return nullptr;
        }
        const unsigned char *body = p_ + 1;
        const auto size = static_cast<Py_ssize_t>(close - body);
        if (!escapes) {
            p_ = close + 1;
            PyObject *text;
            if (!non_ascii) {
                text = PyUnicode_New(size, 127);
                if (text != nullptr) {
                    std::memcpy(PyUnicode_DATA(text), body, static_cast<std::size_t>(size));
                }
            } else {
                text = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(body), size, "strict");
            }
            if (text == nullptr) {
                PyErr_Clear();
            }
            return text;
        }
        code_points_.clear();
        p_ = body;
        while (p_ != close) {
            unsigned char c = *p_;
            if (c >= 0x80) {
                Py_UCS4 point;
                if (!utf8_code_point(point)) {
                    return nullptr;
                }
                code_points_.push_back(point);
                continue;
            }
            ++p_;
            if (c != '\\') {
                code_points_.push_back(c);
                continue;
            }
            unsigned char e = *p_++;
            int simple = simple_escape(e);
            if (simple >= 0) {
                code_points_.push_back(static_cast<Py_UCS4>(simple));
                continue;
            }
            uint32_t point = 0;
            int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
            if (digits == 0 || !hex_digits(digits, point) || point > 0x10FFFF) {
                return nullptr;  // octal, \N{...}, an invalid or unknown escape
            }
            code_points_.push_back(point);
        }
        p_ = close + 1;
        PyObject *text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, code_points_.data(),
                                                   static_cast<Py_ssize_t>(code_points_.size()));
        if (text == nullptr) {
            PyErr_Clear();
        }
        return text;
    }

    PyObject *bytes_literal() {
        bool escapes = false;
        bool non_ascii = false;
        const unsigned char *close = scan_quoted(escapes, non_ascii);
        if (close == nullptr || non_ascii) {
            return nullptr;  // bytes literals hold ASCII characters only
        }
        const unsigned char *body = p_ + 1;
        bytes_.clear();
        p_ = body;
        while (p_ != close) {
            unsigned char c = *p_++;
            if (c != '\\') {
                bytes_.push_back(static_cast<char>(c));
                continue;
            }
            unsigned char e = *p_++;
            int simple = simple_escape(e);
            if (simple >= 0) {
                bytes_.push_back(static_cast<char>(simple));
                continue;
            }
            uint32_t value = 0;
            if (e != 'x' || !hex_digits(2, value)) {
                return nullptr;
            }
            bytes_.push_back(static_cast<char>(value));
        }
        p_ = close + 1;
        PyObject *out =
            PyBytes_FromStringAndSize(bytes_.data(), static_cast<Py_ssize_t>(bytes_.size()));
        if (out == nullptr) {
            PyErr_Clear();
        }
        return out;
    }
};

}  // namespace

PyObject *read_dict_literal(std::string_view text) {
    Parser parser(text);
    PyObject *result = parser.parse_dict_text();
    if (result == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
    }
    return result;
}

}  // namespace quobe
