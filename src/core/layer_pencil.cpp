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

}  // namespace

std::shared_ptr<const LayerPencil> layer_pencil(const MatrixXr& k, const MatrixXr& s) {
    std::mutex& mutex = kept_pencils_lock();
    // Two stabilisers (+-1/2) of the two leads of a device, whose K differ unless one
    // mirrors the other.
    static std::deque<std::shared_ptr<const LayerPencil>> kept;
    constexpr std::size_t keep = 4;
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
    if (kept.size() > keep) kept.pop_back();
    return pencil;
}

}  // namespace kovra::leads
