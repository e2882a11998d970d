// The chain walk of one spin and k-point, the photocurrent sweep and the time estimate.
#include "vuzo.hpp"

#include "pyutil/layered.hpp"
#include "pyutil/progress.hpp"
#include "pyutil/released_solve.hpp"

#include <cmath>
#include <exception>
#include <map>
#include <utility>

namespace kovra::photo {

namespace {

using kovra::py::unpack;

/// The compiled functions of Vuzo whose replacement (in a subclass or on the instance)
/// sends the walk through Python attribute calls at every position.
struct Originals {
    // Held as owning references, captured by the calculate_current_over_sk lambda, so the
    // functions stay alive and the pointer comparison in is_original cannot match a new object at
    // a recycled address.
    py::object rows_and_cols, over_energy;
};

// Reads the class's own __dict__ rather than looking the name up along its bases, so the method
// must have been defined on cls itself. An instancemethod wrapper is opened to reach the function
// inside, because that inner function is what a bound method later reports.
py::object function_of(py::handle cls, const char* name) {
    py::object entry = cls.attr("__dict__")[name];
    if (!PyInstanceMethod_Check(entry.ptr())) return entry;
    return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(entry.ptr()));
}

// Uses normal attribute lookup on the instance, so an override in a subclass and an instance
// attribute are both noticed. Anything that is not a bound method, such as a plain function stored
// on the instance, counts as replaced.
bool is_original(py::handle self, const char* name, const py::object& function) {
    py::object bound = self.attr(name);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == function.ptr();
}

/// What the walk accumulates, and the debug record of every evaluated position.
struct Accumulators {
    // One entry per lead pair in all three vectors. cur0 feeds both the dark current and the
    // total, while cur1 and cur2 enter the total only.
    std::vector<double> cur0;
    std::vector<cdouble> cur1, cur2;
    bool debug = false;
    py::array_t<cdouble> ecur, ee, gamma;  // P x maxn_my_energies
    // Copy of sorted_energies, filled only with debug on. The position of an energy in it is the
    // column used in ecur, ee and gamma.
    std::vector<cdouble> sorted;
    cdouble fermi_level;

    // The loop runs over the length of cur0 and indexes the arguments without a check, so each
    // must have an entry for every lead pair. python_walk compares the lengths before it calls
    // this.
    void add(const std::vector<double>& c0, const std::vector<cdouble>& c1, const std::vector<cdouble>& c2) {
        for (std::size_t i = 0; i < cur0.size(); ++i) {
            cur0[i] += c0[i];
            cur1[i] += c1[i];
            cur2[i] += c2[i];
        }
    }

    /// Column of the sorted energy nearest to e (the lowest on a tie).
    py::ssize_t nearest(cdouble e) const {
        // Starts from column 0, so sorted must hold at least one energy. The strict comparison
        // below settles ties: with energies 0, 1, 2 and e = 0.5, columns 0 and 1 are both 0.5 away
        // and column 0 stays.
        py::ssize_t best = 0;
        double d = std::abs(sorted[0] - e);
        for (std::size_t c = 1; c < sorted.size(); ++c) {
            const double x = std::abs(sorted[c] - e);
            if (x < d) d = x, best = static_cast<py::ssize_t>(c);
        }
        return best;
    }

