import math

import numpy as np
import pytest
from scipy.optimize import brentq

from kovra.dft.scf import SCFLoop


class Recording:
    """Collaborators of SCFLoop.run that log every call in one string of tokens.

    E eigensolver step, O occupations, H energy, R forces reset, e eigensolver error read,
    S sloshing, F forces calculated, P npoisson = 0, D density update, U Hamiltonian
    update; the test appends y<k> for every yielded iteration k.
    """

    def __init__(self, energies, sloshing=0.0, error=0.0, forces=None):
        self.log = []
        rec = self

        class Eigensolver:
            def iterate(self, hamiltonian, wfs):
                assert hamiltonian is rec.hamiltonian and wfs is rec.wfs
                rec.log.append("E")

            @property
            def error(self):
                rec.log.append("e")
                return rec.pick(error)

        class Wfs:
            eigensolver = Eigensolver()

        class Occupations:
            def calculate(self, wfs):
                rec.log.append("O")

        class Hamiltonian:
            def get_energy(self, occupations):
                rec.log.append("H")
                return rec.pick(energies)

            def update(self, density):
                assert density is rec.density
                rec.log.append("U")

            def __setattr__(self, name, value):
                assert (name, value) == ("npoisson", 0)
                rec.log.append("P")

        class Mixer:
            def get_charge_sloshing(self):
                rec.log.append("S")
                return rec.pick(sloshing)

        class Density:
            mixer = Mixer()

            def update(self, wfs):
                rec.log.append("D")

        class Forces:
            def reset(self):
                rec.log.append("R")

            def calculate(self, wfs, density, hamiltonian):
                rec.log.append("F")
                return np.asarray(rec.pick(forces))

        self.wfs, self.occupations, self.hamiltonian = Wfs(), Occupations(), Hamiltonian()
        self.density, self.forces = Density(), Forces()
        self.iteration = 0

    def pick(self, values):
        """A fixed value, or the entry for the current iteration of a sequence."""
        if callable(values):
            return values(self.iteration)
        return values

    def run(self, loop, stop_after=None):
        gen = loop.run(self.wfs, self.hamiltonian, self.density, self.occupations, self.forces)
        self.generator = gen
        for k in iterate_tracking(gen, self):
            self.log.append(f"y{k}")
            if k == stop_after:
                gen.close()
                break
        return "".join(self.log).replace("y", " y").strip()


def iterate_tracking(gen, rec):
    rec.iteration = 1
    for k in gen:
        yield k
        rec.iteration = k + 1


def sequence(*values):
    return lambda k: values[min(k, len(values)) - 1]


ITER = "EOHeS"          # one iteration without forces
ITER_F = "EOHReSF"      # with a force threshold
SCENARIOS = [
    # name, loop keywords, recording keywords, stop_after, expected log, niter_fixdensity after
    ("converges at iteration 3", {}, {"energies": 1.0}, None,
     f"{ITER} y1P{ITER} y2P{ITER} y3", 0),
    ("converges at iteration 5", {}, {"energies": 1.0, "sloshing": sequence(1, 1, 1, 1, 0.05)}, None,
     f"{ITER} y1P{ITER} y2P{ITER} y3DU{ITER} y4DU{ITER} y5", 0),
    ("never converges", {"maxiter": 4}, {"energies": sequence(1.0, 2.0, 3.0, 4.0)}, None,
     f"{ITER} y1P{ITER} y2P{ITER} y3DU{ITER} y4DU", 0),
    ("fixed density for 3 iterations", {"maxiter": 5, "niter_fixdensity": 3}, {"energies": sequence(1, 2, 3, 4, 5)},
     None, f"{ITER} y1P{ITER} y2P{ITER} y3P{ITER} y4DU{ITER} y5DU", 0),
    ("fix_density", {"maxiter": 4, "fixdensity": True}, {"energies": sequence(1, 2, 3, 4), "sloshing": None}, None,
     f"{ITER} y1P{ITER} y2P{ITER} y3P{ITER} y4P", 10000000),
    ("caller stops early", {}, {"energies": sequence(1, 2, 3, 4, 5)}, 4,
     f"{ITER} y1P{ITER} y2P{ITER} y3DU{ITER} y4", 2),
    ("force criterion", {"maxiter": 3, "energy": 10.0, "force": 0.01},
     {"energies": 1.0, "forces": sequence([[0, 0, 0]], [[0, 0, 0.5]], [[0, 0, 0.55]])}, None,
     f"{ITER_F} y1P{ITER_F} y2P{ITER_F} y3", 0),
    ("no iterations", {"maxiter": 0}, {"energies": 1.0}, None, "", 0),
    ("maxiter beyond 64 bits", {"maxiter": 10**30}, {"energies": 1.0}, None,
     f"{ITER} y1P{ITER} y2P{ITER} y3", 0),
    ("negative maxiter beyond 64 bits", {"maxiter": -10**30}, {"energies": 1.0}, None, "", 0),
]


@pytest.mark.parametrize("name, loop_kw, rec_kw, stop_after, expected, niter_after", SCENARIOS,
                         ids=[s[0] for s in SCENARIOS])
