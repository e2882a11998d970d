// Single-energy kernels of Vuzo: retarded Green's function, lead and photon Keldysh
// self-energies, photon-dressed Keldysh Green's functions, the retarded photon
// self-energy, the second-order correction and the expansion route.
#include "kernels.hpp"

#include "core/photon_scf.hpp"

#include <cmath>
#include <exception>

namespace kovra::photoiter {

namespace ps = kovra::photon_scf;

namespace {

// Computes photon-dressed Green's functions and self-energies in two ways: functions for one
// energy, which read their matrices from attributes of the Python object, and Sweeps methods,
// which run over the process's energies on matrices kept in C++. Context turns the attributes into
// matrices, and its lead orbitals come first because the Fermi levels and self-energies are
// counted by them. A sweep goes load_leads, retarded, keldysh_green, photon_keldysh,
// retarded_photon, each reading what earlier ones left in sigma, gr, gk and sk. In these pairs
// index 0 is lesser and 1 greater. Grid and Layout tell which energies lie on which process.
bool is_lesser(py::handle flag) { return py::isinstance<py::str>(flag) && std::string(py::str(flag)) == "lesser"; }

// Decides by type, not value, so 1+0j counts as complex. NumPy's complex128 scalar passes the
// first test as a subclass of Python's complex, complex64 needs the complexfloating test, and
// complex arrays are found by their dtype kind.
bool is_complex_number(py::handle v) {
    if (PyComplex_Check(v.ptr())) return true;
    py::object np = py::module_::import("numpy");
    return py::isinstance(v, np.attr("complexfloating")) ||
           (py::hasattr(v, "dtype") && py::cast<std::string>(v.attr("dtype").attr("kind")) == "c");
}

// Flattens whatever shape the indices come in and checks them one by one, because they later
// address matrix columns directly in the sweeps.
std::vector<ps::Index> index_vector(py::handle obj, ps::Index nb, const char* what) {
    py::array_t<long long> a = kovra::py::as_array<long long>(py::module_::import("numpy").attr("ravel")(obj));
    std::vector<ps::Index> out(static_cast<std::size_t>(a.size()));
    for (py::ssize_t i = 0; i < a.size(); ++i) {
        const long long v = a.at(i);
        // Negative values are refused too, not counted from the end as Python would: with nb = 4,
        // the values -1 and 4 raise and 3 passes.
        if (v < 0 || v >= nb)
            raise_value_error(std::string(what) + ": basis index " + std::to_string(v) + " outside 0.." +
                              std::to_string(nb - 1));
        out[static_cast<std::size_t>(i)] = static_cast<ps::Index>(v);
    }
    return out;
}

}  // namespace

// The result follows the type of the arguments: a complex energy or kt gives a complex number,
// otherwise the real part is returned as a float. Both arguments must share one unit, since only
// their ratio is used.
py::object fermidistribution(py::object energy, py::object kt) {
    const bool complex_in = is_complex_number(energy) || is_complex_number(kt);
    const cdouble x = as_complex(energy, "energy") / as_complex(kt, "kt");
    // Far above the Fermi level the exponential is not evaluated, as it would overflow for large
    // ratios. At x = 100 the value 1/(exp(x) + 1) is already about 4e-44. The zero returned here
    // is a float for complex arguments too.
    if (x.real() > 100) return py::float_(0.0);
    const cdouble f = ps::fermi(x);
    if (complex_in) return py::cast(f);
    return py::float_(f.real());
}

// ---- context ---------------------------------------------------------------------------

Context::Context(const Module& mod, py::object self) : self(self), hartree(mod.hartree()) {
    // Read at construction because the load methods below check their indices and matrix shapes
    // against it.
    nb = static_cast<ps::Index>(kovra::py::as_index(self.attr("nbscat"), "nbscat"));
}

// Keeps for each lead the orbitals of its last layer (index -1 of its ll_index entry), the ones
// its self-energy acts on. Must run before load_fermi, lead_sigma and the solves, which take the
// number of leads and their block sizes from lead_index.
void Context::load_lead_index() {
    lead_index.clear();
    const long long nl = kovra::py::as_index(self.attr("lead_num"), "lead_num");
    py::object ll = self.attr("ll_index");
    for (long long l = 0; l < nl; ++l) {
        py::object layers = ll[py::int_(l)];
        lead_index.push_back(index_vector(layers[py::int_(-1)], nb, "ll_index"));
    }
}

// Takes the full overlap and Hamiltonian for spin s and k-point k. H is divided by hartree so that
// it stands in the same unit as the energies it is combined with, while S has no unit to convert.
void Context::load_sh(py::handle s, py::handle k) {
    py::object hsd = self.attr("hsd");
    s_mat = to_cmatrix(hsd.attr("S")[k].attr("recover")(), "S");
    st_mat = s_mat.transpose();
    h_mat = to_cmatrix(hsd.attr("H")[s][k].attr("recover")(), "H") / hartree;
    if (s_mat.rows() != nb || s_mat.cols() != nb || h_mat.rows() != nb || h_mat.cols() != nb)
        raise_value_error("hsd: S and H must be nbscat x nbscat (" + std::to_string(nb) + ")");
}

// Needs lead_index: with no leads loaded, mu would stay empty. kt and the levels are not divided
// by hartree, so they must already be in the unit of the grid energies, from which load_leads
// subtracts them.
void Context::load_fermi() {
    kt = as_double(self.attr("kt"), "kt");
    py::object lf = self.attr("lead_fermi");
    mu.clear();
    for (std::size_t l = 0; l < lead_index.size(); ++l) mu.push_back(as_double(lf[py::int_(l)], "lead_fermi"));
}

// Builds the coupling matrix as MP times the sum of direction[a] P_a over x, y and z at k-point k,
// then reads the photon settings that go with it. The Keldysh photon term needs this call, the
// retarded solve does not.
void Context::load_coupling(py::handle k) {
    py::object pm = self.attr("PM");
    const std::vector<cdouble> direction =
        kovra::py::photon::polarisation_direction(self.attr("light_normalized_vector"), "light_normalized_vector");
    const double mp = as_double(self.attr("MP"), "MP");
    m_mat = CMatrix::Zero(nb, nb);
    const char* names[] = {"Px", "Py", "Pz"};
    for (int a = 0; a < 3; ++a) {
        const cdouble la = direction[static_cast<std::size_t>(a)];
        CMatrix p = to_cmatrix(pm.attr(names[a])[k].attr("recover")(), names[a]);
        if (p.rows() != nb || p.cols() != nb) raise_value_error(std::string(names[a]) + ": expected nbscat x nbscat");
        m_mat += la * p;
    }
    m_mat *= mp;
    // An exact comparison, made after the factor MP is in, so MP = 0 switches the light off as
    // well. The sweeps use the flag to skip photon products; a tiny nonzero element still counts
    // as light.
    m_zero = (m_mat.array() == cdouble(0)).all();
    n_photon = as_double(self.attr("photon_number"), "photon_number");
    aba = py::cast<bool>(py::bool_(self.attr("aba")));
    nge = kovra::py::as_index(self.attr("n_group_energies"), "n_group_energies");
}

// Converts one lead's block to the unit of load_sh's Hamiltonian and insists that it is as large
// as the lead's last layer, because its rows and columns are placed by lead_index[l] afterwards.
CMatrix Context::lead_sigma(py::handle block, std::size_t l) const {
    CMatrix sigma = to_cmatrix(block.attr("recover")(), "lead self-energy") / hartree;
    const auto n = static_cast<ps::Index>(lead_index[l].size());
    if (sigma.rows() != n || sigma.cols() != n)
        raise_value_error("lead self-energy of lead " + std::to_string(l) + ": expected a " + std::to_string(n) + "x" +
                          std::to_string(n) + " block");
    return sigma;
}

// Gathers the blocks of all leads at one local energy. gei is the position in the lists that
// load_leads appends to, that is, local group position times nge plus the member.
std::vector<CMatrix> Context::lead_sigmas(py::handle gei) const {
    py::object lists = self.attr("lead_selfenergies");
    std::vector<CMatrix> out;
    for (std::size_t l = 0; l < lead_index.size(); ++l) out.push_back(lead_sigma(lists[py::int_(l)][gei], l));
    return out;
}

// Passes pointers to the caller's blocks, so sigmas must outlive the call; photon may be null for
// a solve without the photon self-energy.
void Context::retarded(cdouble energy, const std::vector<CMatrix>& sigmas, const cdouble* photon, CMatrix& out) const {
    std::vector<const CMatrix*> ptr;
    for (const auto& x : sigmas) ptr.push_back(&x);
    bool ok;
    {
        // The interpreter lock is given up for the solve alone. The outcome is carried out in ok,
        // since a Python error may be raised only after the lock is held again.
        kovra::py::gil_release release;
        ok = ps::retarded_green(energy, s_mat, h_mat, lead_index, ptr, photon, out, inverse);
    }
    if (!ok) kovra::py::raise_linalg_error("Singular matrix");
}

// Relies on mu and kt, so load_fermi must have run; energy is compared with them and has to be in
// the same unit.
CMatrix Context::lead_keldysh(cdouble energy, const std::vector<CMatrix>& sigmas, bool lesser) const {
    std::vector<const CMatrix*> ptr;
    for (const auto& x : sigmas) ptr.push_back(&x);
    return ps::lead_keldysh(energy, static_cast<int>(nb), lead_index, ptr, mu, kt, lesser);
}

// Looks through this process's groups in order and takes the first whose nearest member lies
// within 1e-8 of the energy. The position returned counts local groups, not grid groups: with
// local groups 4 and 5, the energy of member 2 of group 5 gives position 1, member 2.
std::optional<EnergyPlace> find_energy(py::object self, cdouble energy) {
    py::array_t<cdouble> ge = kovra::py::as_array<cdouble>(self.attr("group_energies"));
    py::array_t<long long> mine = kovra::py::as_array<long long>(self.attr("my_energy_group_indices"));
    if (ge.ndim() != 2) raise_value_error("group_energies: expected a 2-D array");
    const auto groups = ge.shape(0), n = ge.shape(1);
    for (py::ssize_t p = 0; p < mine.size(); ++p) {
        const long long g = mine.at(p);
        if (g < 0 || g >= groups) raise_value_error("my_energy_group_indices: group " + std::to_string(g) + " does not exist");
        py::ssize_t best = -1;
        double dist = 0;
        for (py::ssize_t e = 0; e < n; ++e) {
            const double d = std::abs(ge.at(g, e) - energy);
            // The strict comparison keeps the lower member when two are equally near. For a group
            // without members best stays -1 and the group is passed over.
            if (best < 0 || d < dist) best = e, dist = d;
        }
        if (best >= 0 && dist < 1e-8) return EnergyPlace{static_cast<long long>(p), static_cast<long long>(best)};
    }
    // An energy held by another process ends here too, so an empty result does not mean that the
    // energy is off the whole grid.
    return std::nullopt;
}

// ---- methods -------------------------------------------------------------------------

py::object lead_gamma(py::object, py::object selfenergy) {
    // No division by hartree here, unlike lead_sigma: the block is used in the unit it was passed
    // in.
    return to_numpy_c(ps::gamma(to_cmatrix(selfenergy, "selfenergy")));
}

py::object calculate_retarded_green_function(const Module& mod, py::object self, py::object energy, py::object gei,
                                             py::object s, py::object k) {
    // The lead orbitals are loaded before the self-energies, whose sizes are checked against them.
    // Fermi levels and coupling are not needed for the retarded function.
    Context ctx(mod, self);
    ctx.load_lead_index();
    ctx.load_sh(s, k);
    auto sigmas = ctx.lead_sigmas(gei);
    // Declared outside the branch so that the array still owns its memory when its bare pointer is
    // used in the solve below.
    py::array_t<cdouble, py::array::c_style> photon;
    const bool with_photon = py::cast<bool>(py::bool_(self.attr("sc_matrices_initialized")));
    if (with_photon) {
        photon = kovra::py::to_array<py::array_t<cdouble, py::array::c_style>>(
            self.attr("photon_retarded_selfenergies")[gei]);
        // The solve receives a pointer without any shape, so a matrix of another size must be
        // stopped here or it would be read past its end.
        if (photon.ndim() != 2 || photon.shape(0) != ctx.nb || photon.shape(1) != ctx.nb)
            raise_value_error("photon_retarded_selfenergies: expected nbscat x nbscat matrices");
    }
    CMatrix gr;
    ctx.retarded(as_complex(energy, "energy"), sigmas, with_photon ? photon.data() : nullptr, gr);
    return to_numpy_c(gr);
}

py::object calculate_twoprobe_keldysh_selfenergy(const Module& mod, py::object self, py::object energy,
                                                 py::object gei, py::object, py::object, py::object flag) {
    // Only the lead orbitals and the occupations matter here, so S and H are not loaded and the
    // spin and k-point arguments stay unnamed.
    Context ctx(mod, self);
    ctx.load_lead_index();
    ctx.load_fermi();
    return to_numpy_c(ctx.lead_keldysh(as_complex(energy, "energy"), ctx.lead_sigmas(gei), is_lesser(flag)));
}

py::object calculate_photon_keldysh_green_function(const Module& mod, py::object self, py::object energy,
                                                   py::object gei, py::object s, py::object k, py::object flag) {
    CMatrix gr = to_cmatrix(self.attr("retarded_greenfunctions")[gei], "retarded_greenfunctions");
    // Called through self and not as the C++ function, so a Python override of the method takes
    // effect.
    CMatrix sigma = to_cmatrix(self.attr("calculate_twoprobe_keldysh_selfenergy")(energy, gei, s, k, py::arg("flag") = flag),
                               "lead Keldysh self-energy");
    // Before the photon matrices exist the leads alone supply the self-energy. The pair holds
    // lesser at 0 and greater at 1, and a flag other than the string "lesser" selects greater.
    if (py::cast<bool>(py::bool_(self.attr("sc_matrices_initialized")))) {
        py::object pair = self.attr("photon_keldysh_selfenergies")[py::int_(is_lesser(flag) ? 0 : 1)];
        sigma += to_cmatrix(pair[gei], "photon_keldysh_selfenergies");
    }
    if (gr.rows() != sigma.rows() || gr.cols() != sigma.cols() || gr.rows() != gr.cols())
        raise_value_error("photon Keldysh Green's function: Gr and the self-energies differ in shape");
    return to_numpy_c(ps::sandwich(gr, sigma));
}

py::object calculate_photon_keldysh_selfenergy(const Module& mod, py::object self, py::object energy,
                                               py::object gei0, py::object, py::object k, py::object flag) {
    // Serves one energy from the Green's functions of its neighbours within the same group, which
    // lie at gei - 1 and gei + 1 in the flat local list.
    const cdouble e = as_complex(energy, "energy");
    // Locate the energy first: an energy off the local grid changes and reads nothing.
    auto place = find_energy(self, e);
    if (!place)
        raise_value_error("calculate_photon_keldysh_selfenergy: energy " + std::string(py::repr(energy)) +
                          " is no grid energy of this process's energy groups");
    Context ctx(mod, self);
    ctx.load_coupling(k);
    const long long nge = ctx.nge;
    const long long gei = place->position * nge + place->member;
    // The index is worked out again from the energy and must agree with the caller's: at local
    // position 2, member 1, with nge = 5, it is 11.
    if (gei != kovra::py::as_index(gei0, "gei0")) raise_assertion();
    const bool lesser = is_lesser(flag);
    py::object list = self.attr("photon_keldysh_greenfunctions")[py::int_(lesser ? 0 : 1)];
    const long long ei = place->member;
    // A member that is both first and last counts as lowest, so the two flags are never set
    // together. Such a group of one has no neighbour and yields zero.
    const bool lowest = ei == 0, highest = !lowest && ei == nge - 1;
    if (lowest && nge == 1) return to_numpy_c(CMatrix::Zero(ctx.nb, ctx.nb));
    // Which neighbours the position and aba read (a neighbour that aba removes at the
    // group's ends is still fetched).
    bool read_below = !lowest, read_above = !highest;
    // Inside a group aba leaves one neighbour: the lower for lesser, the upper for greater. With
    // nge = 3 and member 1, lesser reads gei - 1 and greater reads gei + 1; without aba both are
    // read.
    if (!lowest && !highest && ctx.aba) {
        if (lesser) read_above = false;
        else read_below = false;
    }
    CMatrix below, above;
    if (read_below) below = to_cmatrix(list[py::int_(gei - 1)], "photon_keldysh_greenfunctions");
    if (read_above) above = to_cmatrix(list[py::int_(gei + 1)], "photon_keldysh_greenfunctions");
    // Neighbours that were not read enter the loop as null and are skipped, so their empty
    // matrices do not fail the size test.
    for (const CMatrix* g : {read_below ? &below : nullptr, read_above ? &above : nullptr})
        if (g && (g->rows() != ctx.nb || g->cols() != ctx.nb))
            raise_value_error("photon_keldysh_greenfunctions: expected nbscat x nbscat matrices");
    return to_numpy_c(ps::photon_keldysh(ctx.m_mat, ctx.n_photon, ctx.aba, lesser, read_below ? &below : nullptr,
                                         read_above ? &above : nullptr, static_cast<int>(ctx.nb)));
}

py::object calculate_photon_retarded_selfenergy(const Module&, py::object self, py::object energy, py::object,
                                                py::object) {
    // A collective call: each process sums over its own energies and the partial sums are then
    // added, so all processes of energy_comm must enter with the same energy. One without groups
    // contributes a zero matrix.
    py::object comm = self.attr("energy_comm");
    std::exception_ptr error;
    CMatrix sigma;
    try {
        const cdouble e = as_complex(energy, "energy");
        const cdouble de = as_complex(self.attr("dE"), "dE");
        const long long nb = kovra::py::as_index(self.attr("nbscat"), "nbscat");
        const long long nge = kovra::py::as_index(self.attr("n_group_energies"), "n_group_energies");
        py::array_t<cdouble> ge = kovra::py::as_array<cdouble>(self.attr("group_energies"));
        py::array_t<long long> mine = kovra::py::as_array<long long>(self.attr("my_energy_group_indices"));
        py::object pair = self.attr("photon_keldysh_selfenergies");
        py::object lesser = pair[py::int_(0)], greater = pair[py::int_(1)];
        sigma = CMatrix::Zero(nb, nb);
        // Weight of the discrete sum, i dE / (2 pi (E - E')). With dE = 0.1 and E - E' = 0.2 the
        // factor on D is about 0.0796i.
        const cdouble i_over_2pi(0, 1.0 / (2 * M_PI));
        for (py::ssize_t p = 0; p < mine.size(); ++p)
            for (long long m = 0; m < nge; ++m) {
                const cdouble ep = ge.at(mine.at(p), m);
                const py::int_ gei(p * nge + m);
                // D is greater minus lesser at the local position p * nge + m, while the energy ep
                // comes from the grid table through the process's group number.
                CMatrix d = to_cmatrix(greater[gei], "photon_keldysh_selfenergies") -
                            to_cmatrix(lesser[gei], "photon_keldysh_selfenergies");
                if (d.rows() != nb || d.cols() != nb)
                    raise_value_error("photon_keldysh_selfenergies: expected nbscat x nbscat matrices");
                // E' = E contributes half its spectral weight (the continuum value); the
                // others the principal-value sum, without an eta in the denominators.
                if (std::abs(e - ep) < 1e-8) sigma += 0.5 * d;
                else sigma += (i_over_2pi * de / (e - ep)) * d;
            }
    } catch (...) {
        // Held back instead of thrown: a process leaving here would keep the others waiting in the
        // sum.
        error = std::current_exception();
    }
    // Has to come before the sum, so that a failure on one process is known to all of them while
    // they are still at the same step.
    kovra::py::agree_on_failure(comm, error, "calculate_photon_retarded_selfenergy");
    py::array_t<cdouble> out = to_numpy_c(sigma);
    // The sum works in place on out, which is why its return value is dropped and out is returned.
    comm.attr("sum")(out);
    return std::move(out);
}

py::object find_energy_indices(py::object self, py::object energy) {
    // On a process that does not hold the energy the answer is None, so callers must expect a
    // tuple on the holder alone.
    auto place = find_energy(self, as_complex(energy, "energy"));
    if (!place) return py::none();
    return py::make_tuple(self.attr("energy_comm").attr("rank"), place->position, place->member);
}

py::object second_order_perturbation(const Module& mod, py::object self, py::object energy, py::object gei,
                                     py::object s, py::object k, py::object flag) {
    // Gives the correction alone; the expansion route adds the zeroth-order function itself. It
    // combines the stored retarded function and retarded photon self-energy with the Keldysh
    // self-energy of the leads, so the first two must have been stored at gei.
    CMatrix gr = to_cmatrix(self.attr("retarded_greenfunctions")[gei], "retarded_greenfunctions");
    CMatrix sigma0 = to_cmatrix(self.attr("calculate_twoprobe_keldysh_selfenergy")(energy, gei, s, k, py::arg("flag") = flag),
                                "lead Keldysh self-energy");
    CMatrix sigma_ph = to_cmatrix(self.attr("photon_retarded_selfenergies")[gei], "photon_retarded_selfenergies");
    // All three matrices must be square and of one size, checked here because they come from
    // attributes that can be set separately.
    if (gr.rows() != gr.cols() || sigma0.rows() != gr.rows() || sigma0.cols() != gr.cols() ||
        sigma_ph.rows() != gr.rows() || sigma_ph.cols() != gr.cols())
        raise_value_error("second_order_perturbation: Gr and the self-energies differ in shape");
    return to_numpy_c(ps::second_order(gr, sigma0, sigma_ph));
}

// ---- sweeps shared by the loop and the expansion -------------------------------------

Grid::Grid(py::object self) {
    nge = kovra::py::as_index(self.attr("n_group_energies"), "n_group_energies");
    groups = kovra::py::as_index(self.attr("n_energy_group"), "n_energy_group");
    py::array_t<long long> mine = kovra::py::as_array<long long>(self.attr("my_energy_group_indices"));
    for (py::ssize_t p = 0; p < mine.size(); ++p) my_groups.push_back(mine.at(p));
    py::array_t<cdouble> me = kovra::py::as_array<cdouble>(self.attr("my_energies"));
    for (py::ssize_t i = 0; i < me.size(); ++i) energies.push_back(me.at(i));
    // Guarantees that local index i belongs to group position i / nge and member i % nge, which
    // the sweeps rely on without further checks.
    if (static_cast<long long>(energies.size()) != nge * static_cast<long long>(my_groups.size()))
        raise_value_error("my_energies: expected n_group_energies energies per local group");
    // Grid index of every local energy. Members of one group are a whole number of groups apart:
    // with 3 groups of 2 members, group 1 holds grid energies 1 and 4.
    for (long long g : my_groups)
        for (long long e = 0; e < nge; ++e) global.push_back(e * groups + g);
}

Layout::Layout(py::object comm, const Grid& grid, bool light) {
    // The constructor is collective, because of the sum below. Each process learns from it where
    // the others' rows lie in the order of groups, with a group's members together.
    size = kovra::py::as_index(comm.attr("size"), "energy_comm.size");
    rank = kovra::py::as_index(comm.attr("rank"), "energy_comm.rank");
    const long long n = static_cast<long long>(grid.energies.size());
    // [first row, rows, groups not one ascending run, light] of every process, one exact
    // sum.
    py::array_t<long long> table({static_cast<py::ssize_t>(size), py::ssize_t(4)});
    // New NumPy memory is not cleared. Each process fills its own line and leaves zeros elsewhere,
    // so the sum acts as a gather.
    std::fill_n(table.mutable_data(), table.size(), 0LL);
    bool run = true;
    for (std::size_t p = 1; p < grid.my_groups.size(); ++p)
        run = run && grid.my_groups[p] == grid.my_groups[p - 1] + 1;
    // The first group fixes the first row, which describes all the process's rows only if its
    // groups are consecutive; the third entry records when they are not.
    table.mutable_at(rank, 0) = grid.my_groups.empty() ? 0 : grid.my_groups.front() * grid.nge;
    table.mutable_at(rank, 1) = n;
    table.mutable_at(rank, 2) = run ? 0 : 1;
    table.mutable_at(rank, 3) = light ? 1 : 0;
    comm.attr("sum")(table);
    long long next = 0, lit = 0;
    for (long long r = 0; r < size; ++r) {
        first.push_back(table.at(r, 0));
        rows.push_back(table.at(r, 1));
        // Decided from the summed table, so the processes all raise or all go on. A process
        // without rows is excused from the position test. With nge = 4, ranks holding groups {0,
        // 1} and {2} give first rows 0 and 8 and row counts 8 and 4.
        if (table.at(r, 2) != 0 || (rows.back() > 0 && first.back() != next))
            raise_value_error("my_energy_group_indices: the processes' groups do not follow one another in rank order "
                              "(process " + std::to_string(r) + ")");
        next += rows.back();
        lit += table.at(r, 3);
    }
    // Dark means no process has light: a single lit one makes them all take part in the transform.
    dark = lit == 0;
    if (next != grid.nge * grid.groups)
        raise_value_error("my_energy_group_indices: the processes hold " + std::to_string(next) + " of the " +
                          std::to_string(grid.nge * grid.groups) + " grid energies");
}

// Evaluates the leads once for the whole run. The context's lead orbitals, mu and kt must be
// loaded, and lead_selfenergies must already hold one empty list a lead.
void Sweeps::load_leads(py::object self, const Grid& grid) {
    const double hartree = ctx.hartree;
    py::object ses = self.attr("selfenergies");
    py::list lists = self.attr("lead_selfenergies");
    const std::size_t n = grid.energies.size(), nl = ctx.lead_index.size();
    sigma.assign(n, {});
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t l = 0; l < nl; ++l) {
            // The self-energy objects take the energy in the outer unit, hence the factor hartree.
            // The block goes into the Python list unchanged, for the single-energy methods, and is
            // converted for the sweeps by lead_sigma.
            py::object block = ses[py::int_(l)](py::cast(grid.energies[i] * hartree));
            // Wrapping an object that is already a list refers to that same list, so the append
            // reaches the caller's data.
            py::list(lists[py::int_(l)]).append(block);
            sigma[i].push_back(ctx.lead_sigma(block, l));
        }
    }
    // The leads' Keldysh self-energies on their blocks, i f Gamma and -i (1 - f) Gamma:
    // they stay the same from step to step.
    const cdouble im(0, 1);
    for (int x = 0; x < 2; ++x) lead_k[x].assign(n, std::vector<CMatrix>(nl));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t l = 0; l < nl; ++l) {
            // Greater minus lesser is -i Gamma whatever the occupation: at f = 0.5 the two are
            // 0.5i Gamma and -0.5i Gamma.
            const CMatrix gamma = ps::gamma(sigma[i][l]);
            const cdouble f = ps::fermi((grid.energies[i] - ctx.mu[l]) / ctx.kt);
            lead_k[0][i][l] = (im * f) * gamma;
            lead_k[1][i][l] = (-im * (1.0 - f)) * gamma;
        }
}

