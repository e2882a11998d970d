#pragma once
/** Byte counts and offsets computed from lengths that come from files or callers.
 *
 * A described shape may be absurd (a corrupted or hostile file, a mistaken dimension);
 * its byte count must then raise instead of wrapping around to a small or negative number.
 */
#include "pyutil/errors.hpp"

#include <cstdint>
#include <string>

namespace kovra::py {

/// a * b; OverflowError naming `what` when the product does not fit 64 bits.
inline std::int64_t size_product(std::int64_t a, std::int64_t b, const std::string& what) {
    std::int64_t out;
    if (__builtin_mul_overflow(a, b, &out)) raise_python(PyExc_OverflowError, what + " does not fit a 64-bit byte count");
    return out;
}

/// a + b; OverflowError naming `what` when the sum does not fit 64 bits.
inline std::int64_t size_sum(std::int64_t a, std::int64_t b, const std::string& what) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) raise_python(PyExc_OverflowError, what + " does not fit a 64-bit byte count");
    return out;
}

}  // namespace kovra::py
