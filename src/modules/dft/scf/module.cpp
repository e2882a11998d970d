// kovra.dft.scf: the self-consistent field loop of a DFT calculation.
//
// SCFLoop keeps its state (thresholds, energies, errors, convergence) in its instance
// __dict__; its methods are C++. `run` returns an iterations object that behaves as a
// Python generator: it starts on the first request, is suspended after each yielded
// iteration number, and ends by itself, by an exception, or when closed.
#include "pyutil/module_body.hpp"
#include "pyutil/pyutil.hpp"

#include <pybind11/pybind11.h>

#include <climits>
#include <string>

namespace py = pybind11;

namespace {

constexpr const char* class_doc = "Self-consistent field loop.\n    \n    converged: Do we have a self-consistent solution?\n    ";

/// Number of leading iterations without density update after fix_density().
constexpr long long fixed_density_iterations = 10000000;

// Applies Python's own truth test, so numpy booleans and numbers serve as flags too; an exception
// raised by that test comes out as error_already_set.
bool truthy(py::handle obj) { return py::bool_(py::reinterpret_borrow<py::object>(obj)); }

/// The iterations of one run: a generator of the numbers 1, 2, ..., maxiter.
class Iterations {
public:
    Iterations(py::object loop, py::object wfs, py::object hamiltonian, py::object density, py::object occupations,
               py::object forces)
        : loop_(std::move(loop)),
          wfs_(std::move(wfs)),
          hamiltonian_(std::move(hamiltonian)),
          density_(std::move(density)),
          occupations_(std::move(occupations)),
          forces_(std::move(forces)) {}

    // Runs the loop up to its next yield; __next__ is send(None). The first call reads maxiter,
    // while later calls first do the update that follows the previous iteration. With maxiter = 4,
    // niter_fixdensity = 2 and no convergence, calls 1 to 4 return 1 to 4. Calls 2 and 3 set
    // npoisson = 0, calls 4 and 5 update density and Hamiltonian, and call 5 then ends the run.
    py::object send(py::object value) {
        if (state_ == State::running) throw py::value_error("generator already executing");
        if (state_ == State::finished) throw py::stop_iteration();
        // This check, like the two above, sits outside the try block, so a refused value leaves
        // the run unstarted and a later send(None) can still start it.
        if (state_ == State::created && !value.is_none())
            throw py::type_error("can't send non-None value to a just-started generator");
        const State before = state_;
        // Set before any Python code is called, so a collaborator that calls back into this
        // generator meets the check at the top instead of re-entering the step.
        state_ = State::running;
        try {
            if (before == State::created) {
                // A loop that has already converged yields nothing, and it ends without
                // end_of_loop(), so niter_fixdensity keeps its value.
                if (truthy(loop_.attr("converged"))) {
                    finish();
                    throw py::stop_iteration();
                }
                // Any integer: a count beyond 64 bits is a loop bounded by convergence alone.
                py::object limit = py::module_::import("operator").attr("index")(loop_.attr("maxiter"));
                int overflow = 0;
                maxiter_ = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
                // On overflow the conversion returns -1, which the next test would take for an
                // empty loop. A maxiter of 10**30 therefore becomes LLONG_MAX here.
                if (overflow != 0) maxiter_ = overflow > 0 ? LLONG_MAX : LLONG_MIN;
                if (maxiter_ < 1) return end_of_loop();
            } else {
                // The flag is read from the loop object on every resume, so a consumer that sets
                // it between two iterations also ends the run.
                if (truthy(loop_.attr("converged"))) return end_of_loop();
                // niter_fixdensity is looked up anew each time, so calling fix_density() during a
                // run takes effect at the next resume. The density goes first because the
                // Hamiltonian's update takes it as input.
                if (py::int_(iter_) > loop_.attr("niter_fixdensity")) {
                    density_.attr("update")(wfs_);
                    hamiltonian_.attr("update")(density_);
                } else {
                    hamiltonian_.attr("npoisson") = 0;
                }
                // Tested after the update, so density and Hamiltonian also reflect the last
                // iteration when the limit ends the run.
                if (iter_ == maxiter_) return end_of_loop();
            }
            ++iter_;
            iterate();
            // Reached only if the whole iteration succeeded; an exception goes to the handlers
            // below and finishes the run.
            state_ = State::suspended;
            return py::int_(iter_);
        } catch (py::error_already_set& e) {
            finish();
            // As in a generator, a StopIteration escaping a collaborator is an error.
            if (e.matches(PyExc_StopIteration)) {
                // raise_from sets the RuntimeError as the current Python error with the
                // StopIteration as its cause; the throw below then carries it out.
                py::raise_from(e, PyExc_RuntimeError, "generator raised StopIteration");
                throw py::error_already_set();
            }
            throw;
        } catch (...) {
            // The loop's own end is a C++ py::stop_iteration, not an error_already_set, so it
            // lands here and is not turned into a RuntimeError. finish() may run twice on this
            // path, which changes nothing.
            finish();
            throw;
        }
    }

