#pragma once
/** Quadrature rules and node ids of the complex-energy contour.
 *
 * A contour path is one straight segment begin -> end in the complex energy plane, of
 * one of three kinds:
 *
 * - Gaussian: adaptive. The segment is cut into nested zones; each zone is sampled at
 *   seven points, the 4-point Gauss–Lobatto rule (samples 1, 3, 5, 7; exact to degree 5)
 *   and its 7-point Kronrod extension (all seven; exact to degree 9). A zone is split
 *   into three children at its inner Lobatto points.
 * - linear: ne equally spaced points with end-corrected weights
 *   3/8, 7/6, 23/24, 1, ..., 1, 23/24, 7/6, 3/8 (exact for cubics).
 * - poles: the Matsubara poles (2k - 1)·π·kT·i of the Fermi function above two real
 *   energies.
 *
 * Every node carries an integer id whose decimal digits say where it lies:
 *
 *     Gaussian   p c1 c2 ... c(m-1) s     (m = maxdepth; child digits 0..3, sample 1..7)
 *     linear     p n                      (point n = 1..ne written with digits(ne) digits)
 *     poles      p f k                    (family 1 above begin, 2 above end; pole 1..4)
 *     full poles p 10·q + k               (grid line q, pole k from 0; see pole_grid_*)
 *
 * Numbers of digits are "digits of the largest local number", so an id always keeps
 * its path digit in front (a count such as ne = 100 needs three digits, not two).
 */
#include <array>
#include <complex>
#include <cstdint>
#include <vector>

namespace kovra::contour {

using cdouble = std::complex<double>;
using id_t = std::int64_t;

// --- rule tables (the decimals are the reference values, cut as shown) ----------

/// Offset of child c inside its parent, as a fraction of the parent: entry c - 1
/// (c = 0, "level not used", reads the last entry, 0).
inline constexpr std::array<double, 5> zone_sample = {0.0 / 2., 0.55278640450004 / 2.,
                                                      1.44721359549996 / 2., 2.0 / 2., 0.0 / 2.};
/// Length of child c as a fraction of its parent: entry c (entry 0, level not used, is 1).
inline constexpr std::array<double, 4> zone_length = {2. / 2.0, 0.55278640450004 / 2.0,
                                                      0.89442719099992007 / 2.0, 0.55278640450004 / 2.0};
/// Position of sample s inside its zone: entry s - 1.
inline constexpr std::array<double, 7> sample_position = {
    0 / 2., 0.18350341907227 / 2., 0.55278640450004 / 2., 1.0 / 2.,
    1.44721359549996 / 2., 1.81649658092773 / 2., 2.0 / 2.};
/// Gauss–Lobatto weights on [-1, 1] by sample index (entry 0 unused).
inline constexpr std::array<double, 8> lobatto_weight = {6.0 / 6.0, 1.0 / 6.0, 0.0 / 6.0, 5.0 / 6.0,
                                                         0.0 / 6.0, 5.0 / 6.0, 0.0 / 6.0, 1.0 / 6.0};
/// Kronrod weights on [-1, 1] by sample index (entry 0 unused).
inline constexpr std::array<double, 8> kronrod_weight = {
    1470. / 1470., 77.0 / 1470., 432.0 / 1470., 625.0 / 1470.,
    672.0 / 1470., 625.0 / 1470., 432.0 / 1470., 77.0 / 1470.};
/// End corrections of the linear rule: first three and last three points.
inline constexpr std::array<double, 3> linear_head = {0.375, 1.1666666666666667, 0.9583333333333334};
inline constexpr std::array<double, 3> linear_tail = {0.9583333333333334, 1.1666666666666667, 0.375};

/// Largest maxdepth whose Gaussian ids (path digit up to 9) fit a 64-bit integer.
inline constexpr int max_depth_limit = 17;

// --- integers ---------------------------------------------------------------------

/// 10^k for 0 <= k <= 18; throws std::overflow_error beyond, std::invalid_argument below 0.
id_t pow10(int k);
/// Decimal digits of n (1 for n = 0); n >= 0.
int decimal_digits(id_t n);
/// The `width` lowest decimal digits of `id` (id taken modulo 10^width, non-negative),
/// most significant first.
std::vector<int> id_digits(id_t id, int width);
/// a·b + c for node ids and zones; throws std::overflow_error when it leaves 64 bits
/// (zones and ids come from callers and may be anything).
id_t id_affine(id_t a, id_t b, id_t c = 0);
/// Σ digits[i]·10^(L-1-i); throws std::overflow_error when the sum leaves 64 bits.
id_t digits_to_id(const std::vector<id_t>& digits);
/// Python's float floor division a // b (fmod-based, as the interpreter computes it).
double floor_divide(double a, double b);

// --- Gaussian paths -----------------------------------------------------------------

/// Fraction t of the path at which the node with child digits c[0..m-2] and sample
/// s = c[m-1] lies (m = flags.size() >= 1). Throws std::out_of_range for a child digit
/// outside 0..3 or a sample outside 1..7.
double gauss_position(const std::vector<id_t>& flags);
/// Product of the child lengths of the digits (child digits only, 0 counts 1).
double gauss_zone_scale(const id_t* child_digits, std::size_t count);

/// Lobatto and Kronrod weights of one node.
struct NodeWeights {
    cdouble lobatto;
    cdouble kronrod;
};
/// Weights of the node whose digits after the path digit are `flags` (m entries), on a
/// path of length `span` = end - begin.
NodeWeights gauss_weights(const std::vector<id_t>& flags, cdouble span);

/// Number of nodes of the full (dense) node set of a Gaussian path: 6·3^(m-1).
id_t gauss_full_count(int maxdepth);
/// Local numbers (id without path digit) of the full node set of a Gaussian path, in
/// increasing order: child digits 1..3 at every level, samples 1..6.
std::vector<id_t> gauss_full_locals(int maxdepth);
/// Digits of a local number of a Gaussian path (maxdepth digits).
std::vector<id_t> gauss_local_digits(id_t local, int maxdepth);

// --- linear paths -------------------------------------------------------------------

/// Digits given to the point number of a linear path of ne points.
inline int linear_digits(id_t ne) { return decimal_digits(ne); }
/// Weight coefficient of point n (1-based) of the linear rule on ne >= 6 points.
double linear_weight(id_t n, id_t ne);
/// Point j (0-based) of ne equally spaced points from begin to end, bit for bit as
/// numpy.linspace computes it for a real (`complex_values` false) or complex range: the
/// last point is `end` itself, and a complex step is the difference times 1/(ne - 1).
cdouble linspace_point(cdouble begin, cdouble end, id_t ne, id_t j, bool complex_values);

// --- pole paths -----------------------------------------------------------------------

/// Height (2k - 1)·π·kT of pole k (1-based) of the Fermi function.
inline double pole_height(id_t k, double kt) { return static_cast<double>(2 * k - 1) * 3.141592653589793 * kt; }
/// Number g of real energies of the dense pole grid: (end - begin) // step + 1.
id_t pole_grid_count(double window_begin, double window_end, double step);
/// Digits of the local part 10·q + k of a dense pole id (enough for the largest one).
int pole_grid_digits(id_t grid_count, int poles_num);

}  // namespace kovra::contour