def test_call_order(name, loop_kw, rec_kw, stop_after, expected, niter_after):
    loop = SCFLoop(**loop_kw)
    rec = Recording(**rec_kw)
    assert rec.run(loop, stop_after) == expected
    assert loop.niter_fixdensity == niter_after
    converged_at = {"converges at iteration 3": 3, "converges at iteration 5": 5, "force criterion": 3,
                    "maxiter beyond 64 bits": 3}
    assert loop.converged == (name in converged_at)
    if stop_after is None:
        with pytest.raises(StopIteration):
            next(rec.generator)


def test_a_converged_loop_runs_no_iteration():
    loop = SCFLoop()
    rec = Recording(energies=1.0)
    rec.run(loop)
    assert loop.converged and loop.niter_fixdensity == 0
    loop.niter_fixdensity = 5
    rec.log.clear()
    assert rec.run(loop) == ""
    assert loop.niter_fixdensity == 5 and loop.energies == [1.0] * 3
    assert loop.check_convergence(rec.density, None) is True


def test_fix_density_holds_for_every_run():
    # A non-self-consistent calculation run twice does not update its density in the
    # second run either: fix_density holds for every run of the loop, not the first alone.
    loop = SCFLoop(fixdensity=True, maxiter=4)
    rec = Recording(energies=1.0, sloshing=None)
    first = rec.run(loop)
    assert "D" not in first and loop.converged
    loop.reset()
    rec.log.clear()
    second = rec.run(loop)
    assert "D" not in second and "U" not in second
    assert loop.niter_fixdensity == 10000000 and loop.max_density_error == math.inf


def test_a_later_run_updates_from_its_first_iteration():
    loop = SCFLoop(maxiter=2)
    rec = Recording(energies=sequence(1, 2))
    rec.run(loop)
    rec.log.clear()
    assert rec.run(loop) == f"{ITER} y1DU{ITER} y2DU"
    assert loop.energies == [1, 2, 1, 2]


def test_generator_protocol():
    loop = SCFLoop(maxiter=10)
    rec = Recording(energies=sequence(*range(10)))
    gen = loop.run(rec.wfs, rec.hamiltonian, rec.density, rec.occupations, rec.forces)
    assert rec.log == []  # nothing happens before the first request
    assert iter(gen) is gen
    with pytest.raises(TypeError, match="non-None"):
        gen.send(1)
    assert gen.send(None) == 1
    assert gen.send("ignored") == 2
    with pytest.raises(KeyError, match="stop"):
        gen.throw(KeyError("stop"))
    with pytest.raises(StopIteration):
        next(gen)
    assert loop.niter_fixdensity == 2  # not an end by itself
    with pytest.raises(ValueError, match="boom"):
        gen.throw(ValueError, "boom")
    gen.close()


def test_throw_class_and_close_before_start():
    loop = SCFLoop()
    rec = Recording(energies=1.0)
    gen = loop.run(rec.wfs, rec.hamiltonian, rec.density, rec.occupations, rec.forces)
    with pytest.raises(ZeroDivisionError):
        gen.throw(ZeroDivisionError)
    assert rec.log == []
    with pytest.raises(StopIteration):
        next(gen)
    gen = loop.run(rec.wfs, rec.hamiltonian, rec.density, rec.occupations, rec.forces)
    gen.close()
    with pytest.raises(StopIteration):
        next(gen)
    with pytest.raises(TypeError):
        gen.throw(3)


def test_collaborator_errors_end_the_run():
    loop = SCFLoop()
    rec = Recording(energies=1.0)

    def fail(wfs):
        raise FloatingPointError("occupations failed")

    gen = loop.run(rec.wfs, rec.hamiltonian, rec.density, rec.occupations, rec.forces)
    assert next(gen) == 1
    rec.occupations.calculate = fail
    with pytest.raises(FloatingPointError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)
    assert loop.energies == [1.0] and loop.niter_fixdensity == 2

    # A StopIteration escaping a collaborator is an error, as inside a generator.
    def stop(wfs):
        raise StopIteration

    rec.occupations.calculate = stop
    with pytest.raises(RuntimeError, match="StopIteration"):
        next(loop.run(rec.wfs, rec.hamiltonian, rec.density, rec.occupations, rec.forces))


def test_reentrant_request_is_refused():
    loop = SCFLoop()
    rec = Recording(energies=1.0)
    gen = loop.run(rec.wfs, rec.hamiltonian, rec.density, rec.occupations, rec.forces)
    seen = []

    def reenter(wfs):
        with pytest.raises(ValueError, match="already executing"):
            next(gen)
        seen.append(gen.gi_running)

    rec.occupations.calculate = reenter
    assert next(gen) == 1 and seen == [True]


def test_non_integer_maxiter_fails_when_the_run_starts():
    loop = SCFLoop(maxiter=2.5)
    rec = Recording(energies=1.0)
    gen = loop.run(rec.wfs, rec.hamiltonian, rec.density, rec.occupations, rec.forces)
    with pytest.raises(TypeError):
        next(gen)