    // Builds the exception from the three argument forms, finishes the run and raises it. The
    // checks come first, so a call with bad arguments leaves the run as it was.
    py::object throw_in(py::object type, py::object value, py::object traceback) {
        if (state_ == State::running) throw py::value_error("generator already executing");
        py::object exc;
        if (PyExceptionInstance_Check(type.ptr())) {
            if (!value.is_none()) throw py::type_error("instance exception may not have a separate value");
            exc = type;
        } else if (PyExceptionClass_Check(type.ptr())) {
            // A value that is already an instance of the type is raised itself, None means no
            // arguments, and a tuple is spread out: throw(ValueError, (1, 2)) raises ValueError(1,
            // 2).
            if (!value.is_none() && PyObject_IsInstance(value.ptr(), type.ptr()) == 1) exc = value;
            else if (value.is_none()) exc = type();
            else if (py::isinstance<py::tuple>(value)) exc = type(*value);
            else exc = type(value);
        } else {
            throw py::type_error("exceptions must be classes or instances deriving from BaseException, not " +
                                 std::string(py::str(py::type::handle_of(type).attr("__name__"))));
        }
        if (!traceback.is_none()) PyException_SetTraceback(exc.ptr(), traceback.ptr());
        // Nothing in the loop handles an exception at its yield: the run ends with it.
        finish();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }

    // May be called before the start, between iterations or repeatedly. Unlike an end by
    // convergence or maxiter, it leaves niter_fixdensity untouched.
    void close() {
        if (state_ == State::running) throw py::value_error("generator already executing");
        finish();
    }

    bool running() const { return state_ == State::running; }

private:
    // A run goes from created to running, alternates between running and suspended, and stays
    // finished once it gets there.
    enum class State { created, suspended, running, finished };

    /// One iteration: eigensolver step, occupations, energy, convergence check.
    void iterate() {
        // The order matters: occupations follow the new eigenstates, the energy needs the
        // occupations, and the energy must be in the list before check_convergence measures its
        // spread.
        wfs_.attr("eigensolver").attr("iterate")(hamiltonian_, wfs_);
        occupations_.attr("calculate")(wfs_);
        py::object energy = hamiltonian_.attr("get_energy")(occupations_);
        loop_.attr("energies").attr("append")(energy);
        // Without a force threshold neither this step nor check_convergence touches the forces
        // object, so it may be None.
        if (!loop_.attr("max_force_error").is_none()) forces_.attr("reset")();
        loop_.attr("check_convergence")(density_, wfs_.attr("eigensolver"), wfs_, hamiltonian_, forces_);
    }

    /// The loop ended by itself. The next run updates the density from its first
    /// iteration on, unless the density is fixed: fix_density() holds for every run.
    py::object end_of_loop() {
        // With 0 here, the first resume of the next run already satisfies 1 > 0 and updates the
        // density.
        if (!truthy(loop_.attr("fixdensity"))) loop_.attr("niter_fixdensity") = 0;
        finish();
        // This function never returns; its result type just lets send() write it as a return
        // value.
        throw py::stop_iteration();
    }

