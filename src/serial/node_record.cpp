// The node record "n1*[name,start,end,nid$extra children]". The writer assembles the whole
// record in one native buffer with an explicit stack, so depth never reaches the native stack,
// and makes a str of it once. The reader walks the UTF-8 bytes of the record in place, once.
#include "serial/records.h"

#include "core/py_bridge.h"
#include "serial/float_text.h"
#include "serial/pickle.h"
#include "serial/record_text.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace quobe {

namespace {

constexpr std::size_t kExcerptBytes = 60;

// Paths shorter than this are not checked for cycles: a cycle makes the path grow without end,
// so it is caught once the repeated nodes reach this depth, while ordinary trees pay nothing.
constexpr std::size_t kCycleCheckDepth = 64;
// Names listed in full in a cycle message before it is shortened.
constexpr std::size_t kCycleNamesShown = 12;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[noreturn]] void throw_bad_number(const char *record, const char *field, std::string_view text,
                                   bool out_of_range) {
    std::string message = std::string(record) + ": " + field +
                          (out_of_range ? " is out of range: " : " is not a number: ") +
                          quote_excerpt(text);
    if (out_of_range) {
        throw std::out_of_range(message);
    }
    throw std::invalid_argument(message);
}

// A node name as the interpreter would show it, for error messages only (bytes that are not
// UTF-8 appear as escapes).
std::string name_for_message(const std::string &name) {
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        name.data(), static_cast<Py_ssize_t>(name.size()), "backslashreplace"));
    py::object shown;
    if (text) {
        shown = py::reinterpret_steal<py::object>(PyObject_Repr(text.ptr()));
    }
    if (!shown) {
        PyErr_Clear();
        return "'?'";
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(shown.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return "'?'";
    }
    return std::string(data, static_cast<std::size_t>(size));
}

[[noreturn]] void throw_cycle(const std::vector<const Node *> &path, const Node *repeated) {
    // The nearest earlier occurrence of the repeated node closes the cycle. Both occurrences lie
    // at or beyond the checked depth, so the nodes between them are distinct.
    std::size_t from = path.size();
    while (from > 0 && path[from - 1] != repeated) {
        --from;
    }
    from = from == 0 ? 0 : from - 1;
    std::vector<const Node *> cycle(path.begin() + static_cast<std::ptrdiff_t>(from), path.end());
    // Name it from the node through which the path first entered it.
    std::unordered_set<const Node *> members(cycle.begin(), cycle.end());
    const Node *entry = repeated;
    for (const Node *node : path) {
        if (members.count(node) != 0) {
            entry = node;
            break;
        }
    }
    std::size_t shift = 0;
    while (shift < cycle.size() && cycle[shift] != entry) {
        ++shift;
    }
    std::rotate(cycle.begin(), cycle.begin() + static_cast<std::ptrdiff_t>(shift % cycle.size()),
                cycle.end());
    cycle.push_back(cycle.front());
    std::string message = "the node graph contains a cycle of " +
                          std::to_string(cycle.size() - 1) + " node" +
                          (cycle.size() == 2 ? "" : "s") + ": ";
    for (std::size_t k = 0; k < cycle.size(); ++k) {
        if (cycle.size() > kCycleNamesShown && k == kCycleNamesShown / 2) {
            message += "... -> ";
            k = cycle.size() - kCycleNamesShown / 2;
        }
        message += name_for_message(cycle[k]->name);
        if (k + 1 < cycle.size()) {
            message += " -> ";
        }
    }
    throw std::invalid_argument(message);
}

bool has_items(const py::dict &extra) { return extra && PyDict_Size(extra.ptr()) != 0; }

void append_node_head(std::string &out, const Node &node) {
    // The fixed-size part after the name goes through one small buffer and one append.
    char tail[3 * kFloatTextMax + 8];
    char *p = tail;
    *p++ = ',';
    p = write_float_text(p, node.start);
    *p++ = ',';
    p = write_float_text(p, node.end);
    *p++ = ',';
    p = std::to_chars(p, p + 10, node.nid).ptr;
    *p++ = '$';
    bool with_extra = has_items(node.extra);
    if (!with_extra) {
        *p++ = '0';
        *p++ = '#';
    }
    out += '[';
    out += node.name;
    out.append(tail, p);
    if (with_extra) {
        append_extra_section(out, node.extra);
    }
}

