// Surrounding: the bias combination of the extended grids, the extra density, and the
// per-iteration updates that join the scattering region with the boundary regions.
//
// The sides keep their lead's layers unshifted; every combination adds the current bias
// shift (eV over Hartree, the same sign as the lead's bias) to those stored layers, never
// to values already on a grid, so a combination repeated at one bias gives the same grids.
#include "planes.hpp"
#include "surrounding.hpp"

#include "pyutil/agree.hpp"
#include "pyutil/errors.hpp"

#include <algorithm>

namespace kovra::surrounding {

namespace {

py::object binary(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

/// a + b and a * b as Python computes them (numpy arrays and scalars).
py::object add(py::handle a, py::handle b) { return binary(PyNumber_Add(a.ptr(), b.ptr())); }
py::object multiply(py::handle a, py::handle b) { return binary(PyNumber_Multiply(a.ptr(), b.ptr())); }

/// The bias shifts of the two sides, in Hartree: bias_index[d] / Hartree.
std::pair<double, double> bias_shifts(py::module_ module, py::handle self) {
    py::object bias_index = self.attr("bias_index");
    const double hartree = module.attr("Hartree").cast<double>();
    return {py::float_(bias_index["-"]).cast<double>() / hartree, py::float_(bias_index["+"]).cast<double>() / hartree};
}

struct Boundary {
    py::object vHt_g, vHt_g1, nt_sg, nt_sG, vt_sG;
};

Boundary boundary_of(py::handle side) {
    return {side.attr("boundary_vHt_g"), side.attr("boundary_vHt_g1"), side.attr("boundary_nt_sg"),
            side.attr("boundary_nt_sG"), side.attr("boundary_vt_sG")};
}

/// On the master: `layers` of one side must be `whole`'s other axes by `width` layers.
py::array fitting(py::handle layers, const py::array& whole, py::ssize_t width, const char* side, const char* name,
                  const char* grid) {
    if (!py::isinstance<py::array>(layers))
        raise_type_error(std::string("side '") + side + "': " + name + " is " +
                         py::str(py::type::handle_of(layers).attr("__name__")).cast<std::string>() +
                         ", not a numpy array (a side's boundary layers live on the domain master)");
    py::array a = py::reinterpret_borrow<py::array>(layers);
    bool axes = a.ndim() == whole.ndim();
    for (py::ssize_t d = 0; axes && d + 1 < whole.ndim(); ++d) axes = a.shape(d) == whole.shape(d);
    if (!axes) {
        std::vector<py::ssize_t> expected(whole.shape(), whole.shape() + whole.ndim());
        expected.back() = width;
        raise_value_error(std::string("side '") + side + "': " + name + " of shape " + shape_text(a) +
                          " does not fit the extended " + grid + " grid: expected " + shape_text(expected));
    }
    if (a.shape(a.ndim() - 1) != width)
        raise_value_error(std::string("side '") + side + "': " + name + " has " + std::to_string(a.shape(a.ndim() - 1)) +
                          " layers along the transport axis, expected " + std::to_string(width) +
                          " (the boundary width on the " + grid + " grid)");
    return a;
}

/// Both boundary regions must fit side by side into `whole`'s transport axis.
void check_room(const py::array& whole, py::ssize_t left, py::ssize_t right, const char* grid) {
    const py::ssize_t length = whole.shape(whole.ndim() - 1);
    if (left + right > length)
        raise_value_error("combine: boundary widths " + std::to_string(left) + " and " + std::to_string(right) +
                          " do not fit into the " + std::to_string(length) + " layers of the extended " + grid +
                          " grid");
}

}  // namespace

void surrounding_reset_bias(py::object self, py::object tp) {
    py::object bias = tp.attr("bias");
    self.attr("bias") = bias;
    py::dict bias_index = self.attr("bias_index");
    py::object directions = self.attr("directions");
    const auto lead_num = kovra::py::as_index(self.attr("lead_num"), "lead_num");
    // The numbers of this moment: a later in-place change of tp.bias shows through
    // self.bias but takes effect only at the next reset_bias.
    for (std::int64_t i = 0; i < lead_num; ++i) bias_index[directions[py::int_(i)]] = bias[py::int_(i)];
    self.attr("combine")(tp);
}

void surrounding_combine(py::module_ module, py::object self, py::object tp) {
    const auto coarse = widths(self.attr("nn"), "combine");
    const py::ssize_t f0 = 2 * coarse.first, f1 = 2 * coarse.second;  // fine widths
    py::object ham = tp.attr("extended_calc").attr("hamiltonian");
    py::object finegd = ham.attr("finegd"), gd = ham.attr("gd");
    const auto shifts = bias_shifts(module, self);
    py::dict sides = self.attr("sides");
    const Boundary left = boundary_of(sides["-"]), right = boundary_of(sides["+"]);
    py::object ns = tp.attr("nspins");
    py::object comm = tp.attr("gd").attr("comm");
    const bool master = is_master(comm);
    const bool fixed = py::bool_(tp.attr("fixed"));

    // What every process does on its own (the solvers' set-up) fails on some processes
    // only: that failure is carried to the agreement before the grids are scattered.
    std::exception_ptr own = attempt([&] {
        if (!ham.attr("vt_sg").is_none()) return;
        // First combination: the extended grids and the Poisson solvers come into being.
        ham.attr("vt_sg") = finegd.attr("empty")(ham.attr("nspins"));
        ham.attr("vHt_g") = finegd.attr("zeros")();
        ham.attr("vt_sG") = gd.attr("zeros")(ham.attr("nspins"));
        ham.attr("poisson").attr("initialize")();
        if (!fixed) tp.attr("inner_poisson").attr("initialize")();
    });

    py::object vHt_g = py::none(), extra_vHt_g = py::none(), nt_sg = py::none(), nt_sG = py::none();
    std::exception_ptr error;
    if (master && own) error = own;
    if (master && !own) {
        error = attempt([&] {
            vHt_g = finegd.attr("zeros")(py::arg("global_array") = true);
            extra_vHt_g = finegd.attr("zeros")(py::arg("global_array") = true);
            nt_sg = finegd.attr("zeros")(ns, py::arg("global_array") = true);
            nt_sG = gd.attr("zeros")(ns, py::arg("global_array") = true);
            py::array v = vHt_g, extra = extra_vHt_g, n_g = nt_sg, n_G = nt_sG;
            // Every side's layers must fit before anything is written or scattered.
            py::array b0 = fitting(left.vHt_g, v, f0, "-", "boundary_vHt_g", "fine");
            py::array b01 = fitting(left.vHt_g1, v, f0, "-", "boundary_vHt_g1", "fine");
            py::array b1 = fitting(right.vHt_g, v, f1, "+", "boundary_vHt_g", "fine");
            py::array b11 = fitting(right.vHt_g1, v, f1, "+", "boundary_vHt_g1", "fine");
            py::array n0 = fitting(left.nt_sg, n_g, f0, "-", "boundary_nt_sg", "fine");
            py::array n1 = fitting(right.nt_sg, n_g, f1, "+", "boundary_nt_sg", "fine");
            py::array c0 = fitting(left.nt_sG, n_G, coarse.first, "-", "boundary_nt_sG", "coarse");
            py::array c1 = fitting(right.nt_sG, n_G, coarse.second, "+", "boundary_nt_sG", "coarse");
            check_room(v, f0, f1, "fine");
            check_room(n_G, coarse.first, coarse.second, "coarse");

            const py::ssize_t L = v.shape(v.ndim() - 1), Lc = n_G.shape(n_G.ndim() - 1);
            // The Hartree potential: each lead's layers raised by its own bias, zero between.
            paste_planes(v, 0, f0, {PlaneTerm{b0, 0, 1.0}}, shifts.first);
            paste_planes(v, L - f1, f1, {PlaneTerm{b1, 0, 1.0}}, shifts.second);
            // The extra potential on the innermost mnn layers of each boundary region:
            // this end's own potential (with its shift) less the other lead's potential
            // resampled toward this end.
            const py::ssize_t mnn = std::min(f0, f1);
            paste_planes(extra, f0 - mnn, mnn, {PlaneTerm{b0, f0 - mnn, 1.0}, PlaneTerm{b11, f1 - mnn, -1.0}},
                         shifts.first);
            paste_planes(extra, L - f1, mnn, {PlaneTerm{b1, 0, 1.0}, PlaneTerm{b01, 0, -1.0}}, shifts.second);
            // The densities carry no shift.
            paste_planes(n_g, 0, f0, {PlaneTerm{n0, 0, 1.0}});
            paste_planes(n_g, L - f1, f1, {PlaneTerm{n1, 0, 1.0}});
            paste_planes(n_G, 0, coarse.first, {PlaneTerm{c0, 0, 1.0}});
            paste_planes(n_G, Lc - coarse.second, coarse.second, {PlaneTerm{c1, 0, 1.0}});
        });
        if (error) vHt_g = extra_vHt_g = nt_sg = nt_sG = py::none();
    }
    settle_master_step(comm, master, error);

    if (fixed && !own) {
        // Fixed boundaries: the inner solver takes the shifted boundary potentials (whole
        // grids on the master, None elsewhere) at every bias.
        own = attempt([&] {
            if (master)
                tp.attr("inner_poisson").attr("initialize")(add(left.vHt_g, py::float_(shifts.first)),
                                                           add(right.vHt_g, py::float_(shifts.second)));
            else
                tp.attr("inner_poisson").attr("initialize")(py::none(), py::none());
        });
    }
    kovra::py::agree_on_failure(comm, own, "combine");

    py::object loc_extra_vHt_g = finegd.attr("zeros")();
    self.attr("nt_sg") = finegd.attr("zeros")(ns);
    self.attr("nt_sG") = gd.attr("zeros")(ns);
    gd.attr("distribute")(nt_sG, self.attr("nt_sG"));
    finegd.attr("distribute")(nt_sg, self.attr("nt_sg"));
    finegd.attr("distribute")(vHt_g, ham.attr("vHt_g"));
    finegd.attr("distribute")(extra_vHt_g, loc_extra_vHt_g);
    self.attr("get_extra_density")(tp, loc_extra_vHt_g);
}

void surrounding_get_extra_density(py::object self, py::object tp, py::object vHt_g) {
    py::object ws = self.attr("ws");
    py::object finegd1 = tp.attr("finegd1");
    const auto error = attempt([&] {
        ws.attr("rhot_g") = finegd1.attr("zeros")();
        // As the operator gives it: the calculator's use decides the convention.
        self.attr("operator").attr("apply")(vHt_g, ws.attr("rhot_g"));
    });
    // The operator may fail on one process only, after its own exchange: the domains
    // agree before the charge is gathered.
    kovra::py::agree_on_failure(finegd1.attr("comm"), error, "get_extra_density");
    self.attr("extra_rhot_g") =
        self.attr("uncapsule")(tp, multiply(self.attr("nn"), py::int_(2)), ws.attr("rhot_g"), finegd1, tp.attr("finegd"));
}

void surrounding_combine_vHt_g(py::object self, py::object tp, py::object vHt_g) {
    py::object ham = tp.attr("extended_calc").attr("hamiltonian");
    py::object extended = ham.attr("vHt_g");
    ham.attr("vHt_g") = self.attr("capsule")(tp, multiply(self.attr("nn"), py::int_(2)), vHt_g, extended,
                                             tp.attr("finegd1"), tp.attr("finegd"));
}

py::object surrounding_combine_nt_sG(py::object self, py::object tp, py::object nt_sG) {
    self.attr("nt_sG") = self.attr("capsule")(tp, self.attr("nn"), nt_sG, self.attr("nt_sG"), tp.attr("gd1"), tp.attr("gd"));
    return self.attr("nt_sG");
}

void surrounding_combine_dH_asp(py::module_ module, py::object self, py::object tp, py::object dH_asp) {
    py::object ham = tp.attr("extended_calc").attr("hamiltonian");
    py::object comm = tp.attr("extended_calc").attr("gd").attr("comm");
    const auto error = attempt([&] {
        if (!py::isinstance<py::list>(dH_asp))
            raise_type_error("combine_dH_asp: dH_asp must be the list of the scattering region's corrections, not " +
                             py::str(py::type::handle_of(dH_asp).attr("__name__")).cast<std::string>());
        // The extended calculation's atoms: the scattering region's, then the '-' lead's,
        // then the '+' lead's (a new list; the caller's stays as it is).
        auto all_dH_asp = py::reinterpret_steal<py::list>(PySequence_List(dH_asp.ptr()));
        if (!all_dH_asp) throw py::error_already_set();
        py::dict sides = self.attr("sides");
        py::object directions = self.attr("directions");
        const auto lead_num = kovra::py::as_index(self.attr("lead_num"), "lead_num");
        for (std::int64_t i = 0; i < lead_num; ++i)
            for (py::handle item : sides[directions[py::int_(i)]].attr("dH_asp")) all_dH_asp.append(item);
        py::dict mine;
        ham.attr("dH_asp") = mine;
        py::object zeros_like = module.attr("np").attr("zeros_like");
        for (auto item : py::dict(tp.attr("extended_D_asp"))) mine[item.first] = zeros_like(item.second);
        module.attr("distribute_atomic_matrices")(all_dH_asp, mine, ham.attr("setups"));
    });
    // The atoms are spread over the processes: a list that misses one of them fails
    // where that atom lives, and every process must learn of it.
    kovra::py::agree_on_failure(comm, error, "combine_dH_asp");
}

void surrounding_refresh_vt_sG(py::module_ module, py::object self, py::object tp) {
    const auto nn = widths(self.attr("nn"), "refresh_vt_sG");
    py::object gd = tp.attr("extended_calc").attr("gd");
    py::object ham = tp.attr("extended_calc").attr("hamiltonian");
    const auto shifts = bias_shifts(module, self);
    py::object ws = self.attr("ws");
    ws.attr("vt_sG") = gd.attr("collect")(ham.attr("vt_sG"));
    py::object comm = gd.attr("comm");
    const bool master = is_master(comm);
    std::exception_ptr error;
    if (master) {
        error = attempt([&] {
            py::array whole = require_array(ws.attr("vt_sG"), "refresh_vt_sG: the gathered effective potential");
            py::dict sides = self.attr("sides");
            py::array b0 = fitting(sides["-"].attr("boundary_vt_sG"), whole, nn.first, "-", "boundary_vt_sG", "coarse");
            py::array b1 = fitting(sides["+"].attr("boundary_vt_sG"), whole, nn.second, "+", "boundary_vt_sG", "coarse");
            check_room(whole, nn.first, nn.second, "coarse");
            const py::ssize_t L = whole.shape(whole.ndim() - 1);
            // The stored layers plus this bias's shift; the inner layers stay as collected.
            paste_planes(whole, 0, nn.first, {PlaneTerm{b0, 0, 1.0}}, shifts.first);
            paste_planes(whole, L - nn.second, nn.second, {PlaneTerm{b1, 0, 1.0}}, shifts.second);
        });
    }
    settle_master_step(comm, master, error);
    gd.attr("distribute")(ws.attr("vt_sG"), ham.attr("vt_sG"));
}

}  // namespace kovra::surrounding