    /// Ended: the collaborators are no longer held.
    void finish() {
        // The state changes before the references are dropped, since a destructor triggered by
        // that may call back into this object.
        state_ = State::finished;
        wfs_ = hamiltonian_ = density_ = occupations_ = forces_ = py::none();
    }

    py::object loop_, wfs_, hamiltonian_, density_, occupations_, forces_;
    State state_ = State::created;
    // The number last yielded, 0 before the first iteration.
    long long iter_ = 0;
    // Read once at the first step, so changing maxiter on the loop affects later runs but not one
    // under way.
    long long maxiter_ = 0;
};

}  // namespace

KOVRA_MODULE(scf, m) {
    m.doc() = "The self-consistent field loop of a DFT calculation: SCFLoop.";
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;

    py::class_<Iterations>(m, "_Iterations", R"doc(The iterations of one SCFLoop.run: a generator of the
iteration numbers 1, 2, ... (send, throw and close as for a generator).)doc")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](Iterations& self) { return self.send(py::none()); })
        .def("send", &Iterations::send, py::arg("value"))
        .def("throw", &Iterations::throw_in, py::arg("type"), py::arg("value") = py::none(),
             py::arg("traceback") = py::none())
        .def("close", &Iterations::close)
        .def_property_readonly("gi_running", &Iterations::running);

    py::object cls = kovra::py::make_class(m, "SCFLoop", py::tuple(), py::dict(), class_doc);
    py::module_ module = m;
    // Looks up the module attribute at each call, so replacing `np` on the module takes effect in
    // the methods.
    auto numpy = [module]() { return module.attr("np"); };

    kovra::py::add_method(
        cls, "__init__",
        [](py::object self, py::object eigenstates, py::object energy, py::object density, py::object maxiter,
           py::object fixdensity, py::object niter_fixdensity, py::object force) {
            // The convergence tests are strict, so a threshold of 0 could not be met even by an
            // error of exactly 0. The floor turns it into 1e-20, which an error of 0 passes.
            py::float_ floor(1e-20);
            self.attr("max_eigenstates_error") = floor > eigenstates ? py::object(floor) : eigenstates;
            self.attr("max_energy_error") = energy;
            self.attr("max_force_error") = force;
            self.attr("max_density_error") = floor > density ? py::object(floor) : density;
            self.attr("maxiter") = maxiter;
            self.attr("fixdensity") = fixdensity;
            // With the default of 2, the first density update comes after iteration 3.
            self.attr("niter_fixdensity") = niter_fixdensity.is_none() ? py::object(py::int_(2)) : niter_fixdensity;
            // Must follow the assignments above, because fix_density() overwrites niter_fixdensity
            // and max_density_error.
            if (truthy(fixdensity)) self.attr("fix_density")();
            self.attr("reset")();
        },
        py::arg("eigenstates") = 0.1, py::arg("energy") = 0.1, py::arg("density") = 0.1, py::arg("maxiter") = 100,
        py::arg("fixdensity") = false, py::arg("niter_fixdensity") = py::none(), py::arg("force") = py::none());

    // The infinite threshold lets every finite density error pass, including the 1000000.0 that
    // check_convergence uses when the mixer reports nothing.
    kovra::py::add_method(
        cls, "fix_density",
        [numpy](py::object self) {
            self.attr("fixdensity") = true;
            self.attr("niter_fixdensity") = fixed_density_iterations;
            self.attr("max_density_error") = numpy().attr("inf");
        },
        "Hold the density fixed: no density update, no density criterion.");

    kovra::py::add_method(
        cls, "reset",
        [](py::object self) {
            // A new list is bound rather than the old one cleared, so a list of energies the
            // caller kept stays intact.
            self.attr("energies") = py::list();
            for (const char* name : {"eigenstates_error", "energy_error", "density_error", "force_error", "force_last"})
                self.attr(name) = py::none();
            self.attr("converged") = false;
        },
        "Forget the recorded energies, errors, last forces and convergence.");

    // Only creates the generator; no collaborator is called before the first request. The loop is
    // not reset, so a second run keeps appending to the same energies and yields nothing while
    // `converged` is still true.
    kovra::py::add_method(
        cls, "run",
        [](py::object self, py::object wfs, py::object hamiltonian, py::object density, py::object occupations,
           py::object forces) {
            return py::cast(Iterations(self, wfs, hamiltonian, density, occupations, forces));
        },
        py::arg("wfs"), py::arg("hamiltonian"), py::arg("density"), py::arg("occupations"), py::arg("forces"),
        R"doc(Generator of the iteration numbers 1, 2, ...: per iteration one eigensolver step,
the occupations, the energy and the convergence check; when resumed, stop if converged,
else update density and Hamiltonian (or only set hamiltonian.npoisson = 0 while the
iteration number is at most niter_fixdensity).)doc");

    kovra::py::add_method(
        cls, "check_convergence",
        [numpy](py::object self, py::object density, py::object eigensolver, py::object wfs, py::object hamiltonian,
                py::object forces) -> py::object {
            // Convergence sticks: until reset() the errors are neither recomputed nor tested
            // again.
            if (truthy(self.attr("converged"))) return py::bool_(true);
            py::object np = numpy();
            self.attr("eigenstates_error") = eigensolver.attr("error");
            py::object energies = self.attr("energies");
            const py::ssize_t count = py::len(energies);
            // The error is set equal to its threshold, which the strict comparison below rejects,
            // so no run converges on fewer than three energies.
            if (count < 3) {
                self.attr("energy_error") = self.attr("max_energy_error");
            } else {
                py::object last = py::reinterpret_steal<py::object>(PySequence_GetSlice(energies.ptr(), count - 3, count));
                if (!last) throw py::error_already_set();
                // Spread (maximum minus minimum) of the last three energies: after -1.0, -1.5,
                // -1.6, -1.62 it is 0.12, still above the default threshold of 0.1.
                self.attr("energy_error") = np.attr("ptp")(last);
            }
            py::object sloshing = density.attr("mixer").attr("get_charge_sloshing")();
            self.attr("density_error") = sloshing.is_none() ? py::object(py::float_(1000000.0)) : sloshing;
            if (!self.attr("max_force_error").is_none()) {
                py::object f_av = forces.attr("calculate")(wfs, density, hamiltonian);
                py::object last = self.attr("force_last");
                // After a reset the first call has nothing to compare with. force_error then stays
                // None and counts as 0 below, while the three-energy rule still holds convergence
                // back.
                if (!last.is_none()) {
                    // Squared change summed along each row, of which the largest is kept. A row
                    // that moves by (0.3, 0, 0.4) gives 0.25; no square root is taken.
                    py::object diff = np.attr("sum")(np.attr("square")(np.attr("subtract")(f_av, last)), 1);
                    self.attr("force_error") = np.attr("max")(np.attr("absolute")(diff));
                }
                self.attr("force_last") = f_av;
            }
            // Works like Python's `x or fallback`: None and 0 both give the fallback, so a force
            // threshold of None or 0 becomes infinity.
            auto or_value = [](py::object x, py::object fallback) { return truthy(x) ? x : fallback; };
            // A NaN error fails its comparison, so it keeps the loop going instead of counting as
            // converged.
            const bool converged =
                or_value(self.attr("eigenstates_error"), py::float_(0.0)) < self.attr("max_eigenstates_error") &&
                self.attr("energy_error") < self.attr("max_energy_error") &&
                self.attr("density_error") < self.attr("max_density_error") &&
                or_value(self.attr("force_error"), py::int_(0)) < or_value(self.attr("max_force_error"), np.attr("inf"));
            self.attr("converged") = converged;
            return self.attr("converged");
        },
        py::arg("density"), py::arg("eigensolver"), py::arg("wfs") = py::none(), py::arg("hamiltonian") = py::none(),
        py::arg("forces") = py::none(),
        R"doc(Compute the eigenstate, energy, density and force errors; set and return `converged`,
true when every error is below its threshold.)doc");
}
