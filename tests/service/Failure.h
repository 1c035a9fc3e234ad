#pragma once

#include <cstdint>

namespace kest {

// The error number of a call that failed, 0 for one that succeeded: a
// refusal and its reason in one check.
template <class R>
int32_t failure(const R& r) {
    return r.ok() ? 0 : r.error().number;
}

}  // namespace kest
