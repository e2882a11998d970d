"""The model calculator and its analysis object made from a device, and models whose
Hamiltonian differs per spin and k-point."""
import numpy as np

from .from_examples import build_device, chain_lead


def transport(device, **kw):
    """The model calculator of a `Device` (or a `TBModel`), without a log unless ``txt``
    is given."""
    from kovra.transport.calculator import Transport
    from kovra.transport.tbmodel import TBModel

    kw.setdefault("txt", None)
    return Transport(device if isinstance(device, TBModel) else TBModel.from_device(device), **kw)


def calculator_attributes(tp):
    """Every attribute of the model calculator `tp`, those it makes when first read
    (made now) and those its layout holds included: the calculator as a plain
    dictionary, for stand-ins built from it with some attributes left out."""
    from kovra.transport import _attributes, calculator

    out = dict(vars(tp))
    for name, attr in vars(calculator.Transport).items():
        if isinstance(attr, (_attributes.OnDemand, _attributes.FromLayout)) and hasattr(tp, name):
            out[name] = getattr(tp, name)
    return out


def analysis(device, restart=False, **kw):
    """`transport(device, **kw)` and its analysis object (which makes analysis_data/ in
    the working directory)."""
    from kovra.transport.inspector import Transport_Inspector

    tp = transport(device, **kw)
    return tp, Transport_Inspector(tp, restart)


def spin_k_devices(nspins=2, npk=2):
    """A two-orbital molecule between chains whose on-site levels are split by spin and
    whose couplings to the leads depend on the k-point: one `Device` per (spin, k-point)
    in a dict, every pair transmitting differently."""
    devices = {}
    for s in range(nspins):
        split = 0.25 * (2 * s - 1) if nspins == 2 else 0.0
        for k in range(npk):
            c = -0.6 + 0.25 * k / max(npk - 1, 1)
            h = np.array([[-0.3 + split, -0.4], [-0.4, 0.5 + split]])
            couple = [np.array([[c], [0.3 * c]]), np.array([[0.5 * c], [c]])]
            devices[s, k] = build_device(f"spin {s}, k-point {k}", h, None, [chain_lead(), chain_lead()], couple)
    return devices


def spin_k_model(nspins=2, npk=2):
    """The `TBModel` of `spin_k_devices` (leads the same at every spin and k-point)."""
    from kovra.transport.tbmodel import TBModel

    devices = spin_k_devices(nspins, npk)
    d0 = devices[0, 0]
    h = np.array([[devices[s, k].h for k in range(npk)] for s in range(nspins)])
    return TBModel(h, d0.s, d0.ll_index, d0.leads)
