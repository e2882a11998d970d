#include "core/layer_pencil.hpp"

#include "core/hermitian_eigen.hpp"

#include <deque>
#include <mutex>

#include <pthread.h>

namespace kovra::leads {
namespace {

/// The lock of the pencils kept, held across a fork (taken before, let go after in parent
/// and child) as the transverse modes' (core/per_mode_lead.cpp).
std::mutex& kept_pencils_lock() {
    static std::mutex* const mutex = [] {
        auto* made = new std::mutex();  // never destroyed: a fork may come at any time
        ::pthread_atfork([] { kept_pencils_lock().lock(); }, [] { kept_pencils_lock().unlock(); },
                         [] { kept_pencils_lock().unlock(); });
        return made;
    }();
    return *mutex;
}

bool same(const MatrixXr& a, const MatrixXr& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() && a.cwiseEqual(b).all();
}

std::size_t bytes_of(const LayerPencil& p) {
    return sizeof(double) * static_cast<std::size_t>(p.k.size() + p.s.size() + p.v.size() + p.e.size());
}

}  // namespace

std::shared_ptr<const LayerPencil> layer_pencil(const MatrixXr& k, const MatrixXr& s) {
    std::mutex& mutex = kept_pencils_lock();
    // Two stabilisers (+-1/2) of the two leads of a device, whose K differ unless one
    // mirrors the other.
    static std::deque<std::shared_ptr<const LayerPencil>> kept;
    constexpr std::size_t keep = 4;
    // A block too large to keep (above some 2,300 orbitals a layer) is left to A'(z)'s
    // factorisation: made anew at each energy, its eigensolve would cost about as much.
    if (3 * sizeof(double) * static_cast<std::size_t>(k.size()) > pencil_budget) return nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (same((*it)->k, k) && same((*it)->s, s)) {
                auto found = *it;
                kept.erase(it);
                kept.push_front(found);
                return found;
            }
    }
    auto pencil = std::make_shared<LayerPencil>();
    pencil->k = k;
    pencil->s = s;
    GeneralizedHermitianSolver<double> solver;
    if (solver.set_metric(s) != EigenStatus::ok || solver.solve(k, pencil->e, pencil->v) != EigenStatus::ok)
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_front(pencil);
    std::size_t held = 0;
    for (const auto& p : kept) held += bytes_of(*p);
    while (kept.size() > keep || (kept.size() > 1 && held > pencil_budget)) {
        held -= bytes_of(*kept.back());
        kept.pop_back();
    }
    return pencil;
}

}  // namespace kovra::leads
