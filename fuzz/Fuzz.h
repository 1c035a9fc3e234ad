#pragma once

// What the fuzz targets share. A property that does not hold stops the run
// with the input that broke it, as a crash would.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "recordset/Recordset.h"

#define FUZZ_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "property broken: %s at %s:%d\n", #condition, __FILE__, \
                         __LINE__);                                                      \
            std::abort();                                                                \
        }                                                                                \
    } while (false)

namespace kest::fuzz {

inline std::string_view bytes(const uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Equal values, a NaN equal to a NaN and numbers only of the same kind.
inline bool same(const Value& a, const Value& b) {
    if (a.type() != b.type())
        return false;
    if (a.type() == ValueType::Double && std::isnan(a.asDouble()))
        return std::isnan(b.asDouble());
    return a == b;
}

// The same fields, records, statuses, cells and original values.
inline bool same(const Recordset& a, const Recordset& b) {
    if (a.fieldDefs() != b.fieldDefs() || a.size() != b.size())
        return false;
    const int width = static_cast<int>(a.fieldDefs().size());
    for (std::size_t r = 0; r < a.size(); ++r) {
        if (a.status(r) != b.status(r) || a.hasOriginals(r) != b.hasOriginals(r))
            return false;
        for (int f = 0; f < width; ++f)
            if (!same(a.cell(r, f), b.cell(r, f)) ||
                (a.hasOriginals(r) && !same(a.original(r, f), b.original(r, f))))
                return false;
    }
    return true;
}

}  // namespace kest::fuzz
