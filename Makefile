# kovra developer commands. `make setup` is a prerequisite of the others and is
# cheap when nothing changed.

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/dev
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEB_PACKAGES := libeigen3-dev libopenblas-dev liblapacke-dev ccache netcdf-bin libxml2-utils
SETUP_STAMP := $(VENV)/.kovra-setup
PYTEST_ARGS ?=
# Test processes: one per core, at most 8 (each runs its BLAS on one thread).
TEST_WORKERS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)

.PHONY: setup build test demo bench clean

setup: $(SETUP_STAMP) build

# Debian build packages, the virtual environment and its PyPI dependencies.
$(SETUP_STAMP): pyproject.toml Makefile
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:" $$missing; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) tools/deps.py > $(VENV)/requirements.txt
	$(PY) -m pip install -q -r $(VENV)/requirements.txt
	$(PY) tools/devlink.py
	@touch $@

# Incremental build of the extension modules into python/ (seen by .venv through a .pth).
build: $(SETUP_STAMP)
	@test -f $(BUILD)/build.ninja || $(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=Release -DKOVRA_INPLACE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -c 'import pybind11; print(pybind11.get_cmake_dir())')
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

test: setup
	$(PY) -m pytest -n $(TEST_WORKERS) $(PYTEST_ARGS)

# The README's own-device script works in its own directory (it writes analysis_data/ there).
demo: setup
	mkdir -p demo_output/own_device
	cd demo_output/own_device && $(abspath $(PY)) $(CURDIR)/examples/own_device.py
	$(PY) examples/transmission.py

bench: setup
	@set -e; for f in bench/[!_]*.py; do echo "== $$f"; $(PY) $$f $(BENCH_ARGS); done

clean:
	rm -rf build
	find python -name '*.so' -delete
