"""Tight-binding model systems for tests, examples' checks and benchmarks, with known
answers: ``import models`` (tests/ on the path) gives every name of the modules below.

Every model is plain numpy data. `Lead`, `Device` and `build_device` (the layout of a
device and its leads, see their docstrings), and the models the examples run
(`chain_lead`, `ribbon_lead`, `random_lead`, `molecule_device`, `ribbon_junction`,
`trimer_junction`, `wire_device`, `photodiode`, `line_positions`, `tb_model`,
`light_on_central_region`), live in examples/models.py, so that the examples need
nothing from the test suite; `from_examples` loads them and they are used as this
package's own.

- `chains`: leads and small devices of a few orbitals (chains, ladders, a molecule
  between three leads, a wire with a defect), most with a closed form.
- `lattices`: lattice strips (square, triangular, in a field, with Rashba coupling),
  rings, irregular lattices (point contacts, T-junctions, cavities) and honeycomb
  ribbons (zigzag, armchair); any lead or device with every orbital twice (a spin
  without spin-orbit coupling).
- `special_leads`: leads whose ends or band edges are singular points of the
  self-energy (SSH chains, chains whose band bottom goes as K^4 or K^2p).
- `photocurrent`: models of the light-induced currents (`mirror_dimer`, `triangle`,
  `ab_ring`); they and `photodiode`, `uniform_chain` carry orbital ``positions`` for
  the momentum matrices, and `tb_model` serves any device to the model calculator with
  them.
- `calculators`: the model calculator and its analysis object made from a device, and
  models over spins and k-points.
- `answers`: known answers and reference routes: `chain_self_energy` (any energy,
  orthogonal or with overlap), `mode_self_energy`, `chain_transmission`,
  `impurity_transmission`, `open_channels`, `breit_wigner`, dense Green's functions and
  Caroli transmissions, the same device in kwant and in ASE, the toy basis's overlap.
- `containers`: protocol doubles of the lead containers, a device in the package's
  containers, and the stored files of the calculator of stored matrices.
- `lead_files`: hand-made lead files of the electrode surroundings and a reference
  resampling along the transport axis.
"""
from .from_examples import *  # noqa: F401,F403
from .answers import *  # noqa: F401,F403
from .chains import *  # noqa: F401,F403
from .lattices import *  # noqa: F401,F403
from .special_leads import *  # noqa: F401,F403
from .photocurrent import *  # noqa: F401,F403
from .calculators import *  # noqa: F401,F403
from .containers import *  # noqa: F401,F403
from .lead_files import *  # noqa: F401,F403
