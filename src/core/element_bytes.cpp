/*
 * Converts raw array elements between storage layouts: one routine swaps byte order in place, one
 * widens 32-bit integers, and one scans for the first value that a 32-bit integer cannot hold.
 * They share no state and call none of each other, so the caller picks the order.
 */
#include "core/element_bytes.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kovra {

void reverse_bytes(void* data, std::size_t count, std::size_t unit) {
    auto* bytes = static_cast<unsigned char*>(data);
    switch (unit) {
        case 1:
            return;
        case 2:
            for (std::size_t i = 0; i < count; ++i) {
                std::uint16_t v;
                // Going through memcpy lets `data` have any alignment and element type.
                std::memcpy(&v, bytes + 2 * i, 2);
                v = __builtin_bswap16(v);
                std::memcpy(bytes + 2 * i, &v, 2);
            }
            return;
        case 4:
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t v;
                std::memcpy(&v, bytes + 4 * i, 4);
                v = __builtin_bswap32(v);
                std::memcpy(bytes + 4 * i, &v, 4);
            }
            return;
        case 8:
            for (std::size_t i = 0; i < count; ++i) {
                std::uint64_t v;
                std::memcpy(&v, bytes + 8 * i, 8);
                v = __builtin_bswap64(v);
                std::memcpy(bytes + 8 * i, &v, 8);
            }
            return;
        default:
            // Swaps from both ends inwards, so an odd unit keeps its middle byte. A complex
            // element passed as one unit of 16 would also exchange its two parts; pass twice the
            // count with unit 8.
            for (std::size_t i = 0; i < count; ++i) {
                unsigned char* e = bytes + unit * i;
                for (std::size_t a = 0, b = unit - 1; a < b; ++a, --b) std::swap(e[a], e[b]);
            }
    }
}

void widen_int32(const std::int32_t* in, std::int64_t* out, std::size_t count) {
    // The buffers must not overlap: writing out[0] at the same address would overwrite in[1]
    // before it is read.
    for (std::size_t i = 0; i < count; ++i) out[i] = in[i];
}

template <class T>
std::size_t first_outside_int32(const T* data, std::size_t count) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    for (std::size_t i = 0; i < count; ++i) {
        const T v = data[i];
        if constexpr (std::is_floating_point_v<T>) {
            // Conversion truncates toward zero: the open interval (lo - 1, hi + 1) fits.
            const double d = static_cast<double>(v);
            // Negated so that NaN, which fails both comparisons, is reported. 2147483647.5 passes,
            // 2147483648.0 does not.
            if (!(d > static_cast<double>(lo) - 1.0 && d < static_cast<double>(hi) + 1.0)) return i;
        } else if constexpr (std::is_signed_v<T>) {
            if (v < lo || v > hi) return i;
        } else {
            if (v > static_cast<std::make_unsigned_t<std::int32_t>>(hi)) return i;
        }
    }
    return count;
}

// The template's body is visible only here, so another element type needs its own line.
template std::size_t first_outside_int32<std::int64_t>(const std::int64_t*, std::size_t);
template std::size_t first_outside_int32<std::uint64_t>(const std::uint64_t*, std::size_t);
template std::size_t first_outside_int32<std::uint32_t>(const std::uint32_t*, std::size_t);
template std::size_t first_outside_int32<double>(const double*, std::size_t);
template std::size_t first_outside_int32<float>(const float*, std::size_t);

}  // namespace kovra
