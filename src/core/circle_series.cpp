#include "core/circle_series.hpp"

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kovra {

namespace {
using Index = Eigen::Index;
constexpr double pi = 3.141592653589793238462643383279502884;
}  // namespace

CircleSeries::CircleSeries(const MatrixXc& samples, double tail) {
    const Index K = samples.rows(), q = samples.cols();
    if (K < 4) throw std::invalid_argument("CircleSeries: fewer than four samples");
    if (!(tail >= 0.25 && tail < 0.5)) throw std::invalid_argument("CircleSeries: the floor's band must start in [K/4, K/2)");
    // a_k = (1/K) exp(-i pi k / K) F_(k mod K), F the discrete Fourier transform of the
    // samples (theta_j = 2 pi (j + 1/2) / K: the half step is the phase).
    a_.resize(K, q);
    Eigen::FFT<double> fft;
    Eigen::VectorXcd in(K), out(K);
    for (Index c = 0; c < q; ++c) {
        in = samples.col(c);
        fft.fwd(out, in);
        a_.col(c) = out / static_cast<double>(K);
    }
    // (rows k and K - k of the band, tail K <= k < K/2, by columns: squared moduli)
    floor_ = Eigen::VectorXd::Zero(q);
    const Index first = std::max<Index>(K / 4, static_cast<Index>(std::ceil(tail * static_cast<double>(K)))),
                count = (K + 1) / 2 - first;
    if (count > 0) {
        floor_ = a_.middleRows(first, count).cwiseAbs2().colwise().maxCoeff().transpose();
        floor_ = floor_.cwiseMax(a_.middleRows(K - first - count + 1, count).cwiseAbs2().colwise().maxCoeff().transpose());
        floor_ = floor_.cwiseSqrt();
    }
    // The samples' errors are not white: rounding that changes slowly round the circle
    // leaves more at low frequencies than at the highest (up to some 50 rounding steps of
    // the largest coefficient, measured on the self-energies of chains and ribbons).
    const Eigen::VectorXd largest = a_.cwiseAbs2().colwise().maxCoeff().transpose().cwiseSqrt();
    floor_ = floor_.cwiseMax(64.0 * std::numeric_limits<double>::epsilon() * largest);
    find_live();
}

CircleSeries::CircleSeries(MatrixXc coefficients, Eigen::VectorXd floor)
    : a_(std::move(coefficients)), floor_(std::move(floor)) {
    if (a_.rows() < 4 || floor_.size() != a_.cols())
        throw std::invalid_argument("CircleSeries: coefficients and floor of another shape than a series'");
    find_live();
}

void CircleSeries::find_live() {
    live_.clear();
    for (Index c = 0; c < a_.cols(); ++c) {
        if (a_.col(c).isZero(0.0)) continue;
        if (!live_.empty() && live_.back().first + live_.back().second == c)
            ++live_.back().second;
        else
            live_.emplace_back(c, 1);
    }
}

Eigen::VectorXcd CircleSeries::coefficient(Index k) const {
    const Index K = size();
    const Index row = ((k % K) + K) % K;
    return a_.row(row).transpose() * std::polar(1.0, -pi * static_cast<double>(k) / static_cast<double>(K));
}

MatrixXc CircleSeries::samples() const {
    const Index K = size();
    MatrixXc out(K, quantities());
    Eigen::FFT<double> fft;
    Eigen::VectorXcd in(K), back(K);
    for (Index c = 0; c < quantities(); ++c) {
        in = a_.col(c);
        fft.inv(back, in);
        out.col(c) = back * static_cast<double>(K);
    }
    return out;
}

void CircleSeries::set_coefficient(Index k, const Eigen::VectorXcd& value) {
    const Index K = size();
    const Index row = ((k % K) + K) % K;
    a_.row(row) = (value * std::polar(1.0, pi * static_cast<double>(k) / static_cast<double>(K))).transpose();
    find_live();
}

Eigen::VectorXd CircleSeries::negative_size() const {
    Eigen::VectorXd out = Eigen::VectorXd::Zero(quantities());
    for (Index k = 1; k < (size() + 1) / 2; ++k) out = out.cwiseMax(a_.row(size() - k).transpose().cwiseAbs());
    return out;
}

Eigen::VectorXcd CircleSeries::negative_sum() const {
    Eigen::VectorXcd out = Eigen::VectorXcd::Zero(quantities());
    for (Index k = 1; k < (size() + 1) / 2; ++k) out += coefficient(-k);
    return out;
}

bool CircleSeries::has_negative_powers(Index lowest) const {
    for (Index k = lowest; k < 0; ++k)
        if (((a_.row(size() + k).transpose().cwiseAbs().array()) > stand_out * floor_.array()).any()) return true;
    return false;
}

Eigen::VectorXd CircleSeries::spread_error(double reach, Index lowest) const {
    const Index K = size(), q = quantities();
    const Index first = 1 - lowest, window = std::max<Index>(1, K / 8);
    const Index count = (K - 1) / 2 - first + 1;  // (the powers lowest - 1 .. -(K - 1) / 2)
    Eigen::VectorXd out = Eigen::VectorXd::Zero(q);
    if (count < 1) {
        double weight = 0.0;
        for (Index k = lowest; k < lowest + K; ++k) weight += k == 0 ? 1.0 : std::pow(reach, static_cast<double>(k));
        return floor_ * weight;
    }
    std::vector<double> below(static_cast<std::size_t>(count));
    for (Index i = 0; i < q; ++i) {
        double largest = 0.0;
        for (Index r = 0; r < K; ++r) largest = std::max(largest, std::abs(a_(r, i)));
        // (the largest of the powers lowest - 1 .. lowest - 1 - j, by j)
        double most = 64.0 * std::numeric_limits<double>::epsilon() * largest;
        for (Index j = 0; j < count; ++j) {
            most = std::max(most, std::abs(a_(K - first - j, i)));
            below[static_cast<std::size_t>(j)] = most;
        }
        double error = 0.0;
        for (Index k = lowest; k < lowest + K; ++k) {
            if (k < 0 && !(std::abs(a_(K + k, i)) > stand_out * floor_(i))) continue;
            const double weight = k == 0 ? 1.0 : std::pow(reach, static_cast<double>(k));
            if (!(weight > 0.0)) continue;
            const Index j = std::min(std::max(k < 0 ? -k : k, first) + window - first, count - 1);
            error += below[static_cast<std::size_t>(j)] * weight;
        }
        out(i) = error;
    }
    return out;
}

Eigen::VectorXcd CircleSeries::at(cdouble x, Index lowest, Eigen::VectorXd* error, bool derivative,
                                  bool left_out_counted) const {
    const Index K = size(), q = quantities();
    Eigen::VectorXcd value = Eigen::VectorXcd::Zero(q);
    // sum of |x|^k (or |k x^(k-1)|) over the powers taken or left out, and per quantity that
    // over the negative powers taken where those left out do not count
    double weight = 0.0;
    Eigen::VectorXd own = Eigen::VectorXd::Zero(q);
    const double ax = std::abs(x);
    // The powers k >= 0, which every quantity takes: one product of the coefficients with
    // their weights by row (k mod K; a range of K powers meets each row once). Those from
    // `stop` on, whose weights |x|^k sum to less than eps times that of the lowest power
    // summed, add less than eps of a quantity's largest coefficient times that weight, a
    // 64th of what the floor puts in the error: they are left out of the product (their
    // weights still count in the error), which then reads the rows before them alone (a
    // ninth of them 1e-9 eV from where a 40-chain zigzag ribbon's bands touch). (Relative
    // to the lowest power's weight: a sum from the first power on, a factor's move from
    // E0, keeps its digits however small x is.)
    Index stop = K;
    if (!derivative && ax > 0.0 && ax < 1.0) {
        const Index first = std::max<Index>(lowest, 0);
        const double tail = std::log(std::numeric_limits<double>::epsilon() * (1.0 - ax)) / std::log(ax);
        if (static_cast<double>(first) + tail < static_cast<double>(K))
            stop = first + std::max<Index>(1, static_cast<Index>(std::ceil(tail)));
    }
    Eigen::VectorXcd by_row = Eigen::VectorXcd::Zero(K);
    bool any_row = false;
    for (Index k = lowest; k < lowest + K; ++k) {
        if (x == 0.0 && k != (derivative ? 1 : 0)) {
            if (k < 0) {
                // A pole at h = 0: f there is infinite where a negative power stands out.
                const Eigen::VectorXcd c = coefficient(k);
                for (Index i = 0; i < q; ++i)
                    if (std::abs(c(i)) > stand_out * floor_(i)) value(i) = cdouble(HUGE_VAL, 0.0);
            }
            continue;
        }
        const double kd = static_cast<double>(k);
        cdouble power;
        double size;
        if (derivative) {
            if (k == 0) continue;
            power = kd * std::pow(x, kd - 1.0);
            size = std::abs(kd) * std::pow(ax, kd - 1.0);
        } else {
            power = k == 0 ? cdouble(1.0) : std::pow(x, kd);
            size = k == 0 ? 1.0 : std::pow(ax, kd);
        }
        if (k >= 0) {
            if (k < stop) {
                by_row(k % K) = power * std::polar(1.0, -pi * kd / static_cast<double>(K));
                any_row = true;
            }
            weight += size;
            continue;
        }
        // (a quantity all of whose coefficients are zero takes none: 0 stands out of no floor)
        const Index row = ((k % K) + K) % K;
        const cdouble phase = std::polar(1.0, -pi * kd / static_cast<double>(K)) * power;
        for (const auto& [first, count] : live_)
            for (Index i = first; i < first + count; ++i) {
                const cdouble c = a_(row, i);
                if (!(std::abs(c) > stand_out * floor_(i))) continue;
                value(i) += c * phase;
                if (!left_out_counted) own(i) += size;
            }
        if (left_out_counted) weight += size;
    }
    if (any_row)
        for (const auto& [first, count] : live_)
            value.segment(first, count).noalias() +=
                a_.block(0, first, stop, count).transpose() * by_row.head(stop);
    if (error) *error = floor_.cwiseProduct((own.array() + weight).matrix());
    return value;
}

}  // namespace kovra