// One slot per local energy. The range versions of the sweeps write into these slots without
// sizing them, so this must run before them; resizing to the same length keeps the matrices from
// the last step.
void Sweeps::size_for(const Grid& grid) {
    const std::size_t n = grid.energies.size();
    gr.resize(n);
    for (int x = 0; x < 2; ++x) gk[x].resize(n), sk[x].resize(n);
}

void Sweeps::retarded(const Grid& grid, const cdouble* photon) {
    size_for(grid);
    retarded(grid, photon, 0, grid.energies.size());
}

void Sweeps::keldysh_green(const Grid& grid, bool with_photon) {
    size_for(grid);
    keldysh_green(grid, with_photon, 0, grid.energies.size());
}

void Sweeps::photon_keldysh(const Grid& grid) {
    size_for(grid);
    photon_keldysh(grid, 0, grid.energies.size());
}

// Solves local energies i0 to i1 - 1. failed starts at i1, a value no energy of the range has, and
// the first singular matrix stops the loop.
void Sweeps::retarded(const Grid& grid, const cdouble* photon, std::size_t i0, std::size_t i1) {
    const auto ne = static_cast<std::ptrdiff_t>(ctx.nb * ctx.nb);
    std::size_t failed = i1;
    {
        kovra::py::gil_release release;
        std::vector<const CMatrix*> leads;
        for (std::size_t i = i0; i < i1 && failed == i1; ++i) {
            leads.clear();
            for (const auto& x : sigma[i]) leads.push_back(&x);
            // The photon self-energies lie one after another, nb * nb entries each, and are
            // addressed by the local index i itself, not by its distance from i0.
            if (!ps::retarded_green(grid.energies[i], ctx.s_mat, ctx.h_mat, ctx.lead_index, leads,
                                    photon ? photon + static_cast<std::ptrdiff_t>(i) * ne : nullptr, gr[i],
                                    ctx.inverse))
                failed = i;
        }
    }
    // Raised only here, after the block that released the interpreter lock has ended.
    if (failed != i1) kovra::py::raise_linalg_error("Singular matrix");
}

