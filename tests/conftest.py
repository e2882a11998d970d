import pytest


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
