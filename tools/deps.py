"""Print the PyPI requirements of a development environment, read from pyproject.toml."""
import tomllib
from pathlib import Path

meta = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())
reqs = list(meta["build-system"]["requires"]) + ["cmake>=3.20", "ninja"]
reqs += meta["project"]["dependencies"]
for extra in meta["project"].get("optional-dependencies", {}).values():
    reqs += extra
print("\n".join(reqs))
