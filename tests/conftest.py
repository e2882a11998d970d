import os

import pytest

# Parallel test processes (pytest -n N, as `make test` runs them) share the cores: each runs
# its BLAS on one thread unless the user chose otherwise. Set before any BLAS is loaded;
# the tests that study the thread choice set their children's variables themselves.
if os.environ.get("PYTEST_XDIST_WORKER") and not {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"} & set(os.environ):
    os.environ["OPENBLAS_NUM_THREADS"] = "1"

# What pytest itself may leave in the directory it runs in.
_OWN_FILES = {".pytest_cache", "__pycache__"}


def pytest_addoption(parser):
    parser.addoption("--runslow", action="store_true", default=False,
                     help="also run the tests marked slow")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--runslow"):
        return
    skip_slow = pytest.mark.skip(reason="slow check; run with --runslow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip_slow)


def pytest_collection_finish(session):
    # A suite that collects nothing has tested nothing: say so loudly.
    if not session.items and not session.config.option.keyword and not session.config.option.markexpr:
        raise pytest.UsageError("no tests were collected")


@pytest.fixture
def in_tmp_path(tmp_path, monkeypatch):
    """Run the test in its own tmp_path: a transport run and its analysis write
    analysis_data/, temperary_data/ and the run's files into the working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def pytest_configure(config):
    config._kovra_start = (os.getcwd(), set(os.listdir(os.getcwd())))


@pytest.fixture(scope="session", autouse=True)
def leaves_start_directory_clean(request):
    """Fail the run when the tests left files in the directory pytest was started in.

    Transport runs write matrix_sample, analysis_overhead, analysis_data/ and
    temperary_data/ into their working directory: a test that makes one must run in its
    own tmp_path (monkeypatch.chdir, or run_mpi's cwd). Under mpiexec the ranks share
    their directory, and only the process that started them checks it."""
    yield
    if int(os.environ.get("PMI_SIZE", "1")) > 1:
        return
    start, before = request.config._kovra_start
    left = sorted(set(os.listdir(start)) - before - _OWN_FILES)
    if left:
        pytest.fail(f"the tests left {', '.join(left)} in {start}: run the test that makes them in its own "
                    f"tmp_path", pytrace=False)
