// The tree record "t1^tid,tag,mode,count,depth,monotonic,zin_threshold,extra%node record".
// The reader cuts the header and checks every structural piece before it assigns any field, so
// a malformed record leaves a tree as it was; only a number that fails to convert stops the
// assignment part-way, after the fields that precede it.
#include "serial/records.h"

#include "py/signals.h"
#include "py/text.h"
#include "serial/float_text.h"
#include "serial/pickle.h"
#include "serial/record_text.h"
#include "serial/split.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace quobe {

namespace {

constexpr const char *kTreeRecord = "tree record";

template <typename Int>
void append_integer(std::string &out, Int value) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, res.ptr);
}

// The texts of a tree record, cut and checked; views into the record's bytes.
struct TreeRecordParts {
    std::string_view tid;
    std::string_view tag;
    std::string_view mode;
    std::string_view count;
    std::string_view depth;
    std::string_view monotonic;
    std::string_view zin_threshold;
    std::string_view extra_text;
    std::string_view node_text;
};

TreeRecordParts cut_tree_record(std::string_view s) {
    if (s.front() != 't') {
        throw std::invalid_argument(std::string(s));
    }
    auto pieces = split(s, ",", 7);
    if (pieces.size() < 8) {
        throw std::invalid_argument(
            "tree record: the header needs eight comma-separated pieces, found " +
            std::to_string(pieces.size()) + " in " + quote_excerpt(s));
    }
    auto prefix = split(pieces[0], "^");
    if (prefix.size() < 2) {
        throw std::invalid_argument("tree record: no '^' after the prefix in " +
                                    quote_excerpt(pieces[0]));
    }
    int32_t version = read_int32(prefix[0].substr(1), kTreeRecord, "version");
    if (version != 1) {
        throw std::invalid_argument("tree record: unsupported version " + std::to_string(version) +
                                    " (only version 1 is known)");
    }
    auto extra = split(pieces[7], "#", 1);
    if (extra.size() < 2) {
        throw std::invalid_argument("tree record: the extra section has no '#': " +
                                    quote_excerpt(pieces[7]));
    }
    int32_t length = read_int32(extra[0], kTreeRecord, "extra length");
    if (length < 0) {
        throw std::invalid_argument("tree record: negative extra length " + std::to_string(length));
    }
    std::string_view remainder = extra[1];
    auto dict_len = static_cast<std::size_t>(length);
    if (dict_len >= remainder.size()) {
        throw std::out_of_range("tree record: extra length " + std::to_string(length) +
                                " runs past the end of the record");
    }
    if (remainder[dict_len] != '%') {
        throw std::invalid_argument(
            "tree record: expected '%' after the extra dictionary text, found " +
            quote_excerpt(remainder.substr(dict_len, 1)));
    }
    TreeRecordParts parts;
    parts.tid = prefix[1];
    parts.tag = pieces[1];
    parts.mode = pieces[2];
    parts.count = pieces[3];
    parts.depth = pieces[4];
    parts.monotonic = pieces[5];
    parts.zin_threshold = pieces[6];
    parts.extra_text = remainder.substr(0, dict_len);
    parts.node_text = remainder.substr(dict_len + 1);
    return parts;
}

// Reads a tree record into `tree`. With `check_node_shape` the node record's shape is checked
// as well before the first field changes (the tree is one the caller already holds).
//
// Every field is read into a local first and assigned at the end. A number that fails to convert
// (or a failed import of ast) still leaves the fields before it assigned and the later ones as
// they were; an interrupt (KeyboardInterrupt, SystemExit, a signal handler's exception) leaves
// the tree exactly as it was.
void read_tree_record(Tree &tree, const py::str &record, bool check_node_shape) {
    std::string_view s = utf8_of(record);
    if (s.empty()) {
        return;
    }
    TreeRecordParts parts = cut_tree_record(s);
    if (check_node_shape) {
        check_node_record(parts.node_text);
    }
    int32_t mode = 0;
    int32_t count = 0;
    uint32_t depth = 0;
    bool monotonic = false;
    double zin_threshold = 0.0;
    py::dict extra;
    NodePtr root;
    DictTextReader dicts;
    int read = 0;  // how many of the fields below have been read
    auto assign = [&]() {
        tree.tid = std::string(parts.tid);
        tree.tag = std::string(parts.tag);
        if (read >= 1) {
            tree.mode = mode;
        }
        if (read >= 2) {
            tree.count = count;
        }
        if (read >= 3) {
            tree.depth = depth;
        }
        if (read >= 4) {
            tree.monotonic = monotonic;
        }
        if (read >= 5) {
            tree.zin_threshold = zin_threshold;
        }
        if (read >= 6) {
            tree.extra = std::move(extra);
        }
        if (read >= 7) {
            tree.root = std::move(root);
        }
    };
    try {
        mode = read_int32(parts.mode, kTreeRecord, "mode");
        read = 1;
        count = read_int32(parts.count, kTreeRecord, "count");
        read = 2;
        depth = static_cast<uint32_t>(read_int32(parts.depth, kTreeRecord, "depth"));
        read = 3;
        monotonic = read_int32(parts.monotonic, kTreeRecord, "monotonic") != 0;
        read = 4;
        zin_threshold = read_double(parts.zin_threshold, kTreeRecord, "zin_threshold");
        read = 5;
        extra = dicts.read(parts.extra_text);
        read = 6;
        root = read_node_record(parts.node_text, &dicts);
        read = 7;
    } catch (const interrupted &) {
        throw;
    } catch (...) {
        assign();
        throw;
    }
    assign();
}

}  // namespace

std::string tree_record_text(const Tree &tree) {
    std::string out = "t1^";
    out += tree.tid;
    out += ',';
    out += tree.tag;
    out += ',';
    append_integer(out, tree.mode);
    out += ',';
    append_integer(out, tree.count);
    out += ',';
    append_integer(out, tree.depth);
    out += tree.monotonic ? ",1," : ",0,";
    append_float_text(out, tree.zin_threshold);
    out += ',';
    serialize_extra(out, tree.extra);
    out += '%';
    // A recorded call takes 40 to 60 bytes ("[module.name,start,end,0$0#]"): room for that many
    // nodes up front spares the copies of a growing string (pages never written cost nothing).
    // The count comes from the tree (and so from a record read from elsewhere): the head start
    // is bounded, and a claim no allocation can meet only costs it; the string grows as written.
    constexpr std::size_t kLargestHeadStart = std::size_t{1} << 30;
    if (tree.count > 0) {
        try {
            out.reserve(out.size() +
                        std::min(static_cast<std::size_t>(tree.count) * 64, kLargestHeadStart));
        } catch (const std::bad_alloc &) {
        }
    }
    append_node_record(out, tree.root);
    return out;
}

py::str serialize_tree_(const Tree &tree) { return str_from_utf8(tree_record_text(tree)); }

TreePtr deserialize_tree_(const py::str &record) {
    TreePtr tree = create_tmp_tree();
    read_tree_record(*tree, record, false);
    return tree;
}

void Tree::deserialize(const py::str &record) { read_tree_record(*this, record, true); }

}  // namespace quobe
