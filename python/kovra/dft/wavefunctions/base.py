"""Wave-function descriptors (stand-in for the package's DFT layer).

`EmptyWaveFunctions` stands for the wave functions of a calculator that has none. It
is one shared object, the class itself: a calculator holds it as ``wfs`` without
making an instance, and ``wfs.world = comm`` sets the communicator for everything in
the process that holds it. It has no k-point descriptor ``kd``, so a caller looking
for ``wfs.kd.comm`` takes its fall-back.
"""

__all__ = ["EmptyWaveFunctions"]


class EmptyWaveFunctions:
    """The wave functions of a calculator without any: a settable ``world``, no ``kd``."""
    world = None
