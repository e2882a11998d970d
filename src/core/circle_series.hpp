#pragma once
/** Functions of h known on a circle: their Laurent series, and its value inside.
 *
 * Next to an energy E0 where Bloch factors of a lead meet, the quantities made from the
 * lead (its self-energy, the transmission and the DOS of a device) are analytic in h,
 * h^m = E - E0, not in E: for m turns of a circle round E0 in the energy plane, h goes
 * once round a circle of radius r = rho^(1/m). They are known there, where the modes lie
 * well apart, and wanted inside, at the h of a real energy next to E0 or at h = 0.
 *
 * Samples f_j = f(r exp(i theta_j)), theta_j = 2 pi (j + 1/2) / K, j = 0 .. K - 1 (rows:
 * samples, columns: the quantities) give the coefficients scaled to the circle,
 * a_k = c_k r^k = (1/K) sum_j f_j exp(-i k theta_j), each aliased with the powers K
 * apart with alternating sign (exp(i K theta_j) = -1: the sum gives c_k r^k - c_(k+K)
 * r^(k+K) - c_(k-K) r^(k-K) + ...): K samples hold K of them, taken from `lowest` on (lowest < 0 where f may have a pole at
 * h = 0, as a self-energy where bands touch). The coefficients of the analytic part fall
 * off geometrically from the circle inwards: what is left at the highest frequencies,
 * K/4 <= |k| < K/2, is the samples' own error, the floor (and never less than 64
 * rounding steps of the largest coefficient: rounding that changes slowly round the circle
 * leaves more at low frequencies than at high ones). A negative power is taken where
 * it stands out of the floor (by `stand_out`); below, it is left out as no more than that
 * error. At x = h / r inside the circle,
 *
 *     f(x r) = sum_k a_k x^k,  error <= floor sum_k |x|^k,
 *
 * the sum over the powers taken and those left out alike: x^k magnifies the floor of the
 * negative ones by |x|^k, which is what f itself grows by where it has such powers.
 */
#include "core/types.hpp"

#include <utility>
#include <vector>

namespace kovra {

class CircleSeries {
public:
    /// A negative power is taken where |a_k| is above this times the floor.
    static constexpr double stand_out = 10.0;

    /// The series of `samples` (K rows at theta_j, K >= 4; one column per quantity).
    /// `tail`: the floor is taken over tail K <= |k| < K/2 (a quarter by default). A caller
    /// whose coefficients are known to fall off geometrically with no gap longer than K/8
    /// (every m-th power of a function of h, h^m = E - E0, on a circle of at least 8m
    /// samples) may take the top eighth alone: the coefficients still falling off between
    /// K/4 and 3K/8 are then terms of the series, not its error.
    explicit CircleSeries(const MatrixXc& samples, double tail = 0.25);
    /// The series whose `coefficients()` and `floor()` these are (kept by a caller that meets
    /// the same samples again).
    CircleSeries(MatrixXc coefficients, Eigen::VectorXd floor);
    /// a_k in row k mod K, as `coefficient` scales them (with exp(-i pi k / K) undone).
    const MatrixXc& coefficients() const { return a_; }

    /// Number of samples K (and of coefficients).
    Eigen::Index size() const { return a_.rows(); }
    /// Number of quantities.
    Eigen::Index quantities() const { return a_.cols(); }

    /// a_k of every quantity, for any k (aliased: a_(k + K) = -a_k, the samples lying half
    /// a step off theta = 0, where exp(i K theta_j) = -1).
    Eigen::VectorXcd coefficient(Eigen::Index k) const;
    /// The mean of the samples: a_0, f at h = 0 (Cauchy's formula) where f is analytic there.
    Eigen::VectorXcd mean() const { return coefficient(0); }
    /// Per quantity: the floor, max |a_k| over tail K <= |k| < K/2.
    const Eigen::VectorXd& floor() const { return floor_; }
    /// Per quantity: max |a_-k| over 1 <= k < K/2 (zero to the floor where f is analytic at
    /// h = 0), and their sum (the negative powers at x = 1).
    Eigen::VectorXd negative_size() const;
    Eigen::VectorXcd negative_sum() const;

    /// f at h = x r (|x| < 1) from the powers k = lowest .. lowest + K - 1, the negative
    /// ones where they stand out of the floor; `error`, when given, gets per quantity the
    /// estimate floor sum_k |x|^k. `derivative`: df/dx instead of f (its error likewise,
    /// with the derivative's weights). `left_out_counted` false: the sum runs over the
    /// powers taken alone, for a caller that knows that the negative powers left out are
    /// none of the function's (a quantity bounded at h = 0 where it shows none).
    Eigen::VectorXcd at(cdouble x, Eigen::Index lowest, Eigen::VectorXd* error = nullptr,
                        bool derivative = false, bool left_out_counted = true) const;
    /// Per quantity, the error of its value at |x| = `reach` from the powers `lowest` on (as
    /// at() takes them: the negative ones where they stand out) that the samples' own error
    /// makes, read from the powers below `lowest`, which are none of the function's and hold
    /// that error (and the aliasing of the powers beyond K/2). That error need not be white:
    /// rounding on a small circle may leave far more at high frequencies than at low ones.
    /// Each power k taken is counted at the largest that the powers below `lowest` hold as
    /// far out as |k| and K/8 beyond (never less than 64 rounding steps of the largest
    /// coefficient), times |x|^k; a pole inside the circle, whose negative powers fall off
    /// from -1, is counted at its size in the lowest powers. Where no power lies below
    /// `lowest`, the floor times sum |x|^k.
    Eigen::VectorXd spread_error(double reach, Eigen::Index lowest) const;
    /// The samples f_j that the coefficients give back (rows: samples), as the caller's
    /// where no coefficient was replaced.
    MatrixXc samples() const;
    /// Bytes of the coefficients kept.
    std::size_t bytes() const { return static_cast<std::size_t>(a_.size()) * sizeof(cdouble); }
    /// Replace a_k (a structure the caller knows the function to have, imposed on the
    /// samples' errors).
    void set_coefficient(Eigen::Index k, const Eigen::VectorXcd& value);

    /// Whether some negative power down to `lowest` stands out of the floor in any quantity.
    bool has_negative_powers(Eigen::Index lowest) const;

private:
    /// Note the runs of quantities whose coefficients are not all exactly zero.
    void find_live();

    MatrixXc a_;              // row k mod K: a_k
    Eigen::VectorXd floor_;
    // (first, count) of each run of quantities with a nonzero coefficient: a lead's
    // self-energy is zero off its coupled orbitals' rows and columns, three quarters of a
    // zigzag ribbon's, which a value inside the circle need not sum
    std::vector<std::pair<Eigen::Index, Eigen::Index>> live_;
};

}  // namespace kovra
