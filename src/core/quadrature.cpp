/*
 * Computes where contour nodes lie and what weights they carry, from the decimal digits of their
 * ids. The integer helpers split ids into digits and join them again. The Gaussian functions walk
 * the child digits from the outermost zone inwards, shrinking a running length, and read the last
 * digit as the sample; the linear and pole functions work from point and line counts. The
 * functions share nothing but constant rule tables, so the order of calls is free.
 */
#include "core/quadrature.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace kovra::contour {

id_t pow10(int k) {
    if (k < 0) throw std::invalid_argument("negative power of ten: " + std::to_string(k));
    if (k > 18) throw std::overflow_error("10^" + std::to_string(k) + " does not fit a 64-bit node id");
    id_t p = 1;
    for (int i = 0; i < k; ++i) p *= 10;
    return p;
}

int decimal_digits(id_t n) {
    if (n < 0) throw std::invalid_argument("decimal_digits of a negative number");
    int d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

std::vector<int> id_digits(id_t id, int width) {
    if (width < 0) throw std::invalid_argument("negative digit count");
    std::vector<int> out(static_cast<std::size_t>(width));
    // Floor modulo, so a negative id gives the digits of id mod 10^width as Python's // and % do.
    for (int i = width - 1; i >= 0; --i) {
        id_t r = id % 10;
        id /= 10;  // truncates toward zero; never overflows
        // The remainder takes the sign of the dividend, so a negative one is shifted up and one is
        // borrowed from the quotient. For id = -13 and width 2, r = -3 becomes 7 and id becomes
        // -2; then r = -2 becomes 8, giving 8, 7 (87 = -13 mod 100).
        if (r < 0) {
            r += 10;
            id -= 1;  // floor
        }
        out[static_cast<std::size_t>(i)] = static_cast<int>(r);
    }
    return out;
}

id_t id_affine(id_t a, id_t b, id_t c) {
    id_t out;
    if (__builtin_mul_overflow(a, b, &out) || __builtin_add_overflow(out, c, &out))
        throw std::overflow_error("node id " + std::to_string(a) + "·" + std::to_string(b) + " + " +
                                  std::to_string(c) + " does not fit a 64-bit integer");
    return out;
}

id_t digits_to_id(const std::vector<id_t>& digits) {
    id_t out = 0;
    for (id_t d : digits) {
        if (__builtin_mul_overflow(out, id_t{10}, &out) || __builtin_add_overflow(out, d, &out))
            throw std::overflow_error("node id does not fit a 64-bit integer");
    }
    return out;
}

double floor_divide(double a, double b) {
    // The interpreter's float_floor_div: based on fmod, so 6 // 0.1 is 59, not 60.
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0) {
        // fmod gives mod the sign of a, so div is the quotient cut toward zero; one comes off
        // where mod and b differ in sign. For -7 and 2, mod = -1 and div = -3, which becomes -4.
        if ((b < 0) != (mod < 0)) div -= 1.0;
    }
    double floordiv;
    if (div != 0.0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        floordiv = std::copysign(0.0, a / b);
    }
    return floordiv;
}

namespace {

void check_child(id_t c) {
    if (c < 0 || c > 3)
        throw std::out_of_range("child digit " + std::to_string(c) + " outside 0..3");
}

void check_sample(id_t s) {
    if (s < 1 || s > 7) throw std::out_of_range("sample index " + std::to_string(s) + " outside 1..7");
}

}  // namespace

double gauss_position(const std::vector<id_t>& flags) {
    if (flags.empty()) throw std::length_error("a Gaussian node needs at least its sample digit");
    const std::size_t m = flags.size();
    // t = Σ_l offset_l · length of the zone of depth l containing the node; a digit 0 adds
    // offset 0 and keeps the length.
    double t = 0.0;
    double parent = 1.0;
    for (std::size_t l = 0; l + 1 < m; ++l) {
        const id_t c = flags[l];
        check_child(c);
        const double offset = c == 0 ? zone_sample[4] : zone_sample[static_cast<std::size_t>(c - 1)];
        // The offset is a fraction of the enclosing zone, so t must advance before parent shrinks.
        // For flags {2, 4} the loop leaves t = 0.2764 and parent = 0.4472; sample 4 then adds half
        // of parent, giving 0.5, the middle of the path.
        t += offset * parent;
        parent *= zone_length[static_cast<std::size_t>(c)];
    }
    const id_t s = flags[m - 1];
    check_sample(s);
    t += sample_position[static_cast<std::size_t>(s - 1)] * parent;
    return t;
}

double gauss_zone_scale(const id_t* child_digits, std::size_t count) {
    double w = 1.0;
    for (std::size_t j = 0; j < count; ++j) {
        check_child(child_digits[j]);
        w *= zone_length[static_cast<std::size_t>(child_digits[j])];
    }
    return w;
}

