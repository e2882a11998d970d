// Surrounding: set-up, and the embedding of scattering-region arrays into the extended
// grids and back. Whole grids are gathered on the domain master, pasted there plane by
// plane, and handed back in parts.
#include "planes.hpp"
#include "surrounding.hpp"

#include "pyutil/errors.hpp"

namespace kovra::surrounding {

// Callers put no return after this call, so control must not come back from it: require_array, for
// one, would go on to treat a foreign object as an array.
void raise_value_error(const std::string& message) { kovra::py::raise_python(PyExc_ValueError, message); }
void raise_type_error(const std::string& message) { kovra::py::raise_python(PyExc_TypeError, message); }

// Checks without converting: a list or a scalar is refused, not turned into a new array. The
// result refers to the same Python object, so writing to its buffer changes the caller's array,
// which paste_inner depends on.
py::array require_array(py::handle obj, const std::string& what) {
    if (!py::isinstance<py::array>(obj))
        raise_type_error(what + ": expected a numpy array, got " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
    return py::reinterpret_borrow<py::array>(obj);
}

// Rank 0 must agree with the root that settle_master_step gives to broadcast_object.
bool is_master(py::handle comm) { return kovra::py::as_index(comm.attr("rank"), "communicator rank") == 0; }

// The widths count layers of whichever grid the caller works on, so for the fine grids they arrive
// already doubled. Both callers run this before their first collect; with the same nn on every
// process, a bad width therefore raises everywhere and nobody is left waiting.
std::pair<py::ssize_t, py::ssize_t> widths(py::handle nn, const char* what) {
    const py::ssize_t first = kovra::py::as_index(nn[py::int_(0)], "boundary width nn[0]");
    const py::ssize_t second = kovra::py::as_index(nn[py::int_(1)], "boundary width nn[1]");
    if (first < 1 || second < 1)
        raise_value_error(std::string(what) + ": the boundary widths must be at least one layer, got " +
                          std::to_string(first) + " and " + std::to_string(second));
    return {first, second};
}

// Collective: every process has to call it, also when nothing failed. If the master holds a
// ValueError "x", the others receive ("ValueError", "x") and raise the same type and text, while
// the master throws its own exception again.
void settle_master_step(py::handle comm, bool master, const std::exception_ptr& error) {
    // None stands for success, and it is what the other ranks pass in; their argument is not the
    // one sent, since the root is 0.
    py::object report = py::none();
    if (master && error) {
        std::string kind = "RuntimeError", message;
        try {
            std::rethrow_exception(error);
        } catch (py::error_already_set& e) {
            // matches also accepts subclasses, so a UnicodeDecodeError travels as ValueError.
            // Other Python errors, such as a KeyError, reach the other processes as RuntimeError.
            kind = e.matches(PyExc_ValueError) ? "ValueError" : e.matches(PyExc_TypeError) ? "TypeError" : kind;
            message = py::str(e.value()).cast<std::string>();
        } catch (py::value_error& e) {
            // pybind11's own value_error and type_error are C++ exceptions apart from
            // error_already_set. They derive from std::exception, so their handlers must stand
            // before the general one or the kind would be lost.
            kind = "ValueError";
            message = e.what();
        } catch (py::type_error& e) {
            kind = "TypeError";
            message = e.what();
        } catch (std::exception& e) {
            message = e.what();
        } catch (...) {
            message = "unknown C++ exception";
        }
        report = py::make_tuple(kind, message);
    }
    // The broadcast comes before the rethrow: a master that threw first would leave the other
    // processes waiting here.
    py::object shared = comm.attr("broadcast_object")(report, 0);
    if (master && error) std::rethrow_exception(error);
    if (!shared.is_none()) {
        py::tuple got = shared;
        // The lookup in builtins works because kind can only be ValueError, TypeError or
        // RuntimeError.
        kovra::py::raise_python(py::module_::import("builtins").attr(got[0]), got[1].cast<std::string>());
    }
}

// ---- set-up -------------------------------------------------------------------------------

void surrounding_init(py::object self, py::object tp) {
    // lead_num has to be set first, since initialize reads it from self for its loop over the
    // leads.
    self.attr("lead_num") = tp.attr("lead_num");
    self.attr("initialize")(tp);
}

void surrounding_initialize(py::module_ module, py::object self, py::object tp) {
    py::dict sides, bias_index, side_basis_index;
    // The dictionaries are attached while still empty and filled through the same references
    // below, so after a failure part-way self holds only the entries made so far.
    self.attr("sides") = sides;
    self.attr("bias_index") = bias_index;
    self.attr("side_basis_index") = side_basis_index;
    py::list directions;
    // The position in this list ties a lead to its direction: lead 0 is "-", lead 1 is "+".
    directions.append("-");
    directions.append("+");
    self.attr("directions") = directions;
    const auto lead_num = kovra::py::as_index(self.attr("lead_num"), "lead_num");
    py::object Side = module.attr("Side");
    for (std::int64_t i = 0; i < lead_num; ++i) {
        // A third lead has no direction: the list's IndexError, before any file is read.
        py::object direction = directions[py::int_(i)];
        py::object gd = tp.attr("gd");
        // The tuple makes this the single numpy lookup h_cv[2, 2]. Building a Side is collective,
        // so all processes must go through the leads in the same order.
        py::object side = Side(direction, tp.attr("wfs").attr("kd").attr("comm"), gd.attr("comm"),
                               gd.attr("h_cv")[py::make_tuple(2, 2)]);
        sides[direction] = side;
        bias_index[direction] = tp.attr("bias")[py::int_(i)];
        side_basis_index[direction] = tp.attr("lead_index")[py::int_(i)];
    }
    // A copy: later changes of tp.bnc do not reach it.
    py::object bnc = tp.attr("bnc");
    self.attr("nn") = module.attr("np").attr("array")(bnc[py::slice(py::none(), py::none(), py::none())]);
    self.attr("operator") = tp.attr("extended_calc").attr("hamiltonian").attr("poisson").attr("operators")[py::int_(0)];
    // Needs the filled sides dictionary; the lead files are read from here on. The call goes
    // through the attribute, so a Python subclass's override is the one that runs.
    self.attr("calculate_sides")();
    self.attr("allocate_workspace")();
    // Set last, so a set-up that raised does not mark the object as initialized.
    self.attr("initialized") = true;
}

void surrounding_allocate_workspace(py::module_ module, py::object self) {
    self.attr("ws") = module.attr("Surround_WS")("Surrounding");
}

void surrounding_calculate_sides(py::object self) {
    py::dict sides = self.attr("sides");
    // The keys are copied to a list in insertion order, "-" then "+". abstract_boundary is
    // collective, so each process must take the sides in this same order.
    py::list keys(sides.attr("keys")());
    for (py::handle key : keys) sides[key].attr("abstract_boundary")();
}

// ---- embedding ----------------------------------------------------------------------------

namespace {

py::ssize_t ndim_of(py::handle a) { return py::module_::import("numpy").attr("ndim")(a).cast<py::ssize_t>(); }

// Compares all axes but the last: (2, 8, 8, 28) and (2, 8, 8, 20) agree, whereas (8, 8, 28) and
// (2, 8, 8, 20) already differ in their number of axes.
bool same_other_axes(const py::array& a, const py::array& b) {
    if (a.ndim() != b.ndim()) return false;
    for (py::ssize_t d = 0; d + 1 < a.ndim(); ++d)
        if (a.shape(d) != b.shape(d)) return false;
    return true;
}

/// On the master: the scattering-region array `inner` pasted between the boundary
/// layers of the extended array `cap`, in place.
void paste_inner(py::handle tp, py::ssize_t nn0, py::ssize_t nn1, py::handle cap_obj, py::handle inner_obj,
                 bool spins) {
    py::array cap = require_array(cap_obj, "capsule: the gathered extended array");
    py::array inner = require_array(inner_obj, "capsule: the gathered scattering-region array");
    if (!same_other_axes(cap, inner))
        raise_value_error("capsule: the extended array of shape " + shape_text(cap) +
                          " and the scattering-region array of shape " + shape_text(inner) +
                          " differ in other axes than the transport axis");
    if (spins) {
        // Checking cap is enough, because inner was just found to have the same first axis.
        const auto ns = kovra::py::as_index(tp.attr("nspins"), "tp.nspins");
        if (cap.shape(0) != ns)
            raise_value_error("capsule: arrays of " + std::to_string(cap.shape(0)) + " spins for tp.nspins = " +
                              std::to_string(ns));
    }
    const py::ssize_t total = cap.shape(cap.ndim() - 1), length = inner.shape(inner.ndim() - 1);
    // With widths 4 and 4 around 20 layers the total must be 28. The paste then covers layers 4 to
    // 23 and leaves 0 to 3 and 24 to 27 as they were gathered.
    if (total != nn0 + length + nn1)
        raise_value_error("capsule: the extended grid has " + std::to_string(total) +
                          " layers along the transport axis, expected " + std::to_string(nn0 + length + nn1) + " = " +
                          std::to_string(nn0) + " + " + std::to_string(length) + " + " + std::to_string(nn1) +
                          " (the boundary widths around the scattering-region grid's layers)");
    paste_planes(cap, nn0, length, {PlaneTerm{inner, 0, 1.0}});
}

}  // namespace

// Every process must make the same sequence of collective calls: collect on gd, collect on gd0,
// the error broadcast, distribute on gd.
py::object surrounding_capsule(py::object self, py::object tp, py::object nn, py::object loc_in_array,
                               py::object in_cap_array, py::object gd, py::object gd0) {
    const auto w = widths(nn, "capsule");
    const py::ssize_t nn0 = w.first, nn1 = w.second;
    py::object ns = tp.attr("nspins");
    py::object ws = self.attr("ws");
    ws.attr("cap_array") = gd.attr("collect")(in_cap_array);
    ws.attr("in_array") = gd0.attr("collect")(loc_in_array);
    // Only loc_in_array decides about the spin axis; an in_cap_array with another number of axes
    // is caught on the master by same_other_axes.
    const bool spins = ndim_of(loc_in_array) == 4;
    py::object local = spins ? gd.attr("zeros")(ns) : gd.attr("zeros")();
    // The workspace and the caller share this one array, so changes to the returned array show in
    // ws.local_cap_array until the next call replaces it.
    ws.attr("local_cap_array") = local;
    py::object comm = gd.attr("comm");
    const bool master = is_master(comm);
    std::exception_ptr error;
    // A failure is kept in error instead of leaving the function, so the master still reaches the
    // broadcast the others wait in.
    if (master) error = attempt([&] { paste_inner(tp, nn0, nn1, ws.attr("cap_array"), ws.attr("in_array"), spins); });
    // The master alone knows whether the arrays fit: it says so before anyone scatters.
    settle_master_step(comm, master, error);
    gd.attr("distribute")(ws.attr("cap_array"), local);
    return local;
}

py::object surrounding_uncapsule(py::object self, py::object tp, py::object nn, py::object in_array, py::object gd,
                                 py::object gd0) {
    const auto w = widths(nn, "uncapsule");
    // Mind the names: nn1 and nn2 here are the left and right widths that capsule calls nn0 and
    // nn1.
    const py::ssize_t nn1 = w.first, nn2 = w.second;
    py::object ns = tp.attr("nspins");
    py::object ws = self.attr("ws");
    const bool spins = ndim_of(in_array) == 4;
    py::object dtype = in_array.attr("dtype");
    // Takes the input's element type, unlike capsule, which leaves the type to gd.
    py::object local = spins ? gd0.attr("zeros")(ns, py::arg("dtype") = dtype) : gd0.attr("zeros")(py::arg("dtype") = dtype);
    ws.attr("local_uncap_array") = local;
    // capsule uses the same workspace slot for the scattering-region array, so ws.in_array holds
    // whatever the latest of the two calls gathered.
    ws.attr("in_array") = gd.attr("collect")(in_array);
    py::object comm = gd.attr("comm");
    const bool master = is_master(comm);
    // Drops the result of an earlier call; on processes other than the master, None is also what
    // distribute is given.
    ws.attr("uncap_array") = py::none();
    std::exception_ptr error;
    if (master) {
        error = attempt([&] {
            py::array whole = require_array(ws.attr("in_array"), "uncapsule: the gathered extended array");
            // local is just this process's part of gd0, so only its number of axes serves as
            // reference. The full layer count comes from N_c.
            py::array ref = require_array(local, "uncapsule: the scattering-region grid's zeros");
            const py::ssize_t total = whole.shape(whole.ndim() - 1);
            const py::ssize_t length = kovra::py::as_index(gd0.attr("N_c")[py::int_(2)], "gd0.N_c[2]");
            if (whole.ndim() != ref.ndim())
                raise_value_error("uncapsule: the gathered extended array has shape " + shape_text(whole) +
                                  ", which does not match the scattering-region grid's arrays");
            // For widths 4 and 4 and N_c[2] = 20 the total must be 28, and the cut keeps layers 4
            // to 23.
            if (total != nn1 + length + nn2)
                raise_value_error("uncapsule: the extended grid has " + std::to_string(total) +
                                  " layers along the transport axis, expected " + std::to_string(nn1 + length + nn2) +
                                  " = " + std::to_string(nn1) + " + " + std::to_string(length) + " + " +
                                  std::to_string(nn2) + " (the boundary widths around the scattering-region grid's " +
                                  "layers)");
            ws.attr("uncap_array") = cut_planes(whole, nn1, length);
        });
    }
    settle_master_step(comm, master, error);
    // The error was shared over gd.comm but the scatter runs on gd0, so both grids need the same
    // communicator with the same rank 0.
    gd0.attr("distribute")(ws.attr("uncap_array"), local);
    return local;
}

}  // namespace kovra::surrounding
