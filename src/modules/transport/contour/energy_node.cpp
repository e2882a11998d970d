// EnergyNode: the nodes of one energy integral with their weights, Fermi factors and
// lead self-energies, accumulated batch by batch.
#include "common.hpp"

namespace kovra::contour::bind {

namespace {

[[noreturn]] void raise_node_type() { throw py::type_error("unkown EnergyNode type"); }

// A `type` that is not a str counts as no match instead of raising, so the callers' if-chains fall
// through to raise_node_type.
bool type_is(py::handle type, const char* text) {
    return py::isinstance<py::str>(type) && py::cast<std::string>(type) == text;
}

// The record lives in Python attributes set on `self`, so the instance has to be constructed
// before the first attribute is stored. energy_node_add relies on the list shapes laid out here.
void energy_node_init(py::detail::value_and_holder& v_h, py::object type, py::object nlead) {
    py::object self = py::reinterpret_borrow<py::object>(construct_instance<EnergyNodeState>(v_h));
    // operator.index takes any integer-like object and refuses a float with a TypeError.
    // `lead_num` keeps the object as it was passed, not this converted count.
    const auto n = py::cast<py::ssize_t>(py::module_::import("operator").attr("index")(nlead));
    self.attr("type") = type;
    self.attr("num") = 0;
    self.attr("lead_num") = nlead;
    self.attr("energy") = py::list();
    self.attr("weight") = py::list();
    self.attr("nres") = 0;
    py::list sigma;
    // Each lead needs a list of its own: one list shared between them would mix the self-energies
    // that energy_node_add extends per lead.
    for (py::ssize_t i = 0; i < n; ++i) sigma.append(py::list());
    self.attr("sigma") = sigma;
    if (type_is(type, "eq")) {
        self.attr("fermi_factor") = py::list();
    } else if (type_is(type, "ne")) {
        py::list ff;
        // For two leads this gives [[[], []], [[], []]]. The pair is turned from a tuple into a
        // list, and its two inner lists are extended in place later.
        for (py::ssize_t i = 0; i < n; ++i) ff.append(py::list(py::make_tuple(py::list(), py::list())));
        self.attr("fermi_factor") = ff;
    } else {
        raise_node_type();
    }
}

// The lengths of the four arguments are not compared with each other, so the caller must pass
// batches that match node for node.
void energy_node_add(py::object self, py::object elist, py::object wlist, py::object flist, py::object siglist) {
    // The length is taken before any list grows, so an `elist` without one raises while the record
    // is still unchanged. With num = 5, a batch of 3 energies gives 8.
    self.attr("num") = py::int_(py::cast<py::ssize_t>(self.attr("num")) + static_cast<py::ssize_t>(py::len(elist)));
    self.attr("energy").attr("extend")(elist);
    self.attr("weight").attr("extend")(wlist);
    py::object type = self.attr("type");
    const auto lead_num = py::cast<py::ssize_t>(self.attr("lead_num"));
    if (type_is(type, "eq")) {
        self.attr("fermi_factor").attr("extend")(flist);
    } else if (type_is(type, "ne")) {
        py::object ff = self.attr("fermi_factor");
        for (py::ssize_t i = 0; i < lead_num; ++i)
            for (int j = 0; j < 2; ++j) ff[py::int_(i)][py::int_(j)].attr("extend")(flist[py::int_(i)][py::int_(j)]);
    } else {
        raise_node_type();
    }
    py::object sigma = self.attr("sigma");
    // The leads run from 0 to lead_num - 1, so a shorter `siglist` raises at the first lead it
    // lacks and entries past the last lead are not read.
    for (py::ssize_t i = 0; i < lead_num; ++i) sigma[py::int_(i)].attr("extend")(siglist[py::int_(i)]);
}

}  // namespace

py::object bind_energy_node(py::module_& m) {
    py::class_<EnergyNodeState> cls(m, "EnergyNode", py::dynamic_attr(), R"doc(
The nodes of one energy integral: energies, weights, Fermi factors and per-lead
self-energies, appended batch by batch.

EnergyNode(type, nlead): `type` "eq" (one Fermi factor per node) or "ne" (per lead a
pair of Fermi-factor lists); any other type raises TypeError.
)doc");
    cls.def("__init__", &energy_node_init, py::detail::is_new_style_constructor(), py::arg("type"), py::arg("nlead"));
    cls.def("add", &energy_node_add, py::arg("elist"), py::arg("wlist"), py::arg("flist"), py::arg("siglist"),
            R"doc(Append a batch: energies `elist`, weights `wlist`, Fermi factors `flist` ("eq": one
sequence; "ne": per lead a pair of sequences) and self-energies `siglist` (per lead).)doc");
    // This count stands apart from `num`: it starts at 0 and energy_node_add leaves it alone.
    cls.def("set_nres", [](py::object self, py::object nres) { self.attr("nres") = nres; }, py::arg("nres"),
            "Store the number of residue nodes.");
    add_dict_pickling<EnergyNodeState>(cls);
    return cls;
}

}  // namespace kovra::contour::bind