NodeWeights gauss_weights(const std::vector<id_t>& flags, cdouble span) {
    if (flags.empty()) throw std::length_error("a Gaussian node needs at least its sample digit");
    // Both weight tables sum to 2, the length of [-1, 1], so half the span makes the seven weights
    // of an unsplit zone sum to span.
    cdouble w = span / 2.0;
    for (std::size_t j = 0; j + 1 < flags.size(); ++j) {
        check_child(flags[j]);
        w *= zone_length[static_cast<std::size_t>(flags[j])];
    }
    const id_t s = flags.back();
    check_sample(s);
    return {w * lobatto_weight[static_cast<std::size_t>(s)], w * kronrod_weight[static_cast<std::size_t>(s)]};
}

id_t gauss_full_count(int maxdepth) {
    if (maxdepth < 1) throw std::invalid_argument("maxdepth must be at least 1");
    // Six samples per zone, not seven: sample 7 lies on sample 1 of the next zone and would repeat
    // that point. The far end of the path is therefore not in the set.
    id_t n = 6;
    for (int i = 1; i < maxdepth; ++i) n *= 3;
    return n;
}

std::vector<id_t> gauss_full_locals(int maxdepth) {
    const id_t count = gauss_full_count(maxdepth);
    std::vector<id_t> out;
    out.reserve(static_cast<std::size_t>(count));
    // Odometer over child digits 1..3 (most significant first) and samples 1..6: the
    // numbers come out in increasing order.
    std::vector<int> digit(static_cast<std::size_t>(maxdepth), 1);
    for (id_t n = 0; n < count; ++n) {
        id_t local = 0;
        for (int d : digit) local = local * 10 + d;
        out.push_back(local);
        // Carry step: the last digit runs to 6, the others to 3. With maxdepth 2 the numbers go
        // 11..16, then the last digit resets to 1 and the carry gives 21, and so on up to 36.
        for (int pos = maxdepth - 1; pos >= 0; --pos) {
            const int bound = pos == maxdepth - 1 ? 6 : 3;
            if (++digit[static_cast<std::size_t>(pos)] <= bound) break;
            digit[static_cast<std::size_t>(pos)] = 1;
        }
    }
    return out;
}

std::vector<id_t> gauss_local_digits(id_t local, int maxdepth) {
    const auto d = id_digits(local, maxdepth);
    return std::vector<id_t>(d.begin(), d.end());
}

double linear_weight(id_t n, id_t ne) {
    if (ne < 6) throw std::invalid_argument("a linear path needs at least 6 points, got " + std::to_string(ne));
    if (n < 1 || n > ne)
        throw std::out_of_range("point " + std::to_string(n) + " outside 1.." + std::to_string(ne));
    if (n <= 3) return linear_head[static_cast<std::size_t>(n - 1)];
    // With ne >= 6 head and tail cannot overlap: at ne = 6, n = 4 reads linear_tail[0]. The
    // coefficients add up to ne - 1, the number of intervals.
    if (n > ne - 3) return linear_tail[static_cast<std::size_t>(n - (ne - 3) - 1)];
    return 1.0;
}

cdouble linspace_point(cdouble begin, cdouble end, id_t ne, id_t j, bool complex_values) {
    if (ne < 1) throw std::invalid_argument("linspace of no points");
    if (j < 0 || j >= ne) throw std::out_of_range("point outside the path");
    // Must precede the next test, which would return end for a single point, and the division by
    // ne - 1.
    if (ne == 1) return begin;
    if (j == ne - 1) return end;
    const cdouble delta = end - begin;
    const double div = static_cast<double>(ne - 1);
    cdouble step;
    if (complex_values) {
        // numpy divides a complex number by (div + 0i) with Smith's rule: times 1/div.
        const double scale = 1.0 / div;
        step = cdouble(delta.real() * scale, delta.imag() * scale);
    } else {
        step = cdouble(delta.real() / div, 0.0);
    }
    if (step == cdouble(0.0)) return begin;
    return static_cast<double>(j) * step + begin;
}

id_t pole_grid_count(double window_begin, double window_end, double step) {
    if (step == 0.0) throw std::domain_error("pole grid step is zero");
    const double q = floor_divide(window_end - window_begin, step);
    // Tested before the cast, which is undefined for NaN and for values outside the integer's
    // range.
    if (!std::isfinite(q) || q < 0 || q > 1e15) throw std::domain_error("pole grid window is not usable");
    return static_cast<id_t>(q) + 1;
}

int pole_grid_digits(id_t grid_count, int poles_num) {
    if (grid_count < 1 || poles_num < 1 || poles_num > 10)
        throw std::invalid_argument("pole grid needs at least one line and 1..10 poles per line");
    // The largest local number is the last pole of the last line: 11 lines of 4 poles give 10 · 10
    // + 3 = 103, so 3 digits.
    return decimal_digits(10 * (grid_count - 1) + poles_num - 1);
}

}  // namespace kovra::contour