    // Assigns instead of adding, so a later position that maps to the same column replaces the
    // earlier values. Columns this process does not visit keep their zeros and add nothing to the
    // sum over energy_comm.
    void record(cdouble e, const std::vector<cdouble>& c1, const std::vector<cdouble>& c2,
                const std::vector<MatrixXc>& sigma, const std::vector<std::pair<long, long>>& pairs) {
        // The accessors below do no bounds check. The column is still in range because
        // current_over_sk refuses more sorted energies than maxn_my_energies before the walk
        // starts.
        const py::ssize_t ind = nearest(e);
        auto ec = ecur.mutable_unchecked<2>();
        auto en = ee.mutable_unchecked<2>();
        auto ga = gamma.mutable_unchecked<2>();
        for (std::size_t m = 0; m < pairs.size(); ++m) {
            ec(m, ind) = c1[m] + c2[m];
            en(m, ind) = e - fermi_level;
            // First lead of the pair minus the second, so swapping the two leads flips the sign
            // and a pair naming one lead twice gives zero.
            ga(m, ind) = broadening(sigma[pairs[m].first]).trace() - broadening(sigma[pairs[m].second]).trace();
        }
    }
};

// Carries what stays fixed during one walk plus the accumulators it fills. mod is a borrowed
// pointer, so the Module has to outlive the context.
struct WalkContext {
    const Module* mod;
    py::object self, s, k;
    Layout lay;
    PhotoSettings base;
    Accumulators acc;
};

PhotoSettings position_settings(const WalkContext& ctx, py::handle chain, py::handle w0, py::handle w1, long c) {
    // Works on a copy, so a neighbour energy set for one position cannot leak into the next. At a
    // chain end the missing neighbour's energy keeps its value from base: in a chain of three, c =
    // 0 sets only the upper, c = 1 both, c = 2 only the lower.
    PhotoSettings set = ctx.base;
    set.energy = as_complex(chain[py::int_(c)], "chain energy");
    const long nge = static_cast<long>(py::len(chain));
    if (c > 0) set.lower_energy = as_complex(chain[py::int_(c - 1)], "chain energy");
    if (c + 1 < nge) set.upper_energy = as_complex(chain[py::int_(c + 1)], "chain energy");
    set.weight0 = as_double(w0[py::int_(c)], "weight");
    set.weight1 = as_double(w1[py::int_(c)], "weight");
    return set;
}

/// The walk with every position's rows, columns and terms computed here, from the
/// container's S and H read once; the window holds C++ copies of at most four positions.
void native_walk(WalkContext& ctx) {
    py::object self = ctx.self;
    const Module& mod = *ctx.mod;
    const double hartree = mod.hartree();
    py::object hsd = self.attr("hsd");
    const LayeredMatrix<cdouble> s_mat = kovra::py::read_layered(hsd.attr("S")[ctx.k], "hsd.S[k]");
    const LayeredMatrix<cdouble> h_mat = kovra::py::read_layered(hsd.attr("H")[ctx.s][ctx.k], "hsd.H[s][k]");
    // Both matrices must have the same block sizes before the loop combines them block by block.
    check_layered(s_mat, ctx.lay, "hsd.S[k]");
    check_layered(h_mat, ctx.lay, "hsd.H[s][k]");
    const Coupling cp = light_coupling(self, ctx.k, ctx.lay);
    py::object sigmas = self.attr("sigmas"), print_iter2 = self.attr("print_iter2");
    py::object groups = self.attr("group_energies"), w0s = self.attr("group_weights0"),
               w1s = self.attr("group_weights1");

    // Declared outside the loops so that the matrix and the terms are reused from position to
    // position. terms must also outlive the chains, since its greater function is written to hsd.G
    // at the end.
    LayeredMatrix<cdouble> a;
    PhotoTerms terms;
    cdouble last_energy;
    std::vector<MatrixXc> last_sigma;
    // Counts positions across all chains of this process, while p and c restart at 0 in each
    // chain. With chains of three and two positions, the second chain starts at p = 0 but n = 3,
    // and sigmas is indexed by n.
    long n = 0;
    auto evaluate = [&](std::map<long, ChainPosition>& window, py::handle chain, py::handle w0, py::handle w1,
                        long c, long nge) {
        // Everything that needs Python objects is read here, before the interpreter lock is
        // released for photo_terms.
        const PhotoSettings set = position_settings(ctx, chain, w0, w1, c);
        const PositionView here = PositionView::of(window.at(c));
        PositionView lower, upper;
        // Needs c - 1, c and c + 1 in the window wherever they exist in the chain; a position
        // already erased would make at() throw. The ends pass a null pointer for the neighbour
        // they lack.
        if (c > 0) lower = PositionView::of(window.at(c - 1));
        if (c < nge - 1) upper = PositionView::of(window.at(c + 1));
        {
            py::gil_scoped_release nogil;
            photo_terms(here, c > 0 ? &lower : nullptr, c < nge - 1 ? &upper : nullptr, cp.m, cp.mh, set, terms);
        }
        ctx.acc.add(terms.cur0, terms.cur1, terms.cur2);
        if (ctx.acc.debug) ctx.acc.record(set.energy, terms.cur1, terms.cur2, window.at(c).sigma, set.pairs);
    };
    for (py::handle gi : self.attr("my_energy_group_indices")) {
        py::object chain = groups[gi], w0 = w0s[gi], w1 = w1s[gi];
        const long nge = static_cast<long>(py::len(chain));
        std::map<long, ChainPosition> window;
        for (long p = 0; p < nge; ++p) {
            const cdouble e = as_complex(chain[py::int_(p)], "chain energy");
            // A reference into a std::map stays valid while other keys are inserted or erased, so
            // the solve can fill the entry in place.
            ChainPosition& pos = window[p];
            pos.sigma = sigma_matrices(sigmas[py::int_(n)], ctx.lay, "sigmas[" + std::to_string(n) + "]");
            // The callable touches C++ data only; the chain energy and the self-energies have
            // already been converted from Python above.
            kovra::py::solve_released([&] {
                // (E Hartree) S - H - Sigma: H, S and Sigma in eV.
                const cdouble z = e * hartree;
                // Every block of the work matrix is assigned anew for each position, so nothing of
                // the previous energy remains in it.
                a.mol = z * s_mat.mol - h_mat.mol;
                a.diag.resize(s_mat.lead_num());
                a.upc.resize(s_mat.lead_num());
                a.dwnc.resize(s_mat.lead_num());
                for (std::size_t i = 0; i < s_mat.lead_num(); ++i) {
                    const std::size_t nl = s_mat.layers(i);
                    a.diag[i].resize(nl);
                    a.upc[i].resize(nl);
                    a.dwnc[i].resize(nl);
                    for (std::size_t q = 0; q < nl; ++q) {
                        a.diag[i][q] = z * s_mat.diag[i][q] - h_mat.diag[i][q];
                        a.upc[i][q] = z * s_mat.upc[i][q] - h_mat.upc[i][q];
                        a.dwnc[i][q] = z * s_mat.dwnc[i][q] - h_mat.dwnc[i][q];
                    }
                    // The self-energy enters only the last layer of each lead, the end layer whose
                    // size sigma_matrices has checked it against.
                    a.diag[i][nl - 1] -= pos.sigma[i];
                }
                lead_columns(a, pos.g, true);
            });
            // Kept outside the window, which is destroyed with its chain, because the rebuild of
            // hsd.G after the loops needs the energy of the last position.
            last_energy = e;
            last_sigma = pos.sigma;
            print_iter2(py::int_(n));
            ++n;
            // Evaluating p - 1 reads p - 2, p - 1 and p, so p - 3 is no longer needed. At p = 3
            // the window holds 0 to 3, position 0 goes, and position 2 is then evaluated between 1
            // and 3.
            if (p > 2) window.erase(p - 3);
            // Evaluation trails the solve by one position, because position p - 1 needs its upper
            // neighbour p to be in the window first.
            if (p > 0) evaluate(window, chain, w0, w1, p - 1, nge);
        }
        // The last position has no upper neighbour and is left over by the loop. In a chain of one
        // position this is the only evaluation, with neither neighbour.
        evaluate(window, chain, w0, w1, nge - 1, nge);
    }
    // The work matrix as the walk through the Python methods leaves it: the device
    // matrix of the last position in the buffer slots, the greater function of the last
    // evaluated position in the real blocks.
    if (n == 0) return;
    // init is requested only when hsd.G has no blocks yet; otherwise its existing blocks are
    // reused.
    py::object g = hsd.attr("G");
    g.attr("reset_from_others")(hsd.attr("S")[ctx.k], hsd.attr("H")[ctx.s][ctx.k],
                                py::cast(last_energy) * mod.m.attr("Hartree"), -1,
                                py::arg("init") = !kovra::py::has_blocks(g));
    // Each evaluation overwrites terms, so this is the greater function of the last one. It comes
    // after reset_from_others so that the reset cannot replace it.
    kovra::py::write_layered(g, terms.greater, "hsd.G");
}

/// The walk through the Python methods and the window dictionaries, for a Vuzo whose
/// rows-and-columns or evaluation method has been replaced.
void python_walk(WalkContext& ctx) {
    py::object self = ctx.self;
    py::object groups = self.attr("group_energies");
    long n = 0;
    auto evaluate = [&](py::handle gi, long j) {
        // j is one more than the position being evaluated, which is why c = j - 1 below. The call
        // made after position p = 2 has been stored passes j = 2 and evaluates position 1.
        auto r = unpack(self.attr("calculate_current_over_energy")(py::int_(j), gi, ctx.s, ctx.k), 3);
        std::vector<double> c0;
        std::vector<cdouble> c1, c2;
        for (py::handle x : r[0]) c0.push_back(as_double(x, "dark term"));
        for (py::handle x : r[1]) c1.push_back(as_complex(x, "light term"));
        for (py::handle x : r[2]) c2.push_back(as_complex(x, "light term"));
        // A replaced method may return any number of entries; the lengths are compared here
        // because add indexes all three by lead pair.
        if (c0.size() != ctx.acc.cur0.size() || c1.size() != c0.size() || c2.size() != c0.size())
            raise_value_error("calculate_current_over_energy: expected one entry per lead pair");
        ctx.acc.add(c0, c1, c2);
        if (ctx.acc.debug) {
            const long c = j - 1;
            // Position c is still in the dictionary at this point, since only entries three or
            // more behind the newest are deleted.
            const auto sigma = sigma_matrices(self.attr("sigma_dict")[py::int_(c)], ctx.lay, "sigma_dict");
            ctx.acc.record(as_complex(groups[gi][py::int_(c)], "chain energy"), c1, c2, sigma, ctx.base.pairs);
        }
    };
    for (py::handle gi : self.attr("my_energy_group_indices")) {
        // Fresh dictionaries for every chain, because their keys are positions within the chain.
        // The attributes and these local handles refer to the same objects, so what is stored
        // below is visible to the methods called on self.
        py::dict gcols, grows, sig;
        self.attr("gcols_dict") = gcols;
        self.attr("grows_dict") = grows;
        self.attr("sigma_dict") = sig;
        py::object chain = groups[gi];
        const long nge = static_cast<long>(py::len(chain));
        for (long p = 0; p < nge; ++p) {
            auto r = unpack(self.attr("calculate_retarded_greenfunction0_rows_and_cols")(chain[py::int_(p)],
                                                                                         py::int_(n), ctx.s, ctx.k),
                            3);
            // The method returns rows, columns and self-energies in that order, so the columns are
            // r[1] and the rows r[0].
            gcols[py::int_(p)] = r[1];
            grows[py::int_(p)] = r[0];
            sig[py::int_(p)] = r[2];
            self.attr("print_iter2")(py::int_(n));
            ++n;
            if (p > 2)
                for (py::dict* d : {&gcols, &grows, &sig}) d->attr("__delitem__")(py::int_(p - 3));
            if (p > 0) evaluate(gi, p);
        }
        // Passing nge evaluates position nge - 1, the last of the chain, once no upper neighbour
        // can follow.
        evaluate(gi, nge);
    }
}

py::tuple current_over_sk(const Module& mod, const Originals& orig, py::object self, py::object s, py::object k) {
    WalkContext ctx{&mod, self, s, k, layout_of(self), PhotoSettings(), Accumulators()};
    ctx.base = base_settings(mod, self, ctx.lay.lead_num());
    const std::size_t np = ctx.base.pairs.size();
    Accumulators& acc = ctx.acc;
    // Sized before the walk, so a process without any chain still contributes zeros of the right
    // length to the sums.
    acc.cur0.assign(np, 0.0);
    acc.cur1.assign(np, 0.0);
    acc.cur2.assign(np, 0.0);
    // Read once and kept, so allocation, recording, sums and the shape of the result all follow
    // the same value during this call.
    acc.debug = mod.debug();
    if (acc.debug) {
        const long maxn = static_cast<long>(kovra::py::as_index(self.attr("maxn_my_energies"), "maxn_my_energies"));
        // sorted_energies is the same on every process: all refuse alike, none waits.
        py::array_t<cdouble> sorted = py::cast<py::array_t<cdouble>>(self.attr("sorted_energies"));
        if (sorted.size() > maxn)
            raise_value_error("debug recording holds " + std::to_string(maxn) + " chain energies per photon energy, "
                              "this one has " + std::to_string(sorted.size()) +
                              " (lower energy_point_density or switch debug off)");
        acc.sorted.assign(sorted.data(), sorted.data() + sorted.size());
        acc.fermi_level = as_complex(self.attr("fermi_level"), "fermi_level");
        acc.ecur = kovra::py::zeros<cdouble>(static_cast<py::ssize_t>(np), maxn);
        acc.ee = kovra::py::zeros<cdouble>(static_cast<py::ssize_t>(np), maxn);
        acc.gamma = kovra::py::zeros<cdouble>(static_cast<py::ssize_t>(np), maxn);
    }
    py::object comm = self.attr("energy_comm");
    std::exception_ptr error;
    try {
        // The native walk computes both steps itself and calls neither method, so a single
        // replacement is enough to send the whole walk through Python.
        if (is_original(self, "calculate_retarded_greenfunction0_rows_and_cols", orig.rows_and_cols) &&
            is_original(self, "calculate_current_over_energy", orig.over_energy))
            native_walk(ctx);
        else
            python_walk(ctx);
    } catch (...) {
        error = std::current_exception();
    }
    // Every process of the energy communicator learns whether any walk failed before
    // the sums, so a failure on one never leaves the others waiting in them.
    kovra::py::agree_on_failure(comm, error, "the photocurrent chain walk");

    py::array_t<double> dark(static_cast<py::ssize_t>(np));
    py::array_t<cdouble> current(static_cast<py::ssize_t>(np));
    for (std::size_t i = 0; i < np; ++i) {
        dark.mutable_at(i) = acc.cur0[i];
        // The total includes the dark part: cur0 = 1, cur1 = 2 and cur2 = 3 give a dark current of
        // 1 and a current of 6. The debug record ecur holds cur1 + cur2 only.
        current.mutable_at(i) = acc.cur0[i] + acc.cur1[i] + acc.cur2[i];
    }
    // The sums work in place and are collective, so all processes of energy_comm must make them in
    // the same order and with the same debug setting.
    comm.attr("sum")(dark);
    comm.attr("sum")(current);
    if (acc.debug) {
        comm.attr("sum")(acc.ecur);
        comm.attr("sum")(acc.ee);
        comm.attr("sum")(acc.gamma);
    }
    // Only the walk through the Python methods creates these, hence the check before each removal.
    for (const char* name : {"gcols_dict", "grows_dict", "sigma_dict"})
        if (py::hasattr(self, name)) py::delattr(self, name);
    const double hartree = mod.hartree();
    py::object ha = py::float_(hartree);
    py::object cur = current * ha, dc = dark * ha;
    if (!acc.debug) return py::make_tuple(cur, dc);
    // Only the currents are scaled by Hartree; the energies and the broadening traces are returned
    // as recorded.
    return py::make_tuple(cur, dc, acc.ecur * ha, acc.ee, acc.gamma);
}

void calculate_current(const Module& mod, py::object self) {
    py::object np = mod.np();
    const py::ssize_t nf = py::len(self.attr("frequencies"));
    const py::ssize_t nlp = py::len(self.attr("lead_pairs"));
    const long ns = static_cast<long>(kovra::py::as_index(self.attr("my_nspins"), "my_nspins"));
    const long nk = static_cast<long>(kovra::py::as_index(self.attr("my_npk"), "my_npk"));
    py::tuple shape = py::make_tuple(ns, nk, nf, nlp);
    self.attr("C") = np.attr("zeros")(shape, "complex128");
    self.attr("DC") = np.attr("zeros")(shape, "float64");
    if (mod.debug()) {
        py::tuple dshape = py::make_tuple(ns, nk, nf, nlp, self.attr("maxn_my_energies"));
        self.attr("EC") = np.attr("zeros")(dshape, "complex128");
        self.attr("EE") = np.attr("zeros")(dshape, "float64");
        self.attr("Gamma") = np.attr("zeros")(dshape, "float64");
    }
    py::list f_groups;
    // Attached while still empty and filled in place during the sweep, so the attribute already
    // shows the chains of the photon energies prepared so far.
    self.attr("f_group_energies") = f_groups;
    py::object hsd = self.attr("hsd");
    py::object freqs = self.attr("frequencies");
    // Between photon energies, a line on the log every few seconds (inside one, its bar).
    kovra::py::Progress progress(self, "photo_lowest", static_cast<long long>(ns) * nk * nf,
                                 "photon energies (of all spins and k-points)");
    // The processes of an energy communicator walk the chains of one (s, k, i) together,
    // those of a k-point communicator print their means together: a failure of one
    // process (a lead self-energy, the log) reaches all of them through both
    // communicators at the next agreement, before anyone waits in a sum.
    py::object energy_comm = self.attr("energy_comm"), kpt_comm = self.attr("kpt_comm");
    std::exception_ptr failed;  // this process's failure, not yet agreed on
    auto agree = [&](const std::string& what) {
        // The exchange empties failed as it hands the error over, so an error that has been agreed
        // on is not raised a second time at the end.
        kovra::py::agree_on_failure({energy_comm, kpt_comm}, std::exchange(failed, nullptr), what);
    };
    auto step = [&](auto&& work) {
        // Once a failure is pending, later work is skipped until the next agreement, so the first
        // error is the one reported and nothing runs on a half-prepared state.
        if (!failed) failed = kovra::py::attempt(work);
    };
    bool agreed = false;
    for (long s = 0; s < ns; ++s)
        for (long k = 0; k < nk; ++k) {
            // There is no agreement directly after this step. A failure here stays in failed,
            // makes the next step a no-op and is shared at the first agreement of the photon
            // energy loop.
            step([&] {
                hsd.attr("s") = s;
                hsd.attr("pk") = k;
                self.attr("reset_selfenergies")(s, k);
            });
            for (py::ssize_t i = 0; i < nf; ++i) {
                step([&] {
                    self.attr("reset")(freqs[py::int_(i)]);
                    self.attr("print_iter")(s, k, i);
                    // Appended for the first spin and k-point only, giving one entry per photon
                    // energy: two spins, three k-points and four photon energies leave 4 entries,
                    // not 24.
                    if (s == 0 && k == 0) f_groups.append(self.attr("group_energies"));
                });
                // Must come before calculate_current_over_sk, which starts collective calls of its
                // own; a process that failed in reset would otherwise be missing from them.
                agree("the photocurrent sweep");
                step([&] {
                    py::object r = self.attr("calculate_current_over_sk")(s, k);
                    py::tuple at = py::make_tuple(s, k, i);
                    if (!mod.debug()) {
                        auto two = unpack(r, 2);
                        self.attr("C")[at] = two[0];
                        self.attr("DC")[at] = two[1];
                    } else {
                        auto five = unpack(r, 5);
                        self.attr("C")[at] = five[0];
                        self.attr("DC")[at] = five[1];
                        self.attr("EC")[at] = five[2];
                        // The records come back complex because they are summed as complex arrays,
                        // while EE and Gamma are float64, so the real part is taken explicitly.
                        self.attr("EE")[at] = np.attr("real")(five[3]);
                        self.attr("Gamma")[at] = np.attr("real")(five[4]);
                    }
                });
                agree("the photocurrent sweep");
                // A failure while printing is carried to the next photon energy's first agreement,
                // or after the last one to the agreement behind the loops.
                step([&] {
                    self.attr("print_iter3")(s, k, i);
                    progress.advance();
                });
                agreed = true;
            }
        }
    // The last current line, once something was agreed on; without a photon energy there
    // is nothing collective to protect and the sweep makes no collective call.
    if (agreed) agree("the photocurrent sweep");
    // Reached with an error only when there were no photon energies, for instance if
    // reset_selfenergies failed; in every other case the agreement above has already taken it.
    if (failed) std::rethrow_exception(failed);
}

void estimate_timecost_for_oneshot(py::object self, py::object nf) {
    // Every process of the energy communicator learns whether any failed before they
    // walk the chains together.
    const auto failed = kovra::py::attempt([&] {
        // Done before the timer starts, so the reported time covers only reset for the chosen
        // photon energy.
        self.attr("reset_selfenergies")(0, 0);
        py::object timer = self.attr("timer");
        timer.attr("start")("selfenergy");
        self.attr("reset")(self.attr("frequencies")[nf]);
        timer.attr("stop")("selfenergy");
        self.attr("text")("timecost: ", timer.attr("get_time")("selfenergy"), "second");
    });
    kovra::py::agree_on_failure(self.attr("energy_comm"), failed, "the one-shot time estimate");
    // Two values, or five with debug on: discarded either way.
    self.attr("calculate_current_over_sk")(0, 0);
}

}  // namespace

