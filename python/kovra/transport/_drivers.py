"""The calculator's calls that drive its analysis object: make it
(`Transport.initialize_analysis`), set its parameters (`set_analysis_parameters`) and record
bias steps with it (`run_bias_step`, `sweep`, `analysis`), and what the run directory tells
the calculator (held, refused; a process forked from the job refused at once).

Every call here is collective over the calculator's processes: they agree first on which
call it is (`kovra.mpi.collective_call`), then on its arguments and, where the analysis
object is set up, on the working directory its steps are recorded in (a recorded step
refuses a process that changed directory since), so that a call made on some processes
only, or with other arguments or in another directory on one, ends on every process with
an error naming the call, the setting and the processes.
"""
import contextlib
import os
import time

import numpy as np
from ase.units import _e, _hplanck

from kovra import mpi
from kovra.transport import _settings
from kovra.transport._writable import STARTED_IN as _STARTED_IN, collective
from kovra.transport.layer_blocks import _release_freed_memory

# Biases within this of each other (V) are one bias: a sum such as 0.1 + 0.05 is 0.15.
BIAS_ROUNDING = 1e-12


class Drivers:
    """The analysis drivers of `kovra.transport.calculator.Transport` (see the module's
    docstring)."""

    def _run_directory_held(self):
        """Called once this calculator's analysis object holds the run directory: the log
        file is written from now on."""
        log = self.__dict__.get("_log_file")
        if log is not None:
            log.open(held=True)

    def _run_directory_refused(self):
        """Called when this calculator's analysis object could not take the run directory
        at its first recorded step (another job holds it): the log's lines wait for a hold,
        and are dropped when none comes, so that the other job's log of the same name stays
        as it was."""
        log = self.__dict__.get("_log_file")
        if log is not None:
            log.withhold()

    def _refuse_in_fork(self, method):
        """RuntimeError, at once and on this process alone, in a process forked from one of
        a job of several processes (a pool's worker): the job's other processes take no
        part in its collective calls, which would wait for them for ever. And, at any
        number of processes, when the analysis object was set up in another process: a
        forked process records nothing into its parent's run directory."""
        if self.world.size > 1 and os.getpid() != _STARTED_IN:
            raise RuntimeError(f"{method}: this process ({os.getpid()}) was forked from process {_STARTED_IN} of a "
                               f"job of {self.world.size} processes: it records nothing, and takes part in none of "
                               f"the job's collective calls (the job's other processes are not there to take part "
                               f"with it, and it would wait for them for ever). Record in the job itself, or make a "
                               f"calculator in a process of its own")
        ins = self.__dict__.get("inspector")
        if ins is not None:
            from kovra.transport import _run_directory

            _run_directory.check_process(ins)

    def _same_directory(self, call):
        """Every process records in one working directory: ValueError on every process,
        naming `call` and the processes, where one works in another (its run directory
        and exchange files would be elsewhere)."""
        if self.world.size == 1:
            return
        try:
            where = os.getcwd()
        except OSError as exc:  # (removed under it): differs from the others'
            where = f"<{exc}>"
        mpi.agree({"the working directory": where}, self.world, (f"{call}:",) * 2,
                  "every process must record in one directory (start them all there, or change to it on every "
                  "process)")

    @collective("Transport.initialize_analysis")
    def initialize_analysis(self, restart=False):
        """Create the analysis object ``inspector`` = Transport_Inspector(tp, restart) (collective),
        and first, when there is none, the exchange-file object ``tio`` =
        Transport_IO(kpt_comm, domain_comm) through which it stores every bias step. The
        object takes no run directory: its first recorded step does, so one that only
        computes blocks no other calculator or job there. Every process must pass the same
        ``restart`` and work in the same directory (ValueError on every process otherwise,
        naming the setting and the processes whose value is not process 0's)."""
        self._require_model()
        if self.world.size > 1 and os.getpid() != _STARTED_IN:
            self._refuse_in_fork("initialize_analysis")
        mpi.check_same(restart, self.world, "initialize_analysis: the argument restart")
        self._same_directory("initialize_analysis")
        log = self.__dict__.get("_log_file")
        with log.waiting() if log is not None else contextlib.nullcontext():
            try:
                if self.tio is None:
                    from kovra.transport.io import Transport_IO

                    self.tio = Transport_IO(self.kpt_comm, self.domain_comm)
                from kovra.transport.inspector import Transport_Inspector

                self.inspector = Transport_Inspector(self, restart)
            except BaseException:
                if log is not None:  # refused (or failed) before the directory was held
                    log.withhold()
                raise

    @collective("Transport.set_analysis_parameters")
    def set_analysis_parameters(self, **kw):
        """Update ``analysis_parameters``; an existing analysis object is re-initialised
        (collective: every process passes the same parameters, or every process raises
        ValueError naming the parameter and the processes whose value is not process 0's).
        A keyword that is no analysis parameter raises TypeError naming the closest one."""
        if self.world.size > 1:
            mpi.agree(kw, self.world, ("set_analysis_parameters: the analysis parameter",
                                       "set_analysis_parameters: the analysis parameters"),
                      "every process must pass the same analysis parameters")
        _settings.check_analysis_keys(kw, keywords=True)
        self.analysis_parameters = {**self.analysis_parameters, **kw}
        if getattr(self, "inspector", None) is not None:
            self.inspector.initialize(self)

    @collective("Transport.run_bias_step")
    def run_bias_step(self):
        """One bias step (collective): density matrix, then the inspector's
        ``save_ele_step(tp)`` and ``save_bias_step(tp)``. A process forked from the job is
        refused at once (RuntimeError), before anything collective."""
        self._refuse_in_fork("run_bias_step")
        self._bias_step()

    def _bias_step(self):
        """`run_bias_step`; returns the step's number, its record as the analysis object
        filled it (it starts a new one for the next step) and the self-consistent steps
        recorded in it."""
        self._require_model()
        if getattr(self, "inspector", None) is None:
            self.initialize_analysis()
        # Each phase's freed memory given back before the next: the solves keep theirs for
        # their next energy, which the grid side and the records would add to.
        self.update_density()
        _release_freed_memory()
        self.inspector.save_ele_step(self)
        _release_freed_memory()
        n, record, iterations = self.inspector.n_bias_step, self.inspector.data, self.inspector.n_ele_step
        self.inspector.save_bias_step(self)
        _release_freed_memory()
        return n, record, iterations

    @collective("Transport.sweep")
    def sweep(self, biases):
        """A bias step at each entry of ``biases`` (one bias list per step), each followed by
        a line in the log (collective):

            sweep: bias step <n> (<i>/<total>): bias [<b0>, <b1>] V, current <I> uA, <m> iteration(s), <t> s

        n is the recorded step's number, I the current of the first lead pair summed over
        every process's plot energies, spins and k-points, in microamperes (e^2/h times
        ``spin_degeneracy``: every spin once; "not recorded" without "tc" in
        analysis_data_list),
        m the self-consistent steps recorded (one: the model is not self-consistent) and t
        the step's time with its set_bias. The biases must be the same on every process
        (ValueError on every process otherwise), and every entry is checked before any step
        is recorded: a bias that is not one finite real number per lead raises TypeError or
        ValueError naming its position in ``biases``, and nothing is recorded.

        The first sweep of an analysis object records the bias steps 0, 1, ... of ionic step
        0, which ``Transport_Plotter().iv(len(biases))`` reads (an object made to resume a
        run, ``tp.n_bias_step`` set before `initialize_analysis`, goes on with that run). A
        later sweep that records a bias of the run again (a cell run again, with the same
        or other biases) begins a new run: the steps of the one before are moved to
        analysis_data/earlier_run_<k>/, and the log says so. One that records new biases
        only goes on with the run (a sweep made in parts, a bias at a time), as
        `run_bias_step` and `analysis` do; a new model or a change of the settings the
        steps depend on begins a new run at the next step whatever records it.

        Each step sets its bias with `set_bias`, and none is undone: afterwards the
        calculator stays at the last bias of ``biases`` (``tp.bias``, H, the self-energies
        and the contour, and what is computed from them, such as a transmission); call
        ``tp.set_bias(...)`` to go back to another."""
        self._refuse_in_fork("sweep")
        self._require_model()
        # Each process's own biases first: a typo on one process is named as the bad value
        # there (the others name that process), not as a difference between them.
        error, checked = None, []
        try:
            for i, bias in enumerate(list(biases)):
                try:
                    checked.append(tuple(_settings.per_lead(bias, "bias", self.lead_num)))
                except (TypeError, ValueError) as exc:
                    raise type(exc)(f"sweep: biases[{i}] = {bias!r}: {exc}; nothing was recorded (the biases are "
                                    f"checked before the first step)") from None
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        mpi.raise_if_any(error, self.world, "sweep")
        mpi.check_same(checked, self.world, "sweep: the argument biases")
        biases = [list(b) for b in checked]
        ins = self.__dict__.get("inspector")
        recorded = getattr(ins, "_run_biases", None) or []
        again = next(((b, n) for b in checked for n, r in enumerate(recorded) if _one_bias(b, r)), None)
        if again is not None and getattr(ins, "_run_started", False):
            # A sweep that records a bias of the run again (a cell run again, another list)
            # is a curve of its own; one that goes on with new biases continues the run.
            ins._new_run = (f"this sweep records the bias {list(again[0])} V again, which the run recorded at bias "
                            f"step {again[1]}: a run holds one curve")
        try:
            self._sweep(biases)
        finally:
            if ins is not None and getattr(ins, "_new_run", False):
                ins._new_run = False  # a sweep refused before its first step asks for nothing after it

    def _sweep(self, biases):
        for i, bias in enumerate(biases):
            start = time.perf_counter()
            self.set_bias(bias)
            n, record, iterations = self._bias_step()
            if "current" in record:
                current = np.array([np.sum(record["current"])], complex)  # this process's share
                self.domain_comm.sum(current)
                self.kpt_comm.sum(current)
                microampere = 1e6 * _e ** 2 / _hplanck * self.spin_degeneracy * float(current.real.sum())
                current_text = f"{microampere:.6g} uA"
            else:
                current_text = "not recorded"
            error = None
            try:  # written on the master: the others learn of a failure before the next step
                self.text(f"sweep: bias step {n} ({i + 1}/{len(biases)}): bias ["
                          + ", ".join(f"{b + 0.0:.6g}" for b in self.bias) + f"] V, current {current_text}, {iterations} "
                          f"iteration{'' if iterations == 1 else 's'}, {time.perf_counter() - start:.2f} s")
            except BaseException as exc:  # noqa: BLE001 - agreed below
                error = exc
            mpi.raise_if_any(error, self.world, "sweep")

    @collective("Transport.analysis")
    def analysis(self, n):
        """Make the analysis object when there is none, then run ``n`` bias steps
        (collective: every process must pass the same ``n``, ValueError on every process
        otherwise)."""
        self._require_model()
        self._refuse_in_fork("analysis")
        mpi.check_same(n, self.world, "analysis: the argument n")
        if getattr(self, "inspector", None) is None:
            self.initialize_analysis()
        for _ in range(int(n)):
            self.run_bias_step()



def _one_bias(bias, recorded):
    """Whether `bias` is the bias `recorded` (a tuple per lead each) to rounding."""
    return len(bias) == len(recorded) and all(abs(b - r) <= BIAS_ROUNDING for b, r in zip(bias, recorded))
