// Argument casters for Node, Tree and ForestStats that refuse an instance whose object was never
// constructed. `Node.__new__(Node)` (which pickling calls before `__setstate__`) makes an instance
// with no native object behind it; the binding layer's own caster would then hand the operation a
// block of raw, uninitialised memory. These casters raise TypeError instead, for `self` and for
// every other argument alike. The constructors and `__setstate__` reach the instance through a
// different path (its value-and-holder slot), so they still fill it.
//
// Every translation unit that binds or converts these types includes this header (through
// module/register.h), so that all of them use the same casters.
#pragma once

#include "core/node.h"
#include "core/tree.h"
#include "stats/forest_stats.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace quobe {

// Throws TypeError when `src` is an instance of the registered class `tinfo` (the caster's own
// type record) whose object is missing.
inline void refuse_unconstructed(pybind11::handle src, const pybind11::detail::type_info *tinfo) {
    if (!src || tinfo == nullptr || !PyObject_TypeCheck(src.ptr(), tinfo->type)) {
        return;
    }
    auto *inst = reinterpret_cast<pybind11::detail::instance *>(src.ptr());
    auto v_h = inst->get_value_and_holder(tinfo, false);
    if (!v_h || v_h.value_ptr() == nullptr || !v_h.holder_constructed()) {
        throw pybind11::type_error(std::string("this ") + tinfo->type->tp_name +
                                   " object was made by __new__ alone and holds nothing; "
                                   "construct it by calling the class");
    }
}

}  // namespace quobe

namespace pybind11 {
namespace detail {

template <>
class type_caster<quobe::Node> : public type_caster_base<quobe::Node> {
public:
    bool load(handle src, bool convert) {
        quobe::refuse_unconstructed(src, typeinfo);
        return type_caster_base<quobe::Node>::load(src, convert);
    }
};

template <>
class type_caster<quobe::Tree> : public type_caster_base<quobe::Tree> {
public:
    bool load(handle src, bool convert) {
        quobe::refuse_unconstructed(src, typeinfo);
        return type_caster_base<quobe::Tree>::load(src, convert);
    }
};

template <>
class type_caster<quobe::ForestStats> : public type_caster_base<quobe::ForestStats> {
public:
    bool load(handle src, bool convert) {
        quobe::refuse_unconstructed(src, typeinfo);
        return type_caster_base<quobe::ForestStats>::load(src, convert);
    }
};

template <>
class type_caster<std::shared_ptr<quobe::Node>>
    : public copyable_holder_caster<quobe::Node, std::shared_ptr<quobe::Node>> {
public:
    bool load(handle src, bool convert) {
        quobe::refuse_unconstructed(src, typeinfo);
        return copyable_holder_caster<quobe::Node, std::shared_ptr<quobe::Node>>::load(src,
                                                                                       convert);
    }
};

template <>
class type_caster<std::shared_ptr<quobe::Tree>>
    : public copyable_holder_caster<quobe::Tree, std::shared_ptr<quobe::Tree>> {
public:
    bool load(handle src, bool convert) {
        quobe::refuse_unconstructed(src, typeinfo);
        return copyable_holder_caster<quobe::Tree, std::shared_ptr<quobe::Tree>>::load(src,
                                                                                       convert);
    }
};

}  // namespace detail
}  // namespace pybind11