@pytest.mark.parametrize("kwargs, expected", [
    ({}, dict(max_eigenstates_error=0.1, max_energy_error=0.1, max_density_error=0.1, max_force_error=None,
              maxiter=100, fixdensity=False, niter_fixdensity=2)),
    ({"eigenstates": 0, "density": -1, "energy": 0}, dict(max_eigenstates_error=1e-20, max_density_error=1e-20,
                                                          max_energy_error=0)),
    ({"fixdensity": True, "niter_fixdensity": 4}, dict(fixdensity=True, niter_fixdensity=10000000,
                                                       max_density_error=math.inf)),
])
def test_construction(kwargs, expected):
    loop = SCFLoop(**kwargs)
    for name, value in expected.items():
        assert getattr(loop, name) == value, name
    assert loop.energies == [] and loop.converged is False
    with pytest.raises(TypeError):
        SCFLoop(density=None)


def test_convergence_criteria():
    loop = SCFLoop(energy=0.6)
    rec = Recording(energies=1.0, sloshing=None, error=None)
    loop.energies = [1.0, 1.5]
    assert not loop.check_convergence(rec.density, rec.wfs.eigensolver)
    assert loop.energy_error == 0.6 and loop.density_error == 1000000.0 and loop.eigenstates_error is None
    loop.energies = [1.0, 1.5, 1.25, 1.75]
    loop.fix_density()
    assert loop.check_convergence(rec.density, rec.wfs.eigensolver)
    assert loop.energy_error == pytest.approx(0.5)


@pytest.mark.parametrize("force, converged", [(0.3, True), (0.2, False), (0, True)])
def test_force_change_is_squared(force, converged):
    loop = SCFLoop(force=force, energy=1.0)
    loop.energies = [1.0] * 3
    rec = Recording(energies=1.0, forces=sequence([[0, 0, 0], [1, 0, 0]], [[0, 0, 0.25], [1, 0.5, 0]]))
    rec.iteration = 1
    assert loop.check_convergence(rec.density, rec.wfs.eigensolver, rec.wfs, rec.hamiltonian, rec.forces)
    assert loop.force_error is None
    loop.converged = False
    rec.iteration = 2
    assert loop.check_convergence(rec.density, rec.wfs.eigensolver, rec.wfs, rec.hamiltonian,
                                  rec.forces) == converged
    assert loop.force_error == pytest.approx(0.25)


class MeanFieldLevel:
    """One level at e0 + u*n filled by a Fermi function: the density n solves
    n = f(e0 + u n). The density update mixes linearly; the sloshing is |f - n| and
    the energy a smooth function of n, as a DFT code would report them."""

    def __init__(self, e0=0.2, u=1.5, kt=0.3, alpha=0.4):
        self.e0, self.u, self.kt, self.alpha = e0, u, kt, alpha
        self.n = 0.0
        self.v = e0
        self.updates = 0
        self.trace = []
        model = self

        class Mixer:
            def get_charge_sloshing(self):
                return abs(model.occupation() - model.n)

        class Eigensolver:
            error = 0.0

            def iterate(self, hamiltonian, wfs):
                pass

        class Density:
            mixer = Mixer()

            def update(self, wfs):
                model.updates += 1
                model.n += model.alpha * (model.occupation() - model.n)

        class Hamiltonian:
            def get_energy(self, occupations):
                e = model.energy()
                model.trace.append((e, abs(model.occupation() - model.n)))
                return e

            def update(self, density):
                model.v = model.e0 + model.u * model.n

        class Occupations:
            def calculate(self, wfs):
                pass

        class Wfs:
            eigensolver = Eigensolver()

        self.wfs, self.hamiltonian, self.density, self.occupations = Wfs(), Hamiltonian(), Density(), Occupations()

    def occupation(self):
        return 1 / (1 + math.exp(self.v / self.kt))

    def energy(self):
        return self.v * self.occupation() - 0.5 * self.u * self.n ** 2

    def fixed_point(self):
        return brentq(lambda n: n - 1 / (1 + math.exp((self.e0 + self.u * n) / self.kt)), 0, 1)


def test_toy_self_consistent_model_reaches_its_fixed_point():
    model = MeanFieldLevel()
    loop = SCFLoop(energy=1e-7, density=1e-6, eigenstates=1e-8)
    iterations = list(loop.run(model.wfs, model.hamiltonian, model.density, model.occupations, None))
    assert loop.converged
    assert model.n == pytest.approx(model.fixed_point(), abs=1e-5)
    # It stops at the first iteration at which both criteria held (the energy spread
    # over the last three), and the density was updated after every iteration from the
    # third on except the last.
    energies = [e for e, _ in model.trace]
    passed = [k + 1 for k in range(2, len(model.trace))
              if np.ptp(energies[k - 2:k + 1]) < 1e-7 and model.trace[k][1] < 1e-6]
    assert iterations[-1] == passed[0] == len(model.trace)
    assert model.updates == iterations[-1] - 3
