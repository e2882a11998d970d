"""The settings a script writes on the model calculator, held in one place.

`Writable` holds every setting a user may write on `kovra.transport.calculator.Transport`
after it is made: kT (``kt``, and its other name ``occupations``, whose ``width`` is kT in
Hartree: one value), the lead Fermi levels (``lead_fermi``), the bias and gate, the
contour's settings (written as ``tp.contour.<name>``, `kovra.transport._density.ModelContour`
hands them here), the analysis parameters, ``analysis_mode`` and ``analysis_data_list``,
and the model (set by ``set_model`` alone). Each is kept in the calculator's dictionary
under its own name behind a property:

- a write is checked as the constructor checks the keyword (TypeError or ValueError naming
  the setting; nothing changes then), and what follows from it is made again at once
  (`Writable._follow_settings`: the potential, the contour, the density matrix to be
  integrated again, the leads' bulk densities, the analysis object's set-up), so the next
  computation uses it and a recorded step records it;
- a value changed in place (``tp.lead_fermi[1] = 0.2``, ``tp.analysis_parameters["energies"]
  = ...``, ``tp.occupations.width = ...``) is found and taken the same way at the next use
  of the calculator: a collective call, a value computed on demand, the contour, or a call
  of the analysis object. One that cannot be taken is refused there, naming it, and the
  setting holds its value before the change again;
- the processes agree on the whole set at each collective call of the calculator
  (`collective`): its one digest travels with the call's name (`kovra.mpi.collective_call`),
  and a setting written on some processes only is refused on every process, naming it and
  the processes.
"""
import copy
import functools
import numbers
import os

import numpy as np
from ase.units import Hartree

from kovra import mpi
from kovra._digest import digest
from kovra.transport import _settings, grid_side

# The process this module was loaded in: a process forked from it has another id.
STARTED_IN = os.getpid()
# What the contour takes from the calculator's other settings: written through the
# contour, refused, naming what to write instead.
_CONTOUR_DERIVED = {
    "fermi": "tp.lead_fermi", "leadfermi": "tp.lead_fermi and tp.set_bias(...)",
    "minfermi": "tp.lead_fermi and tp.set_bias(...)", "maxfermi": "tp.lead_fermi and tp.set_bias(...)",
    "bias": "tp.set_bias(...)", "nkt": "tp.kt", "dkt": "tp.kt", "num": "tp.contour.maxdepth",
    "comm": "the calculator's processes (kpt_parallel)", "dtype": "nothing: the contour is complex",
}
# What a write into a contour of the calculator reaches (`Writable._write_contour`).
CONTOUR_WRITES = frozenset(_settings.CONTOUR_KEYWORDS) | {"kt"} | set(_CONTOUR_DERIVED)
# The names of what follows a write (`Writable._follow_settings`), in the order of the
# flags the processes exchange (`Writable._follow_together`).
_FOLLOWED = ("kt", "lead_fermi", "bias", "gate", "contour", "analysis_parameters", "analysis_mode",
             "analysis_data_list")
# The settings found changed in place (the others are numbers, or held where only a write reaches them).
_IN_PLACE = ("lead_fermi", "bias", "analysis_parameters", "analysis_data_list")