// Writes the node text of `top` and its subtree, depth first, a node before its children. A node
// shared by several parents is written once per path. A missing child is skipped.
void append_node_text(std::string &out, const NodePtr &top) {
    struct Step {
        NodePtr node;
        bool close;
    };
    std::vector<Step> work;
    std::vector<const Node *> path;
    std::unordered_set<const Node *> deep_path;  // path entries at kCycleCheckDepth and beyond
    work.push_back({top, false});
    // A signal handler may change or drop nodes between two steps: the work list holds every node
    // it will still visit and, through the close steps, every node on the path.
    SignalCheck signals;
    while (!work.empty()) {
        Step step = std::move(work.back());
        work.pop_back();
        if (step.close) {
            out += ']';
            if (path.size() > kCycleCheckDepth) {
                deep_path.erase(path.back());
            }
            path.pop_back();
            continue;
        }
        signals.tick();
        const Node *node = step.node.get();
        if (path.size() >= kCycleCheckDepth && !deep_path.insert(node).second) {
            throw_cycle(path, node);
        }
        path.push_back(node);
        // The extra's str() may run interpreter code; the step keeps the node alive meanwhile,
        // and its children are read only afterwards.
        append_node_head(out, *node);
        work.push_back({std::move(step.node), true});
        const auto &kids = node->nodes;
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
            if (*it) {
                work.push_back({*it, false});
            }
        }
    }
}

// The first four comma-separated fields of a node head; further fields are ignored.
struct HeadFields {
    std::string_view field[4];
};

bool cut_head(std::string_view pending, HeadFields &head) {
    if (pending.empty()) {
        return false;
    }
    std::size_t begin = 0;
    for (int k = 0; k < 4; ++k) {
        if (begin > pending.size()) {
            return false;  // fewer than four fields
        }
        std::size_t comma = pending.find(',', begin);
        std::size_t stop = comma == std::string_view::npos ? pending.size() : comma;
        head.field[k] = pending.substr(begin, stop - begin);
        begin = comma == std::string_view::npos ? pending.size() + 1 : comma + 1;
    }
    return true;
}

constexpr const char *kNodeRecord = "node record";

// Reads (Build) or only checks (!Build) a node record; both follow the same steps, so the check
// refuses exactly the shapes that reading refuses.
template <bool Build>
NodePtr walk_node_record(std::string_view s, DictTextReader *dicts) {
    std::size_t star = s.find('*');
    if (star == std::string_view::npos) {
        throw std::invalid_argument(std::string(s));
    }
    std::string_view version_text = star >= 1 ? s.substr(1, star - 1) : std::string_view();
    int32_t version = read_int32(version_text, kNodeRecord, "version");
    if (version != 1) {
        throw std::invalid_argument("node record: unsupported version " +
                                    std::to_string(version) + " (only version 1 is known)");
    }
    std::string_view body = s.substr(star + 1);
    const std::size_t n = body.size();

    NodePtr scratch;
    std::vector<Node *> stack;  // Build: the open nodes, scratch root at the bottom
    std::size_t open = 1;       // !Build: the height of that stack
    bool has_node = false;
    if constexpr (Build) {
        scratch = create_virtual_node_();
        stack.push_back(scratch.get());
    }
    std::string pending;
    DictTextReader own_dicts;
    if (dicts == nullptr) {
        dicts = &own_dicts;
    }
    // The nodes being built are reachable from nothing but this call, so a signal handler that
    // runs meanwhile cannot change them; an exception it raises drops them all.
    SignalCheck signals;

    std::size_t i = 0;
    while (i < n) {
        char c = body[i];
        if (c == '[') {
            signals.tick();
            if constexpr (Build) {
                NodePtr node = create_tmp_node();
                Node *raw = node.get();
                stack.back()->nodes.push_back(std::move(node));
                stack.push_back(raw);
            } else {
                if (open == 1) {
                    has_node = true;
                }
                ++open;
            }
            ++i;
        } else if (c == ']') {
            if constexpr (Build) {
                if (stack.size() >= 2) {
                    stack.pop_back();
                }
            } else {
                if (open >= 2) {
                    --open;
                }
            }
            ++i;
        } else if (c == '$') {
            HeadFields head;
            if (!cut_head(pending, head)) {
                throw std::invalid_argument(
                    "node record: a node needs name,start,end,nid before '$' at byte " +
                    std::to_string(star + 1 + i) + ", found " + quote_excerpt(pending));
            }
            std::size_t hash = body.find('#', i + 1);
            if (hash == std::string_view::npos) {
                throw std::invalid_argument("node record: the '$' at byte " +
                                            std::to_string(star + 1 + i) +
                                            " has no '#' after it");
            }
            int32_t length = read_int32(body.substr(i + 1, hash - i - 1), kNodeRecord,
                                        "extra length");
            std::size_t dict_begin = hash + 1;
            if (length < 0) {
                throw std::invalid_argument("node record: negative extra length " +
                                            std::to_string(length) + " at byte " +
                                            std::to_string(star + 1 + i + 1));
            }
            auto dict_len = static_cast<std::size_t>(length);
            if (dict_len > n - dict_begin) {
                throw std::invalid_argument("node record: extra length " +
                                            std::to_string(length) + " at byte " +
                                            std::to_string(star + 1 + i + 1) +
                                            " runs past the end of the record");
            }
            if constexpr (Build) {
                Node &node = *stack.back();
                node.set_name(std::string(head.field[0]));
                node.start = read_double(head.field[1], kNodeRecord, "start");
                node.end = read_double(head.field[2], kNodeRecord, "end");
                node.nid = static_cast<uint32_t>(read_int32(head.field[3], kNodeRecord, "nid"));
                if (dict_len > 0) {
                    node.extra = dicts->read(body.substr(dict_begin, dict_len));
                }
            }
            pending.clear();
            i = dict_begin + dict_len;
        } else {
            std::size_t j = i + 1;
            while (j < n && body[j] != '[' && body[j] != ']' && body[j] != '$') {
                ++j;
            }
            pending.append(body.data() + i, j - i);
            i = j;
        }
    }
    if constexpr (Build) {
        has_node = !scratch->nodes.empty();
    }
    if (!has_node) {
        throw std::invalid_argument("node record: no node after '*' in " + quote_excerpt(s));
    }
    if constexpr (Build) {
        return scratch->nodes.front();
    } else {
        return nullptr;
    }
}

}  // namespace

