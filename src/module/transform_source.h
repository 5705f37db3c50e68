// The argument caster of vesk_transform: what a std::string parameter accepts (str, bytes,
// bytearray), read without copying bytes where the object already holds them.
#pragma once

#include "serial/vesk.h"

#include <pybind11/cast.h>
#include <pybind11/pytypes.h>

namespace pybind11::detail {

// A str with a lone surrogate is no match, so the binding layer raises TypeError.
template <>
struct type_caster<quobe::TransformSource> {
    PYBIND11_TYPE_CASTER(quobe::TransformSource, const_name("str"));

    bool load(handle src, bool /*convert*/) {
        return src && quobe::load_transform_source(src.ptr(), value);
    }
};

}  // namespace pybind11::detail
