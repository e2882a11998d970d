#include "core/photon_chains.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace kovra {

std::vector<double> linspace(double a, double b, std::int64_t n) {
    std::vector<double> y(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0) return y;
    if (n == 1) {
        y[0] = a;
        return y;
    }
    const double step = (b - a) / static_cast<double>(n - 1);
    for (std::int64_t k = 0; k < n; ++k) y[k] = static_cast<double>(k) * step + a;
    y[n - 1] = b;
    return y;
}

namespace {

/// The grid point x as a chain energy: (x + i eta) + mu.
inline cdouble shifted(double x, double eta, double mu) { return cdouble(x, eta) + mu; }

/// A count as an integer: converting inf, NaN or a value beyond 64 bits would be
/// undefined (and has given counts of 2 or of INT64_MIN).
std::int64_t whole_count(double x) {
    if (!(std::abs(x) < 4.6e18)) throw ChainCountOverflow("energy chains: a count of " + std::to_string(x) +
                                                          " does not fit 64 bits");
    return static_cast<std::int64_t>(x);
}

std::int64_t ceil_count(double x) { return whole_count(std::ceil(x)); }
std::int64_t trunc_count(double x) { return whole_count(std::trunc(x)); }

void add_chain(EnergyChains& out, std::vector<cdouble> chain, double weight, bool both) {
    std::vector<double> w(chain.size(), weight);
    out.energies.push_back(std::move(chain));
    if (both) out.weights1.push_back(w);
    out.weights0.push_back(std::move(w));
}

}  // namespace

EnergyChains chains_mode0(double vb, double w, double rho, double eta, double mu) {
    EnergyChains out;
    if (vb == 0.0) {
        const std::int64_t m = trunc_count(rho * w);
        if (m == 0) throw ChainDivisionByZero("float division by zero");
        const double de = w / static_cast<double>(m);
        for (double x : linspace(-w + de / 2, -de / 2, m)) {
            const cdouble e = shifted(x, eta, mu);
            add_chain(out, {e, e + w}, de, false);
        }
        return out;
    }
    const std::int64_t n = trunc_count((vb + 2 * w) * rho) + 2;
    std::vector<cdouble> centres;
    for (double x : linspace(-vb / 2 - w, vb / 2 + w, n)) centres.push_back(shifted(x, eta, mu));
    const double de = (centres[1] - centres[0]).real();
    for (const cdouble& e : centres) {
        out.energies.push_back({e - w, e, e + w});
        out.weights0.push_back({0.0, de, 0.0});
    }
    out.weights0.front()[1] = de / 2;
    out.weights0.back()[1] = de / 2;
    return out;
}

EnergyChains chains_mode1(double vb, double w, double rho, double eta, double mu) {
    EnergyChains out;
    if (vb == 0.0) {
        // Pairs [E, E + w]: E at the midpoints of n cells that fill [mu - w, mu].
        const std::int64_t big_n = 2 * ceil_count(rho * w);
        const std::int64_t n = big_n / 2;
        const double de = 2 * w / static_cast<double>(big_n);
        for (double x : linspace(-w + de / 2, -de / 2, n)) {
            const cdouble e = shifted(x, eta, mu);
            add_chain(out, {e, e + w}, de, true);
        }
        return out;
    }
    if (vb < w) {
        // Triples centred on the closed bias window, every point at full weight ...
        const std::int64_t nb = std::max<std::int64_t>(ceil_count(rho * vb), 2);
        std::vector<cdouble> eb;
        for (double x : linspace(-vb / 2, vb / 2, nb)) eb.push_back(shifted(x, eta, mu));
        const double deb = (eb[1] - eb[0]).real();
        // ... then pairs [E, E + w] with E in the open interval (mu + vb/2 - w, mu - vb/2):
        // its ends, and their partners one photon up, are window edges the triples hold.
        const double vc = w - vb;
        const std::int64_t nc = std::max<std::int64_t>(ceil_count(rho * vc), 2);
        std::vector<cdouble> ec;
        for (double x : linspace(-vb / 2 - vc, -vb / 2, nc)) ec.push_back(shifted(x, eta, mu));
        const double dec = (ec[1] - ec[0]).real();
        for (const cdouble& e : eb) add_chain(out, {e - w, e, e + w}, deb, true);
        for (std::int64_t i = 1; i + 1 < nc; ++i) add_chain(out, {ec[i], ec[i] + w}, dec, true);
        return out;
    }
    // Wide window: a base grid of spacing w over the window widened to whole photon
    // energies plus one on each side, shifted nfr times by w/nfr.
    const std::int64_t nge = ceil_count(vb / w);
    const double t = (vb - static_cast<double>(nge) * w) / 2;
    std::vector<cdouble> base;
    for (double x : linspace(-vb / 2 + t - w, vb / 2 - t + w, nge + 3)) base.push_back(shifted(x, eta, mu));
    const double de = (base[1] - base[0]).real();
    const std::int64_t nfr = ceil_count(w * rho);
    for (std::int64_t i = 0; i < nfr; ++i) {
        const double offset = static_cast<double>(i) * w / static_cast<double>(nfr);
        std::vector<cdouble> chain;
        for (const cdouble& e : base) chain.push_back(e + offset);
        add_chain(out, std::move(chain), de / static_cast<double>(nfr), true);
    }
    return out;
}

double chain_points(bool mode0, double vb, double w, double rho) {
    if (mode0) return vb == 0.0 ? 2 * std::trunc(rho * w) : 3 * (std::trunc((vb + 2 * w) * rho) + 2);
    if (vb == 0.0) return 2 * std::ceil(rho * w);
    if (vb < w) {
        const double nb = std::max(std::ceil(rho * vb), 2.0), nc = std::max(std::ceil(rho * (w - vb)), 2.0);
        return 3 * nb + 2 * (nc - 2);
    }
    return std::ceil(w * rho) * (std::ceil(vb / w) + 3);
}

std::vector<std::int64_t> split_block(std::int64_t n, std::int64_t size, std::int64_t rank) {
    const std::int64_t q = n / size, r = n % size;
    const std::int64_t start = rank * q + std::min(rank, r);
    const std::int64_t len = q + (rank < r ? 1 : 0);
    std::vector<std::int64_t> out(len);
    for (std::int64_t k = 0; k < len; ++k) out[k] = start + k;
    return out;
}

}  // namespace kovra