def _snapshot(value):
    """A copy of `value` to tell a change in place by (`_same`): lists, tuples, dicts and
    arrays copied, anything else held as it is."""
    if isinstance(value, dict):
        return {k: _snapshot(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        items = [_snapshot(v) for v in value]
        return tuple(items) if type(value) is tuple else items
    if isinstance(value, np.ndarray):
        return value.copy()
    return value


def _same(value, snap):
    """Whether `value` is what `_snapshot` took (the same numbers, the same other objects)."""
    if isinstance(snap, dict):
        return isinstance(value, dict) and value.keys() == snap.keys() and all(_same(value[k], snap[k]) for k in snap)
    if isinstance(snap, (list, tuple)):
        return (isinstance(value, (list, tuple)) and len(value) == len(snap)
                and all(_same(v, s) for v, s in zip(value, snap)))
    if isinstance(snap, np.ndarray):
        return (isinstance(value, np.ndarray) and value.shape == snap.shape and value.dtype == snap.dtype
                and bool(np.all((value == snap) | ((value != value) & (snap != snap)))))
    if value is snap:
        return True
    if isinstance(snap, (numbers.Number, str, bytes)) and type(value) is type(snap):
        return value == snap or (value != value and snap != snap)
    return False


def _unchanged(value, snap):
    """`_same`, by the containers' own comparison where it tells (a few microseconds at
    every call of the analysis object), by `_same` where it cannot (arrays)."""
    try:
        return value is snap or bool(value == snap)
    except (TypeError, ValueError):  # (arrays inside: their truth value is ambiguous)
        return _same(value, snap)


def _width(occupations):
    return getattr(occupations, "width", None)


def collective(name=None):
    """Decorator of the calculator's collective calls. What was changed in place is taken
    first (`Writable._take_written`), then the processes agree on which call it is and on
    every setting written on the calculator (`Writable._held`: their one digest travels
    with the call's name, `kovra.mpi.collective_call`), and then on what follows the
    settings written since their last call (`Writable._follow_together`). A change in
    place that one process could not take is a setting of its own there, so that every
    process refuses the call naming it; one that every process refused is raised on every
    process as it is. Calls made from inside one take and agree on nothing again."""
    def wrap(function):
        @functools.wraps(function)
        def taken(tp, *args, **kwargs):
            d = tp.__dict__
            if d.get("_in_call") == "entering":
                d["_in_call"] = "in"
                refused = d.pop("_refused", None)
                if refused is not None:
                    raise refused
                tp._follow_together()
            return function(tp, *args, **kwargs)

        agreed = mpi.collective_call(name, over=lambda tp, *a, **k: tp.world,
                                     settings=lambda tp, *a, **k: tp._held())(taken)

        @functools.wraps(function)
        def call(tp, *args, **kwargs):
            d = tp.__dict__
            if d.get("_in_call"):
                return agreed(tp, *args, **kwargs)
            d["_in_call"] = "entering"
            try:
                try:
                    tp._take_written()
                except Exception as exc:  # noqa: BLE001 - refused by every process, in the call
                    d["_refused"] = exc
                return agreed(tp, *args, **kwargs)
            finally:
                d["_in_call"] = None
                d.pop("_refused", None)
        return call
    return wrap


class Writable:
    """The settings of `kovra.transport.calculator.Transport` that a script writes (see the
    module docstring); `_follow_settings` makes again what follows a change."""

    # ---- held at construction ----------------------------------------------------------
    def _hold_given(self, settings):
        """The keywords' settings (checked by `_settings.check` before), held."""
        d = self.__dict__
        d["occupations"], d["kt"] = _settings.occupations_and_kt(settings)
        given = settings.get("lead_fermi")
        d["lead_fermi"] = None if given is None else self._levels(given, "lead_fermi")
        d["_lead_fermi_given"] = given is not None
        d["bias"] = None  # (the keyword's bias is taken with the first model: `_bias_for`)
        d["gate"] = _settings.real(settings.get("gate", 0.0), "gate")
        d["_contour_settings"] = dict(settings.get("contour") or {})
        d["analysis_parameters"] = dict(settings.get("analysis_parameters") or {})
        d["analysis_mode"] = self._flag(settings.get("analysis_mode", False))
        d["analysis_data_list"] = self._names(settings.get("analysis_data_list", ["tc"]))
        d["model"] = None
        d["_models_set"] = d["_analysis_set"] = d["_settings_set"] = 0
        d["_analysis_stamp"] = (d["_identity"], 0, 0)
        d["_seen"] = {}
        self._saw("kt", "lead_fermi", "bias", "analysis_parameters", "analysis_data_list")

    def _saw(self, *names):
        """Take the snapshots that changes in place of `names` are told by."""
        d, seen = self.__dict__, self.__dict__["_seen"]
        for name in names:
            if name == "kt":
                seen["width"] = _width(d["occupations"])
            else:
                seen[name] = _snapshot(d[name])

    # ---- checks ------------------------------------------------------------------------
    def _levels(self, value, name):
        """One finite real number per lead (of the model; before one, any number of them)."""
        if self.__dict__.get("model") is not None:
            return _settings.per_lead(value, name, self.lead_num)
        if isinstance(value, (str, bytes)) or isinstance(value, numbers.Number) or not hasattr(value, "__len__"):
            raise TypeError(f"{name}: expected one number per lead, got {value!r}")
        return [_settings.real(v, f"{name}[{i}] (lead {i})") for i, v in enumerate(value)]

    @staticmethod
    def _flag(value):
        if isinstance(value, (bool, np.bool_)) or (isinstance(value, numbers.Integral) and value in (0, 1)):
            return bool(value)
        raise TypeError(f"analysis_mode: expected True or False, got {value!r}")

    @staticmethod
    def _names(value):
        if isinstance(value, (str, bytes)) or not isinstance(value, (list, tuple)) \
                or not all(isinstance(x, str) for x in value):
            raise TypeError(f"analysis_data_list: expected a list of the names of what each step records "
                            f"(such as ['tc', 'dos']), got {value!r}")
        return list(value)

    def _parameters(self, value):
        if not hasattr(value, "keys"):
            raise TypeError(f"analysis_parameters: expected a dictionary of analysis parameters, got {value!r}")
        value = dict(value)
        _settings.check_analysis_keys(value, keywords=False)
        if self.__dict__.get("model") is not None:
            from kovra.transport import inspector

            check = getattr(inspector, "_check_analysis_parameters", None)  # (none in a stand-in of the module)
            if check is not None:
                check(value, self)
        return value

    def _checked(self, name, value):
        """`value` of the setting `name` as held, or TypeError/ValueError naming it."""
        if name in ("lead_fermi", "bias"):
            return self._levels(value, name)
        if name == "analysis_parameters":
            return self._parameters(value)
        if name == "analysis_data_list":
            return self._names(value)
        raise KeyError(name)

    # ---- writes ------------------------------------------------------------------------
    def _write(self, force=False, **values):
        """Hold `values` (checked) and make again what follows those that changed (all of
        them with `force`)."""
        d = self.__dict__
        # (a setting changed in place and not taken yet is compared as it was last taken)
        changed = set(values) if force else {
            n for n, v in values.items() if not _same(v, d["_seen"][n] if n in _IN_PLACE else _snapshot(d.get(n)))}
        d.update(values)
        self._saw(*(n for n in values if n in _IN_PLACE))
        if changed:
            self._follow_settings(changed)

    @property
    def kt(self):
        """kT of the Fermi functions (eV); the same value as ``occupations.width`` (Hartree)."""
        d = self.__dict__
        width = _width(d.get("occupations"))
        if width != d.get("_seen", {}).get("width"):  # written in place: taken at the next use
            return float(width) * Hartree
        return d.get("kt")

    @kt.setter
    def kt(self, value):
        kt = _settings.real(value, "kt")
        _settings.check_kt(kt)
        occupations = copy.copy(self.__dict__["occupations"])
        occupations.width = kt / Hartree
        self.__dict__.update(kt=kt, occupations=occupations)
        self._saw("kt")
        self._follow_settings({"kt"})

    @property
    def occupations(self):
        """The occupations object (``width`` = kT in Hartree; ``magmom`` set by the density
        matrix); writing it sets kT."""
        return self.__dict__.get("occupations")

    @occupations.setter
    def occupations(self, value):
        width = _width(value)
        if isinstance(width, bool) or not isinstance(width, numbers.Real):
            raise TypeError(f"occupations: expected an occupations object whose width is kT in Hartree (such as "
                            f"FermiDirac(kt)), got {value!r}")
        kt = float(width) * Hartree
        _settings.check_kt(kt, " (the occupations' width in eV)")
        if not hasattr(value, "magmom"):
            value.magmom = 0.0
        self.__dict__.update(kt=kt, occupations=value)
        self._saw("kt")
        self._follow_settings({"kt"})

    @property
    def lead_fermi(self):
        """The leads' equilibrium Fermi levels (eV): given (the keyword, or written), else the
        model's leads' ``fermi``; writing None takes the model's again."""
        return self.__dict__.get("lead_fermi")

    @lead_fermi.setter
    def lead_fermi(self, value):
        d = self.__dict__
        given = value is not None
        if given:
            value = self._levels(value, "lead_fermi")
        elif d.get("model") is not None:
            value = [float(lead.fermi) for lead in d["model"].leads]
        d["_lead_fermi_given"] = given
        self._write(lead_fermi=value)

    @property
    def bias(self):
        """The bias of every lead (eV); writing it is `set_bias` on this process alone."""
        return self.__dict__.get("bias")

    @bias.setter
    def bias(self, value):
        self._write(bias=self._levels(value, "bias"))

    @property
    def gate(self):
        """The gate potential on the central region (eV)."""
        return self.__dict__.get("gate")

    @gate.setter
    def gate(self, value):
        self._write(gate=_settings.real(value, "gate"))

    @property
    def analysis_parameters(self):
        """The analysis parameters the analysis object is set up with (a dictionary)."""
        return self.__dict__.get("analysis_parameters")

    @analysis_parameters.setter
    def analysis_parameters(self, value):
        self._write(analysis_parameters=self._parameters(value))

    @property
    def analysis_mode(self):
        return self.__dict__.get("analysis_mode")

    @analysis_mode.setter
    def analysis_mode(self, value):
        self._write(analysis_mode=self._flag(value))

    @property
    def analysis_data_list(self):
        return self.__dict__.get("analysis_data_list")

    @analysis_data_list.setter
    def analysis_data_list(self, value):
        self._write(analysis_data_list=self._names(value))

    @property
    def model(self):
        """The calculator's copy of the model (`set_model`)."""
        return self.__dict__.get("model")

    @model.setter
    def model(self, value):
        raise AttributeError("model: a model is set with tp.set_model(model), which checks it and builds on it "
                             "(collective: every process sets it)")

    @property
    def contour(self):
        """The contour of the present settings; its settings are written through it
        (``tp.contour.plot_eta = ...``)."""
        self._take_written()
        try:
            return self.__dict__["contour"]
        except KeyError:
            raise AttributeError("'Transport' object has no attribute 'contour' (it is made with the model)") \
                from None

    @contour.setter
    def contour(self, value):
        raise AttributeError("contour: tp.contour is made from the calculator's settings; write its settings "
                             "(tp.contour.plot_eta = ..., or contour=dict(...) of the constructor), tp.kt, "
                             "tp.lead_fermi or tp.set_bias(...)")

    @property
    def _analysis_stamp(self):
        """What the analysis object compares with what it was set up from (the calculator,
        its models and the changes of the settings its set-up reads): read at the start of
        each of its calls, after what was changed in place is taken."""
        self._take_written()
        return self.__dict__.get("_analysis_stamp")

    def _write_contour(self, name, value):
        """``contour.<name> = value`` on a contour of this calculator (`CONTOUR_WRITES`): a
        setting of the contour is held and a new contour made with it (its checks refuse
        what it cannot take, and nothing changes then); kT is ``tp.kt``; what the contour
        takes from the calculator's other settings is refused, naming what to write."""
        if name == "kt":
            self.kt = value
        elif name in _CONTOUR_DERIVED:
            raise AttributeError(f"contour.{name} follows the calculator's settings: write {_CONTOUR_DERIVED[name]} "
                                 f"instead")
        else:
            held = dict(self.__dict__["_contour_settings"])
            held[name] = value
            trial = self._new_contour(mpi.serial_comm, held)
            if name.startswith("plot_"):
                trial.get_plot_path()  # (its checks: at least 6 points, the memory)
            unchanged = _same(value, _snapshot(self._contour_now().get(name)))
            self.__dict__["_contour_settings"] = held
            if not unchanged:
                self._follow_settings({"contour"})

    # ---- what follows ----------------------------------------------------------------------
    def _follow_settings(self, changed):
        """What follows a change of the settings written on the calculator, `changed`
        (names: kt, lead_fermi, bias, gate, contour, analysis_parameters, analysis_mode,
        analysis_data_list): the bias potential (H, the buffers and the
        self-energies); the leads' bulk densities and the spectrum's bottom at kT; the
        contour, and with it the density matrix and the grid side to be computed again;
        and the analysis object's set-up (its plot path around lead 0's level, its
        parameters), which it makes again at its next call. Before a model nothing is
        built yet: the model is built with them. (Outside the collective calls the names
        are kept for `_follow_together`.)"""
        d = self.__dict__
        d["_settings_set"] += 1
        if not mpi.in_collective_call():  # (what the processes do together they do alike)
            d.setdefault("_followed", set()).update(changed)
        if changed & {"lead_fermi", "contour", "analysis_parameters"}:
            d["_analysis_set"] += 1
            self._analysis_stamp_now()
        if d.get("model") is None:
            return
        if changed & {"bias", "gate"}:
            self.layout.set_bias(self.bias, self.gate)
        if changed & {"kt", "lead_fermi"}:
            self._builds.forget("lead density", "lead calculators")
            self._floor = self._solo_floor = None
        if changed & {"bias", "gate", "kt", "lead_fermi", "contour"}:
            self._follow_bias(notes=bool(changed & {"bias", "gate"}))
            grid_side.mark_stale(self)

    def _analysis_stamp_now(self):
        """The stamp the analysis object compares (see `_analysis_stamp`)."""
        d = self.__dict__
        d["_analysis_stamp"] = (d["_identity"], d["_models_set"], d["_analysis_set"])

    def _contour_now(self):
        """The contour's settings as it computes with them: those held, and the contour's
        own defaults of the others (a default written explicitly changes nothing)."""
        held = self._contour_keywords()
        contour = self.__dict__.get("contour")
        if contour is not None:
            held.update((k, contour.__dict__[k]) for k in _settings.CONTOUR_KEYWORDS
                        if k != "min_energy" and k in contour.__dict__)
        return held

    def _contour_keywords(self, held=None):
        """The keywords of the calculator's contour: the contour's settings held (or
        `held`) over the calculator's defaults."""
        contour = dict(min_energy=None, maxdepth=9, eta=1e-4)
        contour.update(self.__dict__.get("_contour_settings") or {} if held is None else held)
        return contour

    # ---- changes in place ----------------------------------------------------------------
    def _take_written(self):
        """Take what was changed in place since it was last seen (see the module docstring):
        checked, then followed; one that cannot be taken is refused, naming the setting,
        and the setting holds its value before the change again."""
        d = self.__dict__
        seen = d.get("_seen")
        if not seen:
            return
        changed = set()
        occupations = d["occupations"]
        width = _width(occupations)
        if width != seen["width"]:
            try:
                kt = _settings.real(width, "occupations.width") * Hartree
                _settings.check_kt(kt, " (the occupations' width in eV)")
            except (TypeError, ValueError) as exc:
                occupations.width = seen["width"]
                raise type(exc)(f"{exc}; occupations.width was written in place and is {seen['width']} Hartree "
                                f"again") from None
            d["kt"] = kt
            seen["width"] = width
            changed.add("kt")
        for name in _IN_PLACE:
            value = d[name]
            if _unchanged(value, seen[name]):
                continue
            try:
                checked = self._checked(name, value)
            except (TypeError, ValueError, KeyError, IndexError) as exc:
                before = _snapshot(seen[name])
                if isinstance(value, list):
                    value[:] = before
                elif isinstance(value, dict):
                    value.clear()
                    value.update(before)
                text = exc.args[0] if exc.args else str(exc)
                raise type(exc)(f"{text}; tp.{name} was changed in place and holds {before!r} again") from None
            if isinstance(value, list):
                value[:] = checked
            seen[name] = _snapshot(value)
            changed.add(name)
        if changed:
            self._follow_settings(changed)

    # ---- what the processes hold alike -----------------------------------------------------
    def _follow_together(self):
        """At a collective call, once the processes agree on the settings: what followed a
        write outside the collective calls on any process (a value written and written
        back on one process alone included) follows on every process, so that what the
        call computes together (the contour, the density matrix, the leads' bulk densities,
        the analysis set-up) is in the same state everywhere (collective: one small
        exchange of the names)."""
        d = self.__dict__
        mine, d["_followed"] = d.get("_followed") or set(), set()
        if self.world.size == 1 or os.getpid() != STARTED_IN:
            return
        flags = np.array([name in mine for name in _FOLLOWED], np.int8)
        self.world.max(flags)
        every = {name for name, flag in zip(_FOLLOWED, flags) if flag}
        if every:
            self._follow_settings(every)

    def _held(self):
        """{name: digest of its value} of every setting written on the calculator (the
        photon settings and step counters a recorded step reads among them): what the
        processes of its collective calls must hold alike. (The model is agreed on by
        `set_model`, the only way to write it.) A value is digested again only where it
        changed since."""
        d = self.__dict__
        try:
            kt = self.kt
        except (TypeError, ValueError):
            kt = repr(_width(d.get("occupations")))
        values = {"kt": kt, "lead_fermi": d.get("lead_fermi"), "bias": d.get("bias"), "gate": d.get("gate"),
                  "analysis_mode": d.get("analysis_mode"), "analysis_data_list": d.get("analysis_data_list")}
        # (plain attributes a recorded step reads: what it computes, and where it resumes)
        values.update((name, d.get(name)) for name in ("non_sc", "PV", "pvt_kwargs", "n_bias_step", "n_ion_step"))
        for key, value in self._contour_now().items():
            values[f"contour.{key}"] = value
        parameters = d.get("analysis_parameters")
        for key, value in (parameters.items() if isinstance(parameters, dict) else [("", parameters)]):
            values[f"analysis_parameters[{key!r}]"] = value
        known = d.get("_digests") or {}
        now = {name: known[name] if name in known and _unchanged(value, known[name][0])
               else (_snapshot(value), digest(value)) for name, value in values.items()}
        if now.keys() != known.keys() or any(now[name] is not known[name] for name in now) or "_held_now" not in d:
            # (the same dictionary while nothing changed: `kovra.mpi.collective_call` digests it once)
            d["_digests"], d["_held_now"] = now, {name: pair[1] for name, pair in now.items()}
        refused = d.get("_refused")
        if refused is not None:
            return {**d["_held_now"], f"changed in place and refused ({refused})": True}
        return d["_held_now"]