py::str record_to_str(const std::string &bytes) {
    PyObject *text =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

std::string_view record_bytes(const py::str &text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

std::string quote_excerpt(std::string_view text) {
    if (text.size() <= kExcerptBytes) {
        return "'" + std::string(text) + "'";
    }
    std::size_t cut = kExcerptBytes;
    // Step back over UTF-8 continuation bytes so that the excerpt stays valid text.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "'" + std::string(text.substr(0, cut)) + "...'";
}

int32_t read_int32(std::string_view text, const char *record, const char *field) {
    std::size_t k = 0;
    while (k < text.size() && is_space(text[k])) {
        ++k;
    }
    bool negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
        negative = text[k] == '-';
        ++k;
    }
    std::size_t first_digit = k;
    int64_t magnitude = 0;
    bool too_big = false;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
        if (!too_big) {
            magnitude = magnitude * 10 + (text[k] - '0');
            too_big = magnitude > int64_t{1} << 32;
        }
    }
    if (k == first_digit) {
        throw_bad_number(record, field, text, false);
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (too_big || value < INT32_MIN || value > INT32_MAX) {
        throw_bad_number(record, field, text, true);
    }
    return static_cast<int32_t>(value);
}

double read_double(std::string_view text, const char *record, const char *field) {
    // Fast path: the whole field is a plain decimal number, inf or nan.
    double value = 0.0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
        return value;
    }
    // Everything else (white space, "+", hexadecimal, trailing text, range) as strtod sees it.
    std::string copy(text);
    char *stop = nullptr;
    errno = 0;
    value = std::strtod(copy.c_str(), &stop);
    if (stop == copy.c_str()) {
        throw_bad_number(record, field, text, false);
    }
    if (errno == ERANGE && (value == 0.0 || value == HUGE_VAL || value == -HUGE_VAL)) {
        throw_bad_number(record, field, text, true);
    }
    return value;
}

NodePtr read_node_record(std::string_view record, DictTextReader *dicts) {
    return walk_node_record<true>(record, dicts);
}

void check_node_record(std::string_view record) { walk_node_record<false>(record, nullptr); }

void append_node_record(std::string &out, const NodePtr &node) {
    out += "n1*";
    if (node) {
        append_node_text(out, node);
    }
}

py::str serialize_node_(const NodePtr &node) {
    std::string out;
    append_node_record(out, node);
    return record_to_str(out);
}

NodePtr deserialize_node_(const py::str &record) { return read_node_record(record_bytes(record)); }

}  // namespace quobe