void define_walk(const Module& mod, py::object& cls) {
    using kovra::py::add_method;
    // Both methods must already be in the class's __dict__ when this runs, so the parts that
    // define them have to be applied to cls before define_walk.
    const Originals orig{function_of(cls, "calculate_retarded_greenfunction0_rows_and_cols"),
                         function_of(cls, "calculate_current_over_energy")};
    add_method(
        cls, "calculate_current_over_sk",
        [mod, orig](py::object self, py::object s, py::object k) { return current_over_sk(mod, orig, self, s, k); },
        py::arg("s"), py::arg("k"), R"doc(
(current, dark current) of spin s and k-point k at the prepared photon energy, per lead
pair, summed over energy_comm and times Hartree (complex, real); with debug on also the
per-energy records (photon-assisted current times Hartree, E - fermi_level, Tr Gamma_l1 -
Tr Gamma_l2), P x maxn_my_energies, at the column of the nearest sorted energy.

Walks this process's chains position by position: each position's rows and columns are
computed once and kept for its neighbours (at most three in a window), each position is
evaluated once its upper neighbour is known or its chain has ended, and print_iter2 draws
one mark per position. A Vuzo whose rows-and-columns or evaluation method is replaced
walks through those methods and the window dictionaries gcols_dict, grows_dict and
sigma_dict (removed at the end); otherwise the same walk runs in C++ and leaves hsd.G as
those methods would. A failure on one process raises on every process of energy_comm
before the sums; with debug on, more chain energies than maxn_my_energies raise
ValueError on every process before the walk.)doc");
    add_method(
        cls, "calculate_current", [mod](py::object self) { calculate_current(mod, self); }, R"doc(
The sweep: C (complex) and DC (real) of shape [my_nspins, my_npk, len(frequencies),
len(lead_pairs)], with debug on also EC (complex), EE and Gamma (real parts) with a last
axis of maxn_my_energies; f_group_energies, the chains of every photon energy. Per local
spin and k-point: hsd.s, hsd.pk and reset_selfenergies; per photon energy: reset,
print_iter, calculate_current_over_sk, print_iter3. Collective over energy_comm and
kpt_comm: a failure on any process (a lead self-energy, the log) raises on every process
of both before the next sum, the others naming the failing process.)doc", kovra::py::collective_call());
    add_method(cls, "estimate_timecost_for_oneshot", &estimate_timecost_for_oneshot, py::arg("nf") = 0, R"doc(
Time the preparation (reset) of photon energy frequencies[nf] for spin 0 and k-point 0,
write "timecost: <t> second", then run calculate_current_over_sk(0, 0) once (its result
is discarded). Collective over energy_comm; a failure before the walk on any process
raises on every process.)doc", kovra::py::collective_call());
}

}  // namespace kovra::photo
