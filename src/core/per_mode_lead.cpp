#include "core/per_mode_lead.hpp"

#include "core/entries.hpp"
#include "core/hermitian_eigen.hpp"

#include <cblas.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>

#include <pthread.h>

namespace kovra {
namespace {

using Index = Eigen::Index;

/// From this size on, the modal sum goes to BLAS.
constexpr Index blas_crossover = 8;

/// c when m is exactly c times the identity, nothing otherwise.
std::optional<cdouble> scalar_of(const Eigen::Ref<const MatrixXc>& m) {
    const Index n = m.rows();
    if (n == 0) return std::nullopt;
    const cdouble c = m(0, 0);
    for (Index j = 0; j < n; ++j)
        for (Index i = 0; i < n; ++i)
            if (m(i, j) != (i == j ? c : cdouble(0.0))) return std::nullopt;
    return c;
}

/// |a - a^H| within 16 ulp of the largest entry.
bool hermitian(const Eigen::Ref<const MatrixXc>& a) {
    const double bound = 16 * std::numeric_limits<double>::epsilon() * max_abs(a);
    for (Index j = 0; j < a.cols(); ++j)
        for (Index i = 0; i <= j; ++i)
            if (!(std::abs(a(i, j) - std::conj(a(j, i))) <= bound)) return false;
    return true;
}

/// The lock of the transverse modes kept. It is held across a fork: taken before, let go
/// after in parent and child, so that a thread of the parent that held it leaves it
/// neither held for ever in the child nor the modes half changed.
std::mutex& kept_modes_lock() {
    static std::mutex* const mutex = [] {
        auto* made = new std::mutex();  // never destroyed: a fork may come at any time
        ::pthread_atfork([] { kept_modes_lock().lock(); }, [] { kept_modes_lock().unlock(); },
                         [] { kept_modes_lock().unlock(); });
        return made;
    }();
    return *mutex;
}

}  // namespace

std::shared_ptr<const TransverseModes> transverse_modes(const Eigen::Ref<const MatrixXc>& h00) {
    std::mutex& mutex = kept_modes_lock();
    static std::deque<std::shared_ptr<const TransverseModes>> kept;
    constexpr std::size_t keep = 4;
    const Index n = h00.rows();
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if ((*it)->h00.rows() == n && (*it)->h00.cols() == n && (*it)->h00.cwiseEqual(h00).all()) {
                auto found = *it;
                kept.erase(it);
                kept.push_front(found);
                return found;
            }
    }
    auto modes = std::make_shared<TransverseModes>();
    modes->h00 = h00;
    if (is_real(h00)) {
        GeneralizedHermitianSolver<double> solver;
        const MatrixXr one = MatrixXr::Identity(n, n);
        const MatrixXr h = h00.real();
        if (solver.set_metric(one) != EigenStatus::ok) return nullptr;
        MatrixXr v;
        if (solver.solve(h, modes->e, v) != EigenStatus::ok) return nullptr;
        modes->u = v.cast<cdouble>();
    } else {
        GeneralizedHermitianSolver<cdouble> solver;
        const MatrixXc one = MatrixXc::Identity(n, n);
        if (solver.set_metric(one) != EigenStatus::ok) return nullptr;
        if (solver.solve(h00, modes->e, modes->u) != EigenStatus::ok) return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_front(modes);
    if (kept.size() > keep) kept.pop_back();
    return modes;
}

std::optional<PerModeLead> per_mode_lead(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                         const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const auto t = scalar_of(h01), s = scalar_of(s01), sig = scalar_of(s00);
    if (!t || !s || !sig || sig->imag() != 0.0 || !hermitian(h00)) return std::nullopt;
    PerModeLead lead;
    lead.sigma = sig->real();
    if (!(lead.sigma > 2.0 * std::abs(*s)) || (*t == 0.0 && *s == 0.0)) return std::nullopt;
    if (t->imag() == 0.0 && s->imag() == 0.0) {
        lead.tau = t->real();
        lead.varsigma = s->real();
    } else {
        // One phase for both: s t* real (to rounding), the phase taken out of both.
        const cdouble product = *s * std::conj(*t);
        if (!(std::abs(product.imag()) <= 4.0 * eps * std::abs(product))) return std::nullopt;
        lead.phase = std::arg(*t != 0.0 ? *t : *s);
        const cdouble turn = std::polar(1.0, -lead.phase);
        lead.tau = (*t * turn).real();
        lead.varsigma = (*s * turn).real();
    }
    lead.modes = transverse_modes(h00);
    if (!lead.modes) return std::nullopt;
    // A mode whose band is flat to rounding (tau sigma = e_m varsigma) has compact states at
    // one energy.
    const double scale = std::max({max_abs(h00), std::abs(lead.tau), 1e-3});
    const double flat = 1e3 * eps * scale * (std::abs(lead.varsigma) + std::abs(lead.tau));
    for (Index m = 0; m < lead.modes->e.size(); ++m)
        if (!(std::abs(lead.tau * lead.sigma - lead.modes->e(m) * lead.varsigma) > flat)) return std::nullopt;
    return lead;
}

cdouble mode_block(double onsite, double a2, double disc, bool at_edge) {
    if (at_edge) return 0.5 * onsite;
    if (a2 == 0.0) return onsite;
    if (disc < 0.0) return cdouble(0.5 * onsite, 0.5 * std::sqrt(-disc));
    // a mu = -(M -+ sqrt(disc)) / 2: the root of smaller modulus, without cancellation
    // (a mu_small = |a|^2 / (a mu_big)).
    const double big = -0.5 * (onsite + std::copysign(std::sqrt(disc), onsite));
    return onsite + a2 / big;
}

void modal_sum(const MatrixXc& u, const Eigen::VectorXcd& w, MatrixXc& out) {
    const Index n = u.rows();
    const MatrixXc uw = u * w.asDiagonal();
    out.resize(n, n);
    if (n >= blas_crossover) {
        const cdouble one(1.0), zero(0.0);
        cblas_zgemm(CblasColMajor, CblasNoTrans, CblasConjTrans, static_cast<int>(n), static_cast<int>(n),
                    static_cast<int>(n), &one, uw.data(), static_cast<int>(uw.outerStride()), u.data(),
                    static_cast<int>(u.outerStride()), &zero, out.data(), static_cast<int>(out.outerStride()));
    } else {
        out.noalias() = uw * u.adjoint();
    }
}

}  // namespace kovra