// Fills lesser and greater for each energy of the range from gr. The members lead_cols, sigma_k
// and scratch are work space shared by all energies, so two ranges of one Sweeps must not run at
// the same time.
void Sweeps::keldysh_green(const Grid&, bool with_photon, std::size_t i0, std::size_t i1) {
    kovra::py::gil_release release;
    const auto nb = ctx.nb;
    // The short form also serves a lit request whose coupling is zero. With nb = 1000 and a lead
    // of 50 orbitals it takes about 5e7 multiplications, against about 2e9 for two full matrix
    // products.
    if (!with_photon || ctx.m_zero) {
        // The leads alone: G = sum over leads of Gr[:, I] Sigma_I Gr[:, I]^H, I the lead's
        // orbitals, as sum_b (Gr[:, I] Sigma_I)[:, b] Gr[:, I_b]^H column by column.
        for (std::size_t i = i0; i < i1; ++i)
            for (int x = 0; x < 2; ++x) {
                CMatrix& g = gk[x][i];
                // Cleared first because the leads' contributions are added one by one.
                g.setZero(nb, nb);
                for (std::size_t l = 0; l < ctx.lead_index.size(); ++l) {
                    const auto& idx = ctx.lead_index[l];
                    const auto b = static_cast<Eigen::Index>(idx.size());
                    const CMatrix& sig = lead_k[x][i][l];
                    lead_cols.resize(nb, b);  // Gr[:, I] Sigma_I
                    lead_cols.setZero();
                    for (Eigen::Index q = 0; q < b; ++q)
                        for (Eigen::Index a = 0; a < b; ++a) lead_cols.col(q) += gr[i].col(idx[a]) * sig(a, q);
                    for (Eigen::Index c = 0; c < nb; ++c)
                        for (Eigen::Index q = 0; q < b; ++q)
                            g.col(c) += lead_cols.col(q) * std::conj(gr[i](c, idx[q]));
                }
            }
        return;
    }
    for (std::size_t i = i0; i < i1; ++i)
        for (int x = 0; x < 2; ++x) {
            // A copy, so that sk keeps the photon part alone: adding the leads to sk itself would
            // spoil the difference that retarded_photon takes. photon_keldysh must have filled sk
            // before this branch is used.
            sigma_k = sk[x][i];
            for (std::size_t l = 0; l < ctx.lead_index.size(); ++l)
                ps::add_block(sigma_k, ctx.lead_index[l], lead_k[x][i][l], 1.0);
            ps::sandwich(gr[i], sigma_k, scratch, gk[x][i]);
        }
}

