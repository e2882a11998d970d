#include "core/per_mode_lead.hpp"

#include "core/entries.hpp"
#include "core/hermitian_eigen.hpp"

#include <cblas.h>

#include <deque>
#include <limits>
#include <mutex>

namespace kovra {
namespace {

using Index = Eigen::Index;

/// From this size on, the modal sum goes to BLAS.
constexpr Index blas_crossover = 8;

}  // namespace

std::optional<cdouble> scalar_of(const Eigen::Ref<const MatrixXc>& m) {
    const Index n = m.rows();
    if (n == 0) return std::nullopt;
    const cdouble c = m(0, 0);
    for (Index j = 0; j < n; ++j)
        for (Index i = 0; i < n; ++i)
            if (m(i, j) != (i == j ? c : cdouble(0.0))) return std::nullopt;
    return c;
}

bool hermitian(const Eigen::Ref<const MatrixXc>& a) {
    const double bound = 16 * std::numeric_limits<double>::epsilon() * max_abs(a);
    for (Index j = 0; j < a.cols(); ++j)
        for (Index i = 0; i <= j; ++i)
            if (!(std::abs(a(i, j) - std::conj(a(j, i))) <= bound)) return false;
    return true;
}

std::shared_ptr<const TransverseModes> transverse_modes(const Eigen::Ref<const MatrixXc>& h00) {
    static std::mutex mutex;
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
