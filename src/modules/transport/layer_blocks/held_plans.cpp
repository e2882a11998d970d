#include "held_plans.hpp"

#include "central.hpp"

namespace kovra::lb {

namespace {

/// What a container keeps in its __dict__ under "_plans".
struct PlanStore {
    std::map<PlanKey, HeldPlan> plans;
};

}  // namespace

bool HeldPlan::holds(py::handle now) const {
    if (refills != refill_count() || py::len(arrays) != py::len(now)) return false;
    for (std::size_t k = 0; k < py::len(now); ++k)
        if (!py::object(arrays[k]).is(now[py::int_(k)])) return false;
    return true;
}

void HeldPlan::made_from(py::list now) {
    arrays = std::move(now);
    refills = refill_count();
}

std::map<PlanKey, HeldPlan>& held_plans(py::handle container) {
    py::dict d = container.attr("__dict__");
    py::object store = d.contains("_plans") ? py::object(d["_plans"]) : py::object(py::none());
    if (!py::isinstance<PlanStore>(store)) {
        store = py::cast(PlanStore());
        d["_plans"] = store;
    }
    // (the container's __dict__ keeps it alive while the caller holds the container)
    return store.cast<PlanStore&>().plans;
}

void define_held_plans(py::module_& m) {
    py::class_<PlanStore> cls(m, "_PlanStore", "The plans a container keeps; copies as an empty dict.");
    cls.def("__reduce__", [](const PlanStore&) {
        return py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type)),
                              py::tuple());
    });
    // The module's names are its interface's alone: the type is held (for good) here
    // instead, and stays registered.
    cls.inc_ref();
    py::delattr(m, "_PlanStore");
}

}  // namespace kovra::lb