// Reads the Green's functions of neighbouring members, which may lie outside the range i0 to i1,
// so keldysh_green must be complete for the whole groups touched.
void Sweeps::photon_keldysh(const Grid& grid, std::size_t i0, std::size_t i1) {
    kovra::py::gil_release release;
    const auto nge = static_cast<std::size_t>(grid.nge);
    for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t e = i % nge;
        for (int x = 0; x < 2; ++x) {
            // Explicit zeros rather than a skip, because retarded_photon subtracts these matrices
            // and they need their full size.
            if (ctx.m_zero) {
                sk[x][i].setZero(ctx.nb, ctx.nb);
                continue;
            }
            // Neighbours are sought within the group only. With nge = 3, local index 3 is member 0
            // of the next group and has no lower neighbour, though gk holds an entry at 2.
            const CMatrix* below = e > 0 ? &gk[x][i - 1] : nullptr;
            const CMatrix* above = e + 1 < nge ? &gk[x][i + 1] : nullptr;
            ps::photon_keldysh(ctx.m_mat, ctx.n_photon, ctx.aba, x == 0, below, above, scratch, sk[x][i]);
        }
    }
}

namespace {

/// Element columns [first, end) of every process: whole chunks of the sweep, dealt
/// out like the energy groups (the lower ranks one more).
std::vector<std::pair<Eigen::Index, Eigen::Index>> element_columns(Eigen::Index ne, Eigen::Index chunk,
                                                                   long long size) {
    // For 100 elements in chunks of 16 there are 7 chunks; three processes take 3, 2 and 2 of
    // them, giving columns 0 to 48, 48 to 80 and 80 to 100. With more processes than chunks the
    // last ones get empty ranges.
    const Eigen::Index chunks = (ne + chunk - 1) / chunk;
    std::vector<std::pair<Eigen::Index, Eigen::Index>> out;
    Eigen::Index c = 0;
    for (long long r = 0; r < size; ++r) {
        const Eigen::Index take = chunks / size + (r < chunks % size ? 1 : 0);
        out.emplace_back(std::min(c * chunk, ne), std::min((c + take) * chunk, ne));
        c += take;
    }
    return out;
}

/// A buffer of at least `elements` (kept from call to call), as an array of exactly
/// that many.
py::array_t<cdouble> buffer(py::array_t<cdouble>& kept, Eigen::Index elements) {
    // A larger request replaces the array without copying its contents, so nothing may be expected
    // to survive in it between calls.
    if (kept.size() < elements) kept = py::array_t<cdouble>(static_cast<py::ssize_t>(elements));
    // A slice is a view, so what is written through it lands in the kept memory and no new array
    // of this size is made.
    return py::reinterpret_borrow<py::array_t<cdouble>>(
        kept[py::slice(0, static_cast<py::ssize_t>(elements), 1)]);
}

py::array_t<long long> integers(const std::vector<long long>& v) {
    py::array_t<long long> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

}  // namespace

// Turns the differences D of all grid energies into the retarded self-energies of the local ones,
// written to out as n row-major matrices. Each element is transformed over the whole energy axis,
// so data held by several processes must be exchanged; all of them must call this with the same
// layout and grid size.
void Sweeps::retarded_photon(py::object comm, const Layout& layout, const Grid& grid, cdouble* out) {
    using Index = Eigen::Index;
    using RowMap = Eigen::Map<Eigen::Matrix<cdouble, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
    const Index nb = ctx.nb, ne = nb * nb;
    const Index total = grid.nge * grid.groups;
    const auto n = static_cast<Index>(grid.energies.size());
    if (layout.dark) {
        // No light anywhere: D = 0 at every energy, and so is Sigma_r.
        std::fill_n(out, n * ne, cdouble(0));
        return;
    }
    // The transform is kept between calls and built again only when the number of grid energies
    // changes.
    if (!hilbert || hilbert->energies() != total) {
        // Rows in group-major order: row g N + e holds grid energy e G + g.
        std::vector<Index> order(static_cast<std::size_t>(total));
        // Inverts the map from grid index to row. With 3 groups of 2 members the rows 0 to 5 hold
        // grid energies 0, 3, 1, 4, 2, 5.
        for (Index m = 0; m < total; ++m) order[static_cast<std::size_t>(layout.row_of(m, grid))] = m;
        hilbert.emplace(order);
    }
    // D = Sigma> - Sigma< of the local energies, row-major, one after the other.
    auto fill_d = [&](cdouble* d) {
        // Needs sk from photon_keldysh at all local energies, both lesser and greater.
        for (std::size_t i = 0; i < grid.energies.size(); ++i)
            RowMap(d + static_cast<Index>(i) * ne, nb, nb) = sk[1][i] - sk[0][i];
    };
    if (layout.size == 1) {
        // One process: the transform runs on `out` itself.
        fill_d(out);
        kovra::py::gil_release release;
        hilbert->apply(out, ne, ne);
        return;
    }
    const Index mine_first = layout.first[static_cast<std::size_t>(layout.rank)];
    if (!py::hasattr(comm, "alltoallv")) {
        // A communicator with a sum only: the whole grid on every process (each row
        // written by one process, so the sum is exact), transformed there.
        py::array_t<cdouble> whole(static_cast<py::ssize_t>(total * ne));
        // This holds the full grid on each process: 1000 energies with nb = 200 take 4e7 complex
        // numbers, 640 MB.
        cdouble* w = whole.mutable_data();
        std::fill_n(w, whole.size(), cdouble(0));
        fill_d(w + mine_first * ne);
        comm.attr("sum")(whole);
        {
            kovra::py::gil_release release;
            hilbert->apply(w, ne, ne);
        }
        // Of the transformed grid only this process's own rows are kept.
        std::copy_n(w + mine_first * ne, n * ne, out);
        return;
    }
    // Every process takes whole chunks of element columns at every grid energy, in a few
    // rounds of a part of its chunks each (the buffers hold one round). D is laid into
    // `out` first; each round's results replace its own columns there.
    fill_d(out);
    const Index chunk = hilbert->chunk();
    const auto columns = element_columns(ne, chunk, layout.size);
    Index most = 0;  // the most chunks of one process
    for (const auto& [q0, q1] : columns) most = std::max(most, (q1 - q0 + chunk - 1) / chunk);
    // At most four rounds, and fewer when no process has that many chunks. The count comes from
    // data equal on all processes, so they make the same number of collective calls.
    const Index rounds = std::min<Index>(4, most);
    const auto me = static_cast<std::size_t>(layout.rank);
    for (Index r = 0; r < rounds; ++r) {
        // The columns of process q in this round.
        std::vector<std::pair<Index, Index>> part;
        Index sent = 0;
        for (const auto& [q0, q1] : columns) {
            // Chunks per round rounded up, then turned into columns. A process with 6 chunks of 16
            // in 4 rounds takes 32 columns in the first three and none in the last, where the
            // limits at q1 make the range empty.
            const Index per_round = ((q1 - q0 + chunk - 1) / chunk + rounds - 1) / rounds * chunk;
            part.emplace_back(std::min(q1, q0 + r * per_round), std::min(q1, q0 + (r + 1) * per_round));
            sent += part.back().second - part.back().first;
        }
        // May be zero for this process. It still takes part in both exchanges, as its own rows are
        // needed by the others.
        const Index width = part[me].second - part[me].first;
        py::array_t<cdouble> sbuf = buffer(send, n * sent), rbuf = buffer(recv, total * width);
        std::vector<long long> scount, sdispl, rcount, rdispl;
        cdouble* sp = sbuf.mutable_data();
        Index offset = 0;
        for (std::size_t q = 0; q < part.size(); ++q) {
            // To process q: its columns of this round, energy after energy.
            const auto [q0, q1] = part[q];
            // The piece for process q is a dense block of n rows and q1 - q0 columns, so that the
            // receiver can read it as consecutive rows.
            for (Index i = 0; i < n; ++i)
                std::copy(out + i * ne + q0, out + i * ne + q1, sp + offset + i * (q1 - q0));
            scount.push_back(n * (q1 - q0));
            sdispl.push_back(offset);
            // Pieces are placed at their sender's first row, so the receive buffer becomes a
            // matrix of all grid rows by width, already in the transform's row order. This is what
            // the rank order checked in Layout is for.
            rcount.push_back(layout.rows[q] * width);
            rdispl.push_back(layout.first[q] * width);
            offset += n * (q1 - q0);
        }
        comm.attr("alltoallv")(sbuf, integers(scount), integers(sdispl), rbuf, integers(rcount), integers(rdispl));
        {
            kovra::py::gil_release release;
            hilbert->apply(rbuf.mutable_data(), width, width);
        }
        // Back: every process's energies of these columns, in the send layout.
        comm.attr("alltoallv")(rbuf, integers(rcount), integers(rdispl), sbuf, integers(scount), integers(sdispl));
        const cdouble* s = sbuf.data();
        // Results overwrite exactly the columns sent this round. The ranges of different rounds do
        // not overlap, so the later rounds still find untransformed D in out.
        for (std::size_t q = 0; q < part.size(); ++q) {
            const auto [q0, q1] = part[q];
            for (Index i = 0; i < n; ++i)
                std::copy(s + sdispl[q] + i * (q1 - q0), s + sdispl[q] + (i + 1) * (q1 - q0), out + i * ne + q0);
        }
    }
}

py::list to_list(const std::vector<CMatrix>& ms) {
    py::list out;
    for (const auto& m : ms) out.append(to_numpy_c(m));
    return out;
}

// ---- expansion route -------------------------------------------------------------------

void photon_keldysh_greenfunctions_expansion(const Module& mod, py::object self, py::object s, py::object k,
                                             py::object order) {
    py::object comm = self.attr("energy_comm");
    Grid grid(self);
    const std::size_t n = grid.energies.size();
    // These lists are set on self while empty and filled in place further down, so a run that
    // fails midway leaves them empty or partly filled.
    py::list expanded = py::list(py::make_tuple(py::list(), py::list()));
    py::list traces = py::list(py::make_tuple(py::list(), py::list()));
    self.attr("expansion_keldysh_greenfunctions") = expanded;
    self.attr("expansion_keldysh_greenfunctions_trace") = traces;
    // When the self-consistent matrices exist they are expanded as they stand; otherwise the
    // zeroth-order matrices are computed here first and stored under the same attribute names.
    if (!py::cast<bool>(py::bool_(self.attr("sc_matrices_initialized")))) {
        // Zeroth-order pass: the local sweeps may fail on one process only, so the
        // processes agree before the collective sum of the retarded photon sweep.
        std::exception_ptr error;
        Sweeps sw(mod, self);
        try {
            const long long nl = kovra::py::as_index(self.attr("lead_num"), "lead_num");
            py::list leads;
            for (long long l = 0; l < nl; ++l) leads.append(py::list());
            self.attr("lead_selfenergies") = leads;
            self.attr("retarded_greenfunctions") = py::list();
            self.attr("photon_keldysh_greenfunctions") = py::list(py::make_tuple(py::list(), py::list()));
            self.attr("photon_keldysh_selfenergies") = py::list(py::make_tuple(py::list(), py::list()));
            // Placeholders that give the attribute one entry per local energy until the retarded
            // photon self-energies replace them.
            py::list slots;
            for (std::size_t i = 0; i < n; ++i) slots.append(py::none());
            self.attr("photon_retarded_selfenergies") = slots;
            // The order is needed: load_fermi counts the leads loaded here, and load_leads uses
            // the orbitals, mu and kt.
            sw.ctx.load_lead_index();
            sw.ctx.load_sh(s, k);
            sw.ctx.load_fermi();
            sw.ctx.load_coupling(k);
            sw.load_leads(self, grid);
            // A null photon pointer leaves the photon self-energy out, as the zeroth order
            // demands; keldysh_green below likewise takes the leads alone.
            sw.retarded(grid, nullptr);
            self.attr("retarded_greenfunctions") = to_list(sw.gr);
            sw.keldysh_green(grid, false);
            self.attr("photon_keldysh_greenfunctions") = py::list(py::make_tuple(to_list(sw.gk[0]), to_list(sw.gk[1])));
            sw.photon_keldysh(grid);
            self.attr("photon_keldysh_selfenergies") = py::list(py::make_tuple(to_list(sw.sk[0]), to_list(sw.sk[1])));
        } catch (...) {
            error = std::current_exception();
        }
        kovra::py::agree_on_failure(comm, error, "photon_keldysh_greenfunctions_expansion");
        // Built after the agreement because it sums over the processes itself. It is told whether
        // this process has light, so that a dark run skips the transform.
        const Layout layout(comm, grid, !sw.ctx.m_zero);
        const auto nb = static_cast<py::ssize_t>(sw.ctx.nb);
        py::array_t<cdouble> sr({static_cast<py::ssize_t>(n), nb, nb});
        sw.retarded_photon(comm, layout, grid, sr.mutable_data());
        py::list slices;
        // Each entry is a view of one matrix in the common array sr, which the views keep alive;
        // writing to an entry writes to that array.
        for (std::size_t i = 0; i < n; ++i) slices.append(sr[py::int_(i)]);
        self.attr("photon_retarded_selfenergies") = slices;
    }
    // Compared by Python equality, so 2.0 counts as well. Any other order gives the zeroth-order
    // functions unchanged.
    const bool second = py::object(order).equal(py::int_(2));
    py::object gk = self.attr("photon_keldysh_greenfunctions");
    for (int x = 0; x < 2; ++x) {
        py::list target = expanded[py::int_(x)];
        py::object source = gk[py::int_(x)];
        for (std::size_t i = 0; i < n; ++i) {
            py::object base = source[py::int_(i)];
            if (!second) {
                // The stored array itself is appended, not a copy, so a change made to one shows
                // in the other.
                target.append(base);
                continue;
            }
            // Here i serves as the energy's local index, the same position at which the method
            // finds the stored retarded function and photon self-energy.
            py::object corr = self.attr("second_order_perturbation")(py::cast(grid.energies[i]), i, s, k,
                                                                     py::arg("flag") = (x == 0 ? "lesser" : "greater"));
            target.append(to_numpy_c(to_cmatrix(base, "photon_keldysh_greenfunctions") + to_cmatrix(corr, "correction")));
        }
    }
    // Taken after the lists are complete, so the traces include the second-order correction where
    // it was asked for.
    for (int x = 0; x < 2; ++x) {
        py::list target = traces[py::int_(x)];
        for (py::handle mat : py::list(expanded[py::int_(x)])) target.append(py::cast(to_cmatrix(mat, "expansion").trace()));
    }
    // Set last, so the flag is not raised by a run that ended in an error.
    self.attr("expansion_calculated") = true;
}

}  // namespace kovra::photoiter
