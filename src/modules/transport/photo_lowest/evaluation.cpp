// Photon field of one frequency, Green's-function rows and columns, the light coupling
// and the current terms at one chain energy.
#include "vuzo.hpp"

#include "pyutil/checks.hpp"
#include "pyutil/layered.hpp"

#include <cmath>

namespace kovra::photo {

namespace {

using kovra::py::complex_matrix;

// Python's len works for lists and numpy arrays alike, so the index sets may come as either.
std::vector<Eigen::Index> index_sizes(py::handle layers) {
    std::vector<Eigen::Index> out;
    for (py::handle idx : layers) out.push_back(static_cast<Eigen::Index>(py::len(idx)));
    return out;
}

// Eigen checks shapes by assertion at most, so a wrong block from Python is turned into a
// ValueError here, with the name of the block in the message.
void check_block(const MatrixXc& m, Eigen::Index rows, Eigen::Index cols, const std::string& what) {
    if (m.rows() != rows || m.cols() != cols)
        raise_value_error(what + ": expected a " + std::to_string(rows) + " x " + std::to_string(cols) +
                          " block, got " + std::to_string(m.rows()) + " x " + std::to_string(m.cols()));
}

/// Nested rows or columns of inv_ne2: obj[i][k][j] (lead k, layer j + 1) and obj[i][lead_num].
void load_nested(py::handle obj, const Layout& lay, bool rows, std::vector<std::vector<BlockList<cdouble>>>& blocks,
                 BlockList<cdouble>& central, const std::string& what) {
    const std::size_t nlead = lay.lead_num();
    // Starts from empty lists, because the loop below appends: block j of the result has to be the
    // block of layer j + 1.
    blocks.assign(nlead, std::vector<BlockList<cdouble>>(nlead));
    central.assign(nlead, MatrixXc());
    for (std::size_t i = 0; i < nlead; ++i) {
        py::object oi = obj[py::int_(i)];
        const Eigen::Index e = lay.end(i);
        for (std::size_t k = 0; k < nlead; ++k) {
            py::object ok = oi[py::int_(k)];
            // More blocks than layers are accepted and the surplus is ignored; fewer would make
            // the loop below run past the end.
            if (py::len(ok) < lay.layers[k].size())
                raise_value_error(what + "[" + std::to_string(i) + "][" + std::to_string(k) + "]: " +
                                  std::to_string(py::len(ok)) + " blocks for " + std::to_string(lay.layers[k].size()) +
                                  " layers");
            for (std::size_t j = 0; j < lay.layers[k].size(); ++j) {
                const std::string name = what + "[" + std::to_string(i) + "][" + std::to_string(k) + "][" +
                                         std::to_string(j) + "]";
                MatrixXc b = complex_matrix(ok[py::int_(j)], name);
                const Eigen::Index s = lay.layers[k][j];
                // A row block has the end layer of lead i on its left side and layer s on its
                // right, a column block the reverse. With an end layer of 4 and a layer of 6, rows
                // need 4 x 6 and columns 6 x 4.
                check_block(b, rows ? e : s, rows ? s : e, name);
                blocks[i][k].push_back(std::move(b));
            }
        }
        const std::string name = what + "[" + std::to_string(i) + "][" + std::to_string(nlead) + "]";
        // The central block comes after the per-lead lists, at index nlead, so it is read
        // separately from the lead loop.
        central[i] = complex_matrix(oi[py::int_(nlead)], name);
        check_block(central[i], rows ? e : lay.central, rows ? lay.central : e, name);
    }
}

// The phase turns the e_y part relative to e_x. Phase 0 gives (e_x + i e_y) / sqrt(2), circular
// light; phase pi/2 makes the factor i * i = -1 and gives the real vector (e_x - e_y) / sqrt(2),
// which is linear.
cdouble circular_component(double ex, double ey, double phase) {
    // (e_x + i (cos phi + i sin phi) e_y) / sqrt(2)
    const cdouble rot(std::cos(phase), std::sin(phase));
    return (1.0 / std::sqrt(2.0)) * (cdouble(ex, 0) + cdouble(0, 1) * rot * ey);
}

/// The polarisation vector, of length 1: linear (the direction given) or circular from the
/// propagation direction.
std::vector<cdouble> polarisation(py::object self) {
    py::object lin = self.attr("light_normalized_vector");
    std::vector<cdouble> v;
    // A linear direction takes precedence: when it is set, the circular vector and the phase are
    // not read.
    if (!lin.is_none()) return kovra::py::photon::polarisation_direction(lin, "light_normalized_vector");
    py::object circ = self.attr("light_normalized_circular_vector");
    if (circ.is_none())
        raise_value_error("no polarisation: set light_normalized_vector (linear light) or "
                          "light_normalized_circular_vector (circular light) in the photon settings");
    kovra::py::photon::check_vector(circ, "light_normalized_circular_vector", false);
    double c[3];
    for (int a = 0; a < 3; ++a) c[a] = as_double(circ[py::int_(a)], "light_normalized_circular_vector");
    // The zero vector has to be stopped here. Its cross product with e_x would be zero too, and
    // normalising e_y would divide by zero.
    if (c[0] == 0 && c[1] == 0 && c[2] == 0)
        raise_value_error("light_normalized_circular_vector: the propagation direction is the zero vector");
    const double phase = kovra::py::real_setting(self.attr("phase"), "phase");
    // e_x: perpendicular to c in the x-y plane; for light along z, x itself.
    double ex[3] = {c[1], -c[0], 0.0};
    if (ex[0] == 0 && ex[1] == 0) ex[0] = 1.0;
    const double nx = std::sqrt(ex[0] * ex[0] + ex[1] * ex[1] + ex[2] * ex[2]);
    for (double& x : ex) x /= nx;
    // e_y is e_x cross c, perpendicular to both, so the combination has length 1 once e_x and e_y
    // are normalised. For c = (0, 0, 1) and phase 0, e_x is (1, 0, 0), e_y is (0, -1, 0), and the
    // result is (1, -i, 0) / sqrt(2).
    double ey[3] = {ex[1] * c[2] - ex[2] * c[1], ex[2] * c[0] - ex[0] * c[2], ex[0] * c[1] - ex[1] * c[0]};
    const double ny = std::sqrt(ey[0] * ey[0] + ey[1] * ey[1] + ey[2] * ey[2]);
    for (double& x : ey) x /= ny;
    for (int a = 0; a < 3; ++a) v.push_back(circular_component(ex[a], ey[a], phase));
    return v;
}

// Forms mp * (e[0] p[0] + e[1] p[1] + e[2] p[2]) block by block. The lead and layer counts come
// from p[0], so the three matrices must share one layout; light_coupling checks this before the
// call.
LayeredMatrix<cdouble> scaled_sum(const LayeredMatrix<cdouble>* p[3], const std::vector<cdouble>& e, double mp) {
    auto combine = [&](auto get) {
        // The result type is written out as a matrix so that the product is evaluated here; with
        // auto, out would be an Eigen expression and could not accumulate the other terms.
        MatrixXc out = get(*p[0]) * e[0];
        out += get(*p[1]) * e[1];
        out += get(*p[2]) * e[2];
        out *= mp;
        return out;
    };
    LayeredMatrix<cdouble> m;
    m.mol = combine([](const LayeredMatrix<cdouble>& x) -> const MatrixXc& { return x.mol; });
    const std::size_t nlead = p[0]->lead_num();
    m.diag.resize(nlead);
    m.upc.resize(nlead);
    m.dwnc.resize(nlead);
    for (std::size_t i = 0; i < nlead; ++i)
        for (std::size_t q = 0; q < p[0]->layers(i); ++q) {
            m.diag[i].push_back(combine([&](const LayeredMatrix<cdouble>& x) -> const MatrixXc& { return x.diag[i][q]; }));
            m.upc[i].push_back(combine([&](const LayeredMatrix<cdouble>& x) -> const MatrixXc& { return x.upc[i][q]; }));
            m.dwnc[i].push_back(combine([&](const LayeredMatrix<cdouble>& x) -> const MatrixXc& { return x.dwnc[i][q]; }));
        }
    return m;
}

// ---- photon field -----------------------------------------------------------------

void reset_selfenergies(py::object self, py::object s, py::object k) {
    // Changes s and pk on the existing lead objects. Clearing the flag afterwards makes the next
    // reset evaluate the self-energies anew, as values held in sigmas belong to the previous spin
    // and k-point.
    const long n = py::cast<long>(self.attr("lead_num"));
    py::object ses = self.attr("selfenergies");
    for (long l = 0; l < n; ++l) {
        py::object se = ses[py::int_(l)];
        se.attr("s") = s;
        se.attr("pk") = k;
    }
    self.attr("selfenergies_initialized") = false;
}

void reset(const Module& mod, py::object self, py::object frequency) {
    // Both checks run before an attribute is changed, so missing light settings leave the state of
    // the previous photon energy as it was.
    check_polarisation(self);
    kovra::py::photon::check_light(self);
    const double w = as_double(frequency, "frequency");
    if (!(w > 0 && std::isfinite(w)))
        raise_value_error("reset: the photon energy must be positive and finite, got " + std::string(py::repr(frequency)));
    // Has to be stored before distribute_energy_points2 runs, since the chain builders read the
    // photon energy from this attribute.
    self.attr("frequency") = frequency;
    const double power = as_double(self.attr("power"), "power");
    const double area = as_double(self.attr("unit_area"), "unit_area");
    const double mu_r = as_double(self.attr("relative_magnetic_susceptibility"), "relative_magnetic_susceptibility");
    const double eps_r = as_double(self.attr("relative_dielectric_constant"), "relative_dielectric_constant");
    const double c = as_double(self.attr("c"), "c"), eps0 = as_double(self.attr("epsilon_0"), "epsilon_0");
    const double np_coff = as_double(self.attr("NP_coff"), "NP_coff");
    const double n = ((power * area) * np_coff) / (w * c);
    self.attr("photon_number") = n;
    // Without power the photon number is 0, and the amplitude formula in this branch would become
    // 0 / 0. Inserting I = N c / (area sqrt(mu_r eps_r)) cancels N and leaves MP^2 = 1 / (2 w eps0
    // area), which the other branch evaluates directly.
    if (power != 0) {
        const double intensity = ((n * c) / area) / std::sqrt(mu_r * eps_r);
        self.attr("I") = intensity;
        const double mp = (std::sqrt(mu_r * eps_r) / ((((2 * n) * w) * eps0) * c)) * intensity;
        self.attr("MP") = std::pow(mp, 0.5);
    } else {
        // The light power reaches the currents through the photon number only; the
        // amplitude is that of the formula above with N cancelled.
        self.attr("I") = 0;
        self.attr("MP") = std::pow(1 / (((2 * w) * eps0) * area), 0.5);
    }
    // Called through the instance, so a replacement is respected. It sets my_energies, which the
    // self-energy loop below depends on.
    self.attr("distribute_energy_points2")();
    // A dry run ends after the chains are built, so their size checks still take place while the
    // self-energies are skipped.
    if (mod.dry_run()) kovra::py::raise_bare(PyExc_SystemExit);
    // When the flag is set, the sigmas already on the instance stay in use and are indexed by
    // position in my_energies.
    if (py::cast<bool>(py::bool_(self.attr("selfenergies_initialized")))) return;
    const double hartree = mod.hartree();
    const long nlead = py::cast<long>(self.attr("lead_num"));
    py::object ses = self.attr("selfenergies");
    py::array_t<cdouble> energies = py::cast<py::array_t<cdouble>>(self.attr("my_energies"));
    if (py::hasattr(self, "ll_index")) {
        // Every lead's self-energy at every local chain energy is held at once.
        double per_energy = 0;
        for (py::handle lead : self.attr("ll_index")) {
            const auto m = static_cast<double>(py::len(lead[py::int_(-1)]));
            // A dense complex128 matrix takes 16 bytes per element, and 200 bytes are added for
            // the object around it. A lead whose end layer has 100 basis functions counts 160200
            // bytes per energy.
            per_energy += 16 * m * m + 200;
        }
        kovra::py::check_memory(per_energy * static_cast<double>(energies.size()),
                                "the lead self-energies at the " + std::to_string(energies.size()) +
                                    " chain energies of this process (energy_point_density " +
                                    std::string(py::repr(self.attr("energy_point_density"))) + " per eV)");
    }
    py::list sigmas;
    // The list is attached while still empty and filled in place, so self.sigmas grows with the
    // loop; if a self-energy call raises, the rows finished so far remain there.
    self.attr("sigmas") = sigmas;
    for (py::ssize_t i = 0; i < energies.size(); ++i) {
        py::list row;
        sigmas.append(row);
        // Chain energies are kept in Hartree, while the lead self-energies are called with the
        // energy multiplied by the Hartree constant.
        py::object e = py::cast(energies.at(i) * hartree);
        for (long l = 0; l < nlead; ++l) row.append(ses[py::int_(l)](e));
    }
}

// ---- rows and columns ---------------------------------------------------------------

py::tuple rows_and_cols(const Module& mod, py::object self, py::object energy, py::object n, py::object s,
                        py::object k) {
    // n is the position in this process's flat my_energies, not the position within a chain, and
    // energy must be the value stored there; nothing here compares the two.
    py::object sigma = self.attr("sigmas")[n];
    py::object hsd = self.attr("hsd");
    py::object g = hsd.attr("G");
    // The work matrix has no blocks until a reset creates them.
    g.attr("reset_from_others")(hsd.attr("S")[k], hsd.attr("H")[s][k], energy * mod.m.attr("Hartree"), -1,
                                py::arg("init") = !kovra::py::has_blocks(g));
    // Comes after the reset, which overwrites the work matrix, and before the inversion, so that
    // the rows and columns include the coupling to the leads.
    g.attr("substract_sigma")(sigma);
    auto rc = kovra::py::unpack(g.attr("inv_ne2")(), 2);
    // sigma is handed back with the rows and columns because the current terms need all three for
    // the same energy.
    return py::make_tuple(rc[0], rc[1], sigma);
}

py::array recover_rows(py::object self, py::object grows, py::object l_obj) {
    const long l = static_cast<long>(kovra::py::as_index(l_obj, "l"));
    const long nlead = py::cast<long>(self.attr("lead_num"));
    // Tested explicitly because a negative index would count from the end in Python and return
    // another lead's rows.
    if (l < 0 || l >= nlead) kovra::py::raise_python(PyExc_IndexError, "recover_rows: no lead " + std::to_string(l));
    py::object ll = self.attr("ll_index");
    // The sizes are taken from the overlap matrix of the first k-point, so the k-points have to
    // share one basis layout.
    py::object s0 = self.attr("hsd").attr("S")[py::int_(0)];
    const py::ssize_t nb = py::cast<py::ssize_t>(s0.attr("nb"));
    py::object nlayer = s0.attr("lead_nlayer");
    py::object lead_rows = grows[py::int_(l)];
    const py::ssize_t nbr = py::len(ll[py::int_(l)][py::int_(-1)]);
    // Columns that no index set names keep the value zero.
    py::array_t<cdouble> out = kovra::py::zeros<cdouble>(nbr, nb);
    // Scatters a block into the dense matrix: column c of the block goes to basis column index[c].
    // An index set of [7, 3] sends block column 0 to column 7 and column 1 to column 3, so the
    // indices need not be sorted or adjacent.
    auto put = [&](py::handle block, py::handle index, const std::string& what) {
        MatrixXc b = complex_matrix(block, what);
        py::array_t<py::ssize_t> idx = kovra::py::as_array<py::ssize_t>(index);
        check_block(b, nbr, idx.size(), what);
        auto o = out.mutable_unchecked<2>();
        for (py::ssize_t c = 0; c < idx.size(); ++c) {
            const py::ssize_t col = idx.at(c);
            if (col < 0 || col >= nb) kovra::py::raise_python(PyExc_IndexError, what + ": basis index outside nb");
            for (py::ssize_t r = 0; r < nbr; ++r) o(r, col) = b(r, c);
        }
    };
    put(lead_rows[py::int_(nlead)], ll[py::int_(l)][py::int_(0)], "grows[l][lead_num]");
    for (long i = 0; i < nlead; ++i) {
        const long layers = py::cast<long>(nlayer[py::int_(i)]);
        // Layer 0 in ll_index is the central region, already placed above, so layer j belongs to
        // block j - 1. A lead with lead_nlayer 4 has blocks 0, 1 and 2 for layers 1, 2 and 3.
        for (long j = 1; j < layers; ++j)
            put(lead_rows[py::int_(i)][py::int_(j - 1)], ll[py::int_(i)][py::int_(j)],
                "grows[l][" + std::to_string(i) + "][" + std::to_string(j - 1) + "]");
    }
    return std::move(out);
}

// For a 1 x 1 self-energy of -0.05i the result is i * (-0.05i - 0.05i) = 0.1.
py::array lead_gamma(py::object self, py::object selfenergy) {
    return kovra::py::to_numpy(kovra::broadening(complex_matrix(selfenergy, "selfenergy")));
}

// ---- current terms at one chain energy ------------------------------------------------

py::tuple current_over_energy(const Module& mod, py::object self, py::object j_obj, py::object gi_obj, py::object s,
                              py::object k) {
    // The argument counts positions from 1; from here on j counts from 0, as do the chain, the
    // weights and the three window dictionaries.
    const long j = static_cast<long>(kovra::py::as_index(j_obj, "j")) - 1;
    const Layout lay = layout_of(self);
    const Coupling cp = light_coupling(self, k, lay);
    PhotoSettings set = base_settings(mod, self, lay.lead_num());
    py::object chain = self.attr("group_energies")[gi_obj];
    const long nge = static_cast<long>(py::len(chain));
    set.energy = as_complex(chain[py::int_(j)], "chain energy");
    // The end points of a chain have one partner less, so the energy of the absent side is left at
    // its default. has_lower and has_upper below follow the same conditions.
    if (j > 0) set.lower_energy = as_complex(chain[py::int_(j - 1)], "chain energy");
    if (j + 1 < nge) set.upper_energy = as_complex(chain[py::int_(j + 1)], "chain energy");
    set.weight0 = as_double(self.attr("group_weights0")[gi_obj][py::int_(j)], "weight");
    set.weight1 = as_double(self.attr("group_weights1")[gi_obj][py::int_(j)], "weight");

    py::object sigma_dict = self.attr("sigma_dict"), gcols_dict = self.attr("gcols_dict"),
               grows_dict = self.attr("grows_dict");
    struct Loaded {
        std::vector<std::vector<BlockList<cdouble>>> blocks;
        BlockList<cdouble> central;
        std::vector<MatrixXc> sigma;
    };
    // These objects own the matrices that the views point to, so they have to stay alive until
    // photo_terms has returned.
    Loaded here, lo, up;
    here.sigma = sigma_matrices(sigma_dict[py::int_(j)], lay, "sigma_dict[j]");
    // The position itself needs its columns and its partners need their rows, so the window must
    // hold columns at j and rows at j - 1 and j + 1, with self-energies for all of these.
    load_nested(gcols_dict[py::int_(j)], lay, false, here.blocks, here.central, "gcols_dict[j]");
    PositionView vh;
    vh.col = &here.blocks;
    vh.col_c = &here.central;
    vh.sigma = &here.sigma;
    // Loads a neighbouring position into storage provided by the caller. The returned view only
    // points into d, which is why d is a parameter and not a local of the lambda.
    auto partner = [&](long p, Loaded& d, const std::string& name) {
        load_nested(grows_dict[py::int_(p)], lay, true, d.blocks, d.central, "grows_dict[" + name + "]");
        d.sigma = sigma_matrices(sigma_dict[py::int_(p)], lay, "sigma_dict[" + name + "]");
        PositionView v;
        v.row = &d.blocks;
        v.row_c = &d.central;
        v.sigma = &d.sigma;
        return v;
    };
    PositionView vl, vu;
    const bool has_lower = j > 0, has_upper = j < nge - 1;
    if (has_lower) vl = partner(j - 1, lo, "j - 1");
    if (has_upper) vu = partner(j + 1, up, "j + 1");
    PhotoTerms terms;
    {
        // From here to the end of the block no Python object is touched: the inputs were converted
        // to C++ matrices and numbers above. The interpreter lock is taken back at the closing
        // brace, before hsd is accessed.
        py::gil_scoped_release nogil;
        // A null pointer stands for a partner beyond the end of the chain.
        photo_terms(vh, has_lower ? &vl : nullptr, has_upper ? &vu : nullptr, cp.m, cp.mh, set, terms);
    }
    // The work matrix keeps the greater function (its buffer slots are not touched).
    kovra::py::write_layered(self.attr("hsd").attr("G"), terms.greater, "hsd.G");
    return terms_tuple(terms);
}

}  // namespace

// ---- shared with the chain walk ---------------------------------------------------------

Layout layout_of(py::object self) {
    // Translates ll_index into block sizes: entry 0 of a lead is the central region, the others
    // are its layers in order. Index sets of sizes 10, 4 and 4 give central = 10 and layers {4,
    // 4}.
    Layout lay;
    py::object ll = self.attr("ll_index");
    for (py::handle lead : ll) {
        auto sizes = index_sizes(lead);
        if (sizes.size() < 2) raise_value_error("ll_index: a lead without layers beyond the central region");
        // Overwritten for each lead, so the leads have to list the same central region.
        lay.central = sizes[0];
        lay.layers.emplace_back(sizes.begin() + 1, sizes.end());
    }
    return lay;
}

// Compares the number of leads and layers before it indexes the layout, so a matrix with too many
// layers is reported instead of read beyond the layout's end.
void check_layered(const LayeredMatrix<cdouble>& m, const Layout& lay, const std::string& what) {
    if (m.lead_num() != lay.lead_num())
        raise_value_error(what + ": " + std::to_string(m.lead_num()) + " leads for a layout of " +
                          std::to_string(lay.lead_num()));
    check_block(m.mol, lay.central, lay.central, what + ".mol_h");
    for (std::size_t i = 0; i < lay.lead_num(); ++i) {
        if (m.layers(i) != lay.layers[i].size())
            raise_value_error(what + ": lead " + std::to_string(i) + " has " + std::to_string(m.layers(i)) +
                              " layers, the layout " + std::to_string(lay.layers[i].size()));
        for (std::size_t p = 0; p < m.layers(i); ++p)
            check_block(m.diag[i][p], lay.layers[i][p], lay.layers[i][p], what + ".diag_h");
    }
}

// Copies the mat of each lead's self-energy. It acts on the lead's end layer, hence the square
// shape of that size.
std::vector<MatrixXc> sigma_matrices(py::handle sigma, const Layout& lay, const std::string& what) {
    std::vector<MatrixXc> out;
    for (std::size_t l = 0; l < lay.lead_num(); ++l) {
        const std::string name = what + "[" + std::to_string(l) + "].mat";
        out.push_back(complex_matrix(sigma[py::int_(l)].attr("mat"), name));
        check_block(out.back(), lay.end(l), lay.end(l), name);
    }
    return out;
}

// Runs the full construction and discards the vector, so reset fails under the same conditions as
// light_coupling would later, but before the costly self-energies.
void check_polarisation(py::object self) { (void)polarisation(self); }

// Builds M as MP times the polarisation-weighted sum of Px, Py and Pz at k-point k. The
// polarisation and MP are read afresh on each call, so reset must have set MP for the current
// photon energy.
Coupling light_coupling(py::object self, py::handle k, const Layout& lay) {
    const std::vector<cdouble> e = polarisation(self);
    py::object pm = self.attr("PM");
    LayeredMatrix<cdouble> p[3];
    const char* names[3] = {"Px", "Py", "Pz"};
    for (int a = 0; a < 3; ++a) {
        p[a] = kovra::py::read_layered(pm.attr(names[a])[k], std::string("PM.") + names[a]);
        check_layered(p[a], lay, std::string("PM.") + names[a]);
    }
    const LayeredMatrix<cdouble>* ptr[3] = {&p[0], &p[1], &p[2]};
    Coupling c;
    c.m = scaled_sum(ptr, e, as_double(self.attr("MP"), "MP"));
    // The adjoint is formed separately because circular light has complex components, for which M
    // and its adjoint differ.
    c.mh = kovra::adjoint(c.m);
    return c;
}

// Keeps the order of lead_pairs, duplicates included, since the current terms hold one entry per
// pair. Negative leads are rejected because these numbers index C++ arrays, where they would not
// wrap around as in Python.
std::vector<std::pair<long, long>> lead_pairs(py::object self, std::size_t nlead) {
    std::vector<std::pair<long, long>> out;
    for (py::handle lp : self.attr("lead_pairs")) {
        auto two = kovra::py::unpack(lp, 2);
        const long l1 = static_cast<long>(kovra::py::as_index(two[0], "lead pair"));
        const long l2 = static_cast<long>(kovra::py::as_index(two[1], "lead pair"));
        for (long l : {l1, l2})
            if (l < 0 || l >= static_cast<long>(nlead))
                kovra::py::raise_python(PyExc_IndexError, "lead pair (" + std::to_string(l1) + ", " + std::to_string(l2) +
                                                              ") names a lead outside 0 .. " + std::to_string(nlead - 1));
        out.emplace_back(l1, l2);
    }
    return out;
}

// Collects the settings that do not depend on the chain position; the caller adds the energies and
// weights. frequency and photon_number must come from the same reset.
PhotoSettings base_settings(const Module& mod, py::object self, std::size_t nlead) {
    PhotoSettings set;
    set.omega = as_double(self.attr("frequency"), "frequency");
    set.photon_number = as_double(self.attr("photon_number"), "photon_number");
    set.aba = py::cast<bool>(py::bool_(self.attr("aba")));
    set.hartree = mod.hartree();
    py::object fermi = self.attr("lead_fermi");
    // Surplus levels are allowed and ignored; the loop reads the first nlead of them.
    if (py::len(fermi) < nlead) kovra::py::raise_python(PyExc_IndexError, "lead_fermi: fewer levels than leads");
    for (std::size_t l = 0; l < nlead; ++l) set.lead_fermi.push_back(as_double(fermi[py::int_(l)], "lead_fermi"));
    set.pairs = lead_pairs(self, nlead);
    return set;
}

// Copies the terms into new arrays, so the tuple stays valid after the PhotoTerms object is gone.
// The dark term is real; the two partner terms keep their complex type.
py::tuple terms_tuple(const PhotoTerms& t) {
    py::array_t<double> c0(static_cast<py::ssize_t>(t.cur0.size()));
    py::array_t<cdouble> c1(static_cast<py::ssize_t>(t.cur1.size())), c2(static_cast<py::ssize_t>(t.cur2.size()));
    std::copy(t.cur0.begin(), t.cur0.end(), c0.mutable_data());
    std::copy(t.cur1.begin(), t.cur1.end(), c1.mutable_data());
    std::copy(t.cur2.begin(), t.cur2.end(), c2.mutable_data());
    return py::make_tuple(c0, c1, c2);
}

// Methods that need the module are wrapped in lambdas holding a copy of mod, which must outlast
// this call; the others are bound as plain function pointers.
void define_evaluation(const Module& mod, py::object& cls) {
    using kovra::py::add_method;
    add_method(
        cls, "reset", [mod](py::object self, py::object f) { reset(mod, self, f); }, py::arg("frequency"), R"doc(
Prepare the photon energy `frequency` (Hartree): frequency, photon_number, I and MP
(field amplitude), the chains (distribute_energy_points2), then, unless
selfenergies_initialized, sigmas[n][l] = selfenergies[l](my_energies[n] * Hartree).
SystemExit after the chains in a dry run. ValueError, before any self-energy is
evaluated, when no polarisation is set (light_normalized_vector or
light_normalized_circular_vector) or the photon energy is not positive.)doc");
    add_method(cls, "reset_selfenergies", &reset_selfenergies, py::arg("s"), py::arg("k"),
               "Select spin s and k-point k on every lead self-energy; selfenergies_initialized = False.");
    add_method(cls, "lead_gamma", &lead_gamma, py::arg("selfenergy"), "The broadening 1j * (selfenergy - selfenergy^H).");
    add_method(
        cls, "calculate_retarded_greenfunction0_rows_and_cols",
        [mod](py::object self, py::object energy, py::object n, py::object s, py::object k) {
            return rows_and_cols(mod, self, energy, n, s, k);
        },
        py::arg("energy"), py::arg("n"), py::arg("s"), py::arg("k"), R"doc(
(rows, cols, sigma) of G^r at `energy` (Hartree): the work matrix hsd.G becomes
(energy Hartree) S[k] - H[s][k] - sigmas[n] (its blocks created on first use) and its
inv_ne2() gives the rows and columns at every lead's end layer; sigma is sigmas[n].)doc");
    add_method(
        cls, "calculate_current_over_energy",
        [mod](py::object self, py::object j, py::object gi, py::object s, py::object k) {
            return current_over_energy(mod, self, j, gi, s, k);
        },
        py::arg("j"), py::arg("gi"), py::arg("s"), py::arg("k"), R"doc(
The three terms of position j - 1 of chain gi, one entry per lead pair: the dark term
(real) times group_weights0, the lower- and upper-partner terms (complex) times
group_weights1, from the window gcols_dict, grows_dict and sigma_dict. The photon
self-energy built at E is M G(E) M^H Hartree at the upper partner and M^H G(E) M Hartree
at the lower one (M: the light coupling of k-point k times MP); for linear light,
M^H = M. Occupations are steps at the leads' Fermi levels, 1 at or below (a point within
rounding of a level is on it), a partner's taken at its own chain energy, as its own
terms take it. Leaves the greater function in the work matrix hsd.G (buffer slots kept).)doc");
    add_method(cls, "recover_rows", &recover_rows, py::arg("grows"), py::arg("l"),
               "The rows of lead l's end layer as one dense [len(ll_index[l][-1]), nb] matrix.");
}

}  // namespace kovra::photo
