import pytest

from damaged import NETCDF_FORMATS, ChildReader, write_iter, write_netcdf, write_tar


@pytest.fixture(scope="module")
def child():
    c = ChildReader()
    yield c
    c.close()


@pytest.fixture(scope="module")
def intact(tmp_path_factory):
    d = tmp_path_factory.mktemp("intact")
    files = {"tar": write_tar(d / "plain.dat"), "iter": write_iter(d / "iter.dat")}
    for fmt in NETCDF_FORMATS:
        files[fmt] = write_netcdf(d / f"{fmt}.nc", fmt)
    return files
