"""How the model calculator's attributes are read: made on demand (`OnDemand`, once per
model and agreed on by the processes: `Builds`), or held by its layout (`FromLayout`,
`LAYOUT_ATTRIBUTES`)."""
from kovra import mpi
from kovra.transport import grid_side

# Returned by the calculator's on-demand makers when the attribute's own value is to be read.
OWN = grid_side.OWN


class OnDemand:
    """An attribute of the calculator brought up to date by its method `make` at every read
    once a model exists (a read before, or of a value that `make` does not provide, raises
    AttributeError). `make(name)` returns `OWN` when the calculator's own value is the
    answer, else the value to hand out: one computed by this process alone for a read
    outside the collective calls (see "What is computed when")."""

    def __init__(self, make):
        self.make = make

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, tp, owner=None):
        if tp is None:
            return self
        if tp.__dict__.get("model") is not None:
            tp._take_written()  # (a setting changed in place: what follows it first)
            value = getattr(tp, self.make)(self.name)
            if value is not OWN:
                return value
        try:
            return tp.__dict__[self.name]
        except KeyError:
            raise AttributeError(f"'{type(tp).__name__}' object has no attribute '{self.name}'") from None

    def __set__(self, tp, value):
        # Written over a value that follows the density matrix: brought up to date first,
        # so that a later read does not replace what was written (collective calls only:
        # a process alone leaves the calculator's own values as they are).
        if self.name in tp.__dict__ and tp.__dict__.get("model") is not None and tp._collective():
            getattr(tp, self.make)(self.name)
        tp.__dict__[self.name] = value

    def __delete__(self, tp):
        try:
            del tp.__dict__[self.name]
        except KeyError:
            raise AttributeError(self.name) from None


class Builds:
    """What was built once per model for the attributes made on demand, by key."""

    def __init__(self):
        self.built, self.agreed, self.building = set(), set(), set()

    def forget(self, *keys):
        """Build `keys` again when next asked for (what they were built from changed)."""
        for key in keys:
            self.built.discard(key)
            self.agreed.discard(key)

    def run(self, key, build, what, collective, world):
        """Run `build` (this process's own work: no communication) once. When
        `collective` (inside a collective call) its outcome is then agreed on over `world`,
        once: a failure on one process raises on every process. A process that built it
        alone before (for a read of its own) still takes part in that agreement, so the
        collective route is the same on every process."""
        if key in self.agreed or (key in self.built and not collective) or key in self.building:
            return
        error = None
        if key not in self.built:
            self.building.add(key)  # what `build` reads of its own making
            try:
                build()
                self.built.add(key)
            except BaseException as exc:  # noqa: BLE001 - agreed below
                error = exc
            finally:
                self.building.discard(key)
        if collective:
            mpi.raise_if_any(error, world, what)
            self.agreed.add(key)
        elif error is not None:
            raise error


class FromLayout:
    """An attribute held by the calculator's layout (`kovra.transport._layout.Layout`):
    read, written and deleted there once the calculator has one, before that in the
    calculator's own dictionary."""

    def __init__(self, name):
        self.name = name

    def _holder(self, tp):
        layout = tp.__dict__.get("layout")
        return tp.__dict__ if layout is None else layout.__dict__

    def __get__(self, tp, owner=None):
        if tp is None:
            return self
        try:
            return self._holder(tp)[self.name]
        except KeyError:
            raise AttributeError(f"'{type(tp).__name__}' object has no attribute '{self.name}'") from None

    def __set__(self, tp, value):
        self._holder(tp)[self.name] = value

    def __delete__(self, tp):
        try:
            del self._holder(tp)[self.name]
        except KeyError:
            raise AttributeError(self.name) from None


LAYOUT_ATTRIBUTES = ("lead_num", "nbmol", "nbmol_inner", "nblead", "ex_nb", "ex_index", "inner_mol_index",
                     "orbital_indices", "lead_orbital_indices", "inner_setups", "lead_index", "lead_layer_index",
                     "my_nspins", "my_npk", "my_ks_map", "_pairs", "_local", "_fill", "_layers", "hsd", "lead_hsd",
                     "lead_couple_hsd", "selfenergies")


def with_layout_attributes(cls):
    """`cls` with a `FromLayout` for each of `LAYOUT_ATTRIBUTES`."""
    for name in LAYOUT_ATTRIBUTES:
        setattr(cls, name, FromLayout(name))
    return cls
