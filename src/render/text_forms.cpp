// The one-line texts of nodes and trees shown by str() and repr(). Each opens with an emoji
// (a 4-byte UTF-8 character and one space) that tells the kind of object at a glance.
// The names go through %s, so a name is shown up to its first NUL byte.
#include "core/tree.h"
#include "py/dict.h"
#include "render/format.h"

namespace quobe {

namespace {

constexpr const char *kZeroSpanForm = "[\xF0\x9F\x94\xB5 n=%s]";
constexpr const char *kParentForm = "[\xF0\x9F\x9F\xA2 n=%s,s=%.2f,e=%.2f,x=%ld,c=%ld]";
constexpr const char *kLeafForm = "[\xF0\x9F\x8D\x81 n=%s,s=%.2f,e=%.2f,x=%ld,c=%ld]";
constexpr const char *kTreeForm = "(\xF0\x9F\x8C\xB3 id=%s,c=%d,x=%d,d=%d,m=%d,o=%d)";

}  // namespace

std::string Node::__str__() const {
    // A NaN span (infinity minus infinity of a virtual node) is not zero: it takes a full form.
    if (span() == 0.0) {
        return format_string(kZeroSpanForm, name.c_str());
    }
    const char *form = nodes.empty() ? kLeafForm : kParentForm;
    return format_string(form, name.c_str(), start, end, static_cast<long>(dict_size(extra)),
                         static_cast<long>(nodes.size()));
}

std::string Node::__repr__() const { return __str__(); }

std::string Tree::repr() const {
    return format_string(kTreeForm, tid.c_str(), static_cast<int>(count),
                         static_cast<int>(dict_size(extra)), static_cast<int>(depth),
                         static_cast<int>(mode), monotonic ? 1 : 0);
}

}  // namespace quobe
