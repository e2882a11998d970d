#pragma once
/** Raw element bytes of stored arrays: byte order and integer narrowing.
 *
 * Data files keep array elements in the byte order of the machine that wrote them.
 * Readers on a machine of the other order reverse each number in place; a complex
 * element is two doubles, each reversed separately, real part first.
 */
#include <cstddef>
#include <cstdint>

namespace kovra {

/// True on a little-endian host.
constexpr bool host_is_little_endian() {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#else
#error "unknown byte order"
#endif
}

/// Reverse the bytes of each of the `count` numbers of `unit` bytes (2, 4 or 8) at `data`.
void reverse_bytes(void* data, std::size_t count, std::size_t unit);

/// out[i] = in[i] for `count` elements (32-bit integers widened to 64 bits).
void widen_int32(const std::int32_t* in, std::int64_t* out, std::size_t count);

/// Index of the first element that does not fit a 32-bit signed integer once truncated
/// toward zero (floating-point NaN never fits), or `count` when all fit.
template <class T>
std::size_t first_outside_int32(const T* data, std::size_t count);

}  // namespace kovra
