#pragma once
/** Plans a container reads once from its S and H and keeps for the energies after: the
 *  layers of its central block (central.cpp) and the parts of its chains' layers
 *  (split_solves.cpp).
 *
 * They are the container's own, in its __dict__ under "_plans", each with the arrays it
 * was read from (the same objects as S's and H's: nothing more is held) and the count of
 * in-place refills then: a plan holds while both are unchanged. The store pickles and
 * copies as an empty dict: a copy reads its plans again from its own arrays (a refill
 * count means nothing in another process). */
#include "common.hpp"

#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace kovra::lb {

/// One plan and what it was read from.
struct HeldPlan {
    long refills = -1;
    py::list arrays;
    std::shared_ptr<const void> plan;  ///< a plan of C++ objects (null: none)
    py::object value;                  ///< or of Python objects

    /// Whether the plan was made from `arrays` (the same objects, in order) with no refill since.
    bool holds(py::handle arrays) const;
    /// Note `arrays` and the refill count now as what the plan is made from.
    void made_from(py::list arrays);
};

/// A plan's name: its kind, and the spin and k-point it was read for (or -1).
using PlanKey = std::tuple<std::string, long, long>;

/// The container's plans (its store made on first use, or where a copy left an empty dict).
std::map<PlanKey, HeldPlan>& held_plans(py::handle container);

void define_held_plans(py::module_& m);

}  // namespace kovra::lb
