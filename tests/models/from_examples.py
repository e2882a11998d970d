"""The models of examples/models.py, loaded as the module ``example_models`` (the examples
import it as ``models``, which is this package's name) and named here."""
import importlib.util
import sys
from pathlib import Path


def _load_example_models():
    name = "example_models"
    if name not in sys.modules:
        path = Path(__file__).resolve().parents[2] / "examples" / "models.py"
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module  # before it runs: its dataclasses look their module up
        spec.loader.exec_module(module)


_load_example_models()
from example_models import (Device, Lead, build_device, chain_lead, light_on_central_region,  # noqa: E402,F401
                            line_positions, molecule_device, photodiode, random_lead, ribbon_junction,
                            ribbon_lead, tb_model, trimer_junction, wire_device)
