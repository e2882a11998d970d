"""Make the source tree's python/ directory importable from the virtual environment.

The extension modules are built into python/kovra/... by `make build`, so the
environment sees the package as it stands in the working tree (an editable install).
"""
import site
import sys
from pathlib import Path

root = Path(__file__).resolve().parent.parent
target = Path(site.getsitepackages()[0]) / "kovra-dev.pth"
target.write_text(str(root / "python") + "\n")
print(f"{target} -> {root / 'python'}", file=sys.stderr)
