// Side: one electrode's boundary layers, read from its lead file and resampled to the
// scattering region's grid spacing.
#include "planes.hpp"
#include "surrounding.hpp"

#include "pyutil/agree.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/stored_arrays.hpp"

#include <vector>

namespace kovra::surrounding {

namespace {

const char* const boundary_names[] = {"boundary_vHt_g", "boundary_vHt_g1", "boundary_vt_sg_line", "boundary_nt_sg",
                                      "boundary_rhot_g_line", "boundary_vt_sG", "boundary_nt_sG"};

/// The domain split of the lead grid: the package setting as the module holds it. An
/// integer only asserts the domain communicator's size and leaves the choice to
/// decompose_domain, as does None; three counts are taken as they are.
py::object lead_parsize(py::module_ module, py::handle domain_comm, py::handle N_c) {
    py::object setting = module.attr("parsize_domain");
    py::object size = domain_comm.attr("size");
    py::object parsize_c = setting;
    if (py::isinstance(setting, py::module_::import("numbers").attr("Integral"))) {
        if (!setting.equal(size)) kovra::py::raise_bare(PyExc_AssertionError);
        parsize_c = py::none();
    }
    if (parsize_c.is_none()) parsize_c = module.attr("decompose_domain")(N_c, size);
    return module.attr("np").attr("array")(parsize_c);
}

void boundary_from_lead_file(py::module_ module, py::object self, bool keep, py::object direction, py::object data,
                             py::object parsize_c);

std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

/// The three counts of a grid size the lead file states ("N_c", "fine_N_c").
std::vector<py::ssize_t> grid_counts(const py::dict& data, const char* key) {
    py::object value = data[py::str(key)];
    py::object a = kovra::py::stored_numbers(value, key);
    const std::string kind = py::str(a.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u")
        kovra::py::raise_python(PyExc_TypeError, std::string(key) + " must hold three whole numbers, not " +
                                                     std::string(py::repr(value)));
    if (py::len(a.attr("shape")) != 1 || py::len(a) != 3)
        kovra::py::raise_python(PyExc_ValueError, std::string(key) + " must hold three grid-point counts, got " +
                                                      std::string(py::repr(value)));
    std::vector<py::ssize_t> out;
    for (int c = 0; c < 3; ++c) {
        const std::int64_t n = kovra::py::as_index(a[py::int_(c)], key);
        if (n < 1)
            kovra::py::raise_python(PyExc_ValueError, std::string(key) + " must hold positive counts, got " +
                                                          std::string(py::repr(value)));
        out.push_back(static_cast<py::ssize_t>(n));
    }
    return out;
}

/// A grid array of the lead file: real numbers of exactly the shape its grid sizes state
/// (an empty or misshapen array would be resampled into NaN or a grid of another size).
void check_grid_array(const py::dict& data, const char* key, std::vector<py::ssize_t> shape) {
    py::object value = data[py::str(key)];
    if (!py::isinstance<py::array>(value))
        kovra::py::raise_python(PyExc_TypeError, std::string(key) + " must be an array of real numbers, not a " +
                                                     type_name(value));
    py::array a = py::reinterpret_borrow<py::array>(value);
    const char k = a.dtype().kind();
    if (k != 'f' && k != 'i' && k != 'u')
        kovra::py::raise_python(PyExc_TypeError, std::string(key) + " holds elements of type " +
                                                     std::string(py::str(a.dtype())) + ", not real numbers");
    bool same = a.ndim() == static_cast<py::ssize_t>(shape.size());
    for (std::size_t i = 0; same && i < shape.size(); ++i) same = a.shape(i) == shape[i];
    if (!same) {
        std::string want = "(";
        for (std::size_t i = 0; i < shape.size(); ++i) want += (i ? ", " : "") + std::to_string(shape[i]);
        kovra::py::raise_python(PyExc_ValueError, std::string(key) + " has shape " + std::string(py::str(a.attr("shape"))) +
                                                      ", where the file's grid sizes (N_c, fine_N_c, nspins) ask for " +
                                                      want + (shape.size() == 1 ? ",)" : ")"));
    }
}

/// The lead file's record, checked before any of its counts sizes a grid or a loop.
void check_lead_record(py::handle record) {
    if (!py::isinstance<py::dict>(record))
        kovra::py::raise_python(PyExc_TypeError, "a lead file holds a dict of the lead's grids, not a " + type_name(record));
    py::dict data = py::reinterpret_borrow<py::dict>(record);
    for (const char* key : {"N_c", "fine_N_c", "nspins", "cell_cv", "pbc_c", "vHt_g", "vt_sg", "nt_sg", "rhot_g",
                            "vt_sG", "nt_sG", "D_asp", "dH_asp"})
        if (!data.contains(key)) kovra::py::raise_python(PyExc_KeyError, std::string("the lead file has no ") + key);
    // The grids are N_c and its refinement 2 N_c; fine_N_c[2] counts the fine layers the
    // boundary takes (at most the refined grid's).
    const auto N = grid_counts(data, "N_c"), layers = grid_counts(data, "fine_N_c");
    const std::vector<py::ssize_t> fine{2 * N[0], 2 * N[1], 2 * N[2]};
    if (layers[2] > fine[2])
        kovra::py::raise_python(PyExc_ValueError, "fine_N_c " + std::string(py::repr(data["fine_N_c"])) + " asks for " +
                                                      std::to_string(layers[2]) + " fine layers, where the grid of N_c " +
                                                      std::string(py::repr(data["N_c"])) + " has " +
                                                      std::to_string(fine[2]));
    py::object nspins_obj = data["nspins"];
    if (PyBool_Check(nspins_obj.ptr()) || !PyIndex_Check(nspins_obj.ptr()))
        kovra::py::raise_python(PyExc_TypeError, "nspins must be 1 or 2, not " + std::string(py::repr(nspins_obj)));
    const std::int64_t nspins = kovra::py::as_index(nspins_obj, "nspins");
    if (nspins != 1 && nspins != 2)
        kovra::py::raise_python(PyExc_ValueError, "nspins must be 1 or 2, not " + std::to_string(nspins));
    const auto ns = static_cast<py::ssize_t>(nspins);
    check_grid_array(data, "cell_cv", {3, 3});
    for (const char* key : {"vHt_g", "rhot_g"}) check_grid_array(data, key, fine);
    for (const char* key : {"vt_sg", "nt_sg"}) check_grid_array(data, key, {ns, fine[0], fine[1], fine[2]});
    for (const char* key : {"vt_sG", "nt_sG"}) check_grid_array(data, key, {ns, N[0], N[1], N[2]});
    py::object pbc = kovra::py::stored_numbers(data["pbc_c"], "pbc_c");
    if (py::len(pbc.attr("shape")) != 1 || py::len(pbc) != 3)
        kovra::py::raise_python(PyExc_ValueError, "pbc_c must hold three flags, got " + std::string(py::repr(data["pbc_c"])));
}

void abstract_boundary_steps(py::module_ module, py::object self, bool keep) {
    // The left lead (direction "-", lead 0) is stored in Lead_0, the right one in Lead_1;
    // another direction is a KeyError before anything is read.
    py::dict names;
    names["-"] = "Lead_0";
    names["+"] = "Lead_1";
    py::object direction = self.attr("direction");
    py::object filename = names[direction];
    py::object data = self.attr("tio").attr("read_data")(py::arg("filename") = filename, py::arg("option") = "Lead");
    // What the lead file's values make fail names it (the domain setting aside).
    const std::string file = py::str(self.attr("tio").attr("dir_name")).cast<std::string>() + "/" +
                             filename.cast<std::string>();
    py::object N_c;
    kovra::py::naming_file(file, [&] {
        check_lead_record(data);
        N_c = data["N_c"];
    });
    py::object parsize_c = lead_parsize(module, self.attr("domain_comm"), N_c);
    kovra::py::naming_file(file, [&] { boundary_from_lead_file(module, self, keep, direction, data, parsize_c); });
}

void boundary_from_lead_file(py::module_ module, py::object self, bool keep, py::object direction, py::object data,
                             py::object parsize_c) {
    py::object fine_N_c = data["fine_N_c"];
    py::ssize_t nn = kovra::py::as_index(fine_N_c[py::int_(2)], "the lead file's fine_N_c[2]");
    py::object N_c = data["N_c"];
    py::object cell_cv = data["cell_cv"];
    py::object pbc_c = data["pbc_c"];
    py::object domain_comm = self.attr("domain_comm");

    py::object vHt_g = data["vHt_g"];
    py::object vt_sg = data["vt_sg"];
    py::object nt_sg = data["nt_sg"];
    py::object rhot_g = data["rhot_g"];
    py::object vt_sG = data["vt_sG"];
    py::object nt_sG = data["nt_sG"];
    if (keep) {
        self.attr("vHt_g") = vHt_g;
        self.attr("vt_sg") = vt_sg;
        self.attr("nt_sg") = nt_sg;
        self.attr("rhot_g") = rhot_g;
        self.attr("vt_sG") = vt_sG;
        self.attr("nt_sG") = nt_sG;
    }
    self.attr("D_asp") = data["D_asp"];
    self.attr("dH_asp") = data["dH_asp"];

    py::object gd = module.attr("GridDescriptor")(N_c, cell_cv, pbc_c, domain_comm, parsize_c);
    py::object finegd = gd.attr("refine")();
    for (const char* name : boundary_names) self.attr(name) = py::none();
    if (kovra::py::as_index(self.attr("tio").attr("domain_comm").attr("rank"), "domain rank") != 0) return;

    // The domain master keeps the whole boundary region, resampled along the transport
    // axis to the device's spacing: fine arrays to h_cz / 2, coarse ones to h_cz.
    py::object interpolate_array = module.attr("interpolate_array");
    py::object aa1d = module.attr("aa1d");
    self.attr("boundary_vHt_g") = side_slice(self, py::int_(nn), vHt_g);
    self.attr("boundary_nt_sg") = side_slice(self, py::int_(nn), nt_sg);
    py::str other(direction.equal(py::str("-")) ? "+" : "-");
    py::float_ h(self.attr("h_cz").cast<double>() / 2.0);
    // The Hartree potential twice: toward this side's own end, and toward the other end
    // (the extra potential pairs each end with the other lead's layers).
    py::object first = self.attr("boundary_vHt_g").attr("copy")();
    py::object second = self.attr("boundary_vHt_g").attr("copy")();
    if (keep) {
        self.attr("b_vHt_g0") = first;
        self.attr("b_vHt_g1") = second;
    }
    self.attr("boundary_vHt_g") = interpolate_array(first, finegd, h, direction);
    self.attr("boundary_vHt_g1") = interpolate_array(second, finegd, h, other);
    py::object vt_sg1 = interpolate_array(vt_sg, finegd, h, direction);
    if (keep) self.attr("vt_sg1") = vt_sg1;
    self.attr("boundary_vt_sg_line") = aa1d(vt_sg1);
    self.attr("boundary_nt_sg") = interpolate_array(self.attr("boundary_nt_sg"), finegd, h, direction);
    py::object rhot_g1 = interpolate_array(rhot_g, finegd, h, direction);
    if (keep) self.attr("rhot_g1") = rhot_g1;
    self.attr("boundary_rhot_g_line") = aa1d(rhot_g1);

    // The coarse layers: half the fine count (the file's N_c is not consulted).
    nn = nn / 2;  // nn >= 0: floor division
    h = py::float_(self.attr("h_cz").cast<double>());
    self.attr("boundary_vt_sG") = side_slice(self, py::int_(nn), vt_sG);
    self.attr("boundary_nt_sG") = side_slice(self, py::int_(nn), nt_sG);
    self.attr("boundary_vt_sG") = interpolate_array(self.attr("boundary_vt_sG"), gd, h, direction);
    self.attr("boundary_nt_sG") = interpolate_array(self.attr("boundary_nt_sG"), gd, h, direction);
}

}  // namespace

void side_init(py::module_ module, py::object self, py::object direction, py::object kpt_comm,
               py::object domain_comm, py::object h) {
    self.attr("direction") = direction;
    self.attr("kpt_comm") = kpt_comm;
    self.attr("domain_comm") = domain_comm;
    self.attr("tio") = module.attr("Transport_IO")(kpt_comm, domain_comm);
    self.attr("h_cz") = h;
}

void side_abstract_boundary(py::module_ module, py::object self, bool keep) {
    py::object domain_comm = self.attr("domain_comm");
    const auto error = attempt([&] { abstract_boundary_steps(module, self, keep); });
    // Only the domain master resamples: should it fail (a lead spacing that does not
    // divide the device's, say), the others must not go on into the next collective.
    kovra::py::agree_on_failure(domain_comm, error, keep ? "abstract_boundary1" : "abstract_boundary");
}

py::array side_slice(py::object, py::object nn_obj, py::object in_array) {
    py::ssize_t nn = kovra::py::as_index(nn_obj, "slice: nn");
    py::array a = require_array(in_array, "slice: in_array");
    if (a.ndim() != 3 && a.ndim() != 4)
        raise_value_error("slice: expected a grid array of three axes, or four with the spin first, got shape " +
                          shape_text(a));
    const py::ssize_t n = a.shape(a.ndim() - 1);
    if (nn > n)
        kovra::py::raise_python(PyExc_IndexError, "slice: " + std::to_string(nn) + " layers asked of an array of " +
                                                      std::to_string(n) + " along its last axis");
    return cut_planes(a, 0, nn < 0 ? 0 : nn);
}

}  // namespace kovra::surrounding
