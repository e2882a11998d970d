"""kovra.revision says what the build found of the source's revision: the commit as git
describes it ("-dirty" when tracked files differed), or "unknown" (it said "172M" of
every checkout)."""
import shutil
import subprocess
from pathlib import Path

import pytest

import kovra.revision

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "src" / "modules" / "revision" / "revision.cmake"


def git(directory, *args):
    return subprocess.run(["git", "-C", str(directory), "-c", "user.name=kovra", "-c", "user.email=kovra@localhost",
                           *args], capture_output=True, text=True, check=True).stdout.strip()


def test_the_revision_is_a_commit_of_this_repository_or_unknown():
    revision = kovra.revision.revision
    assert isinstance(revision, str) and revision != "172M"
    if revision == "unknown":
        return
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("no git checkout to look the commit up in")
    commit = revision.removesuffix("-dirty").rsplit("-g", 1)[-1]
    assert git(ROOT, "rev-parse", "--verify", f"{commit}^{{commit}}").startswith(commit)


@pytest.mark.parametrize("tree", ["committed", "changed", "no checkout", "inside another checkout"])
def test_the_build_writes_what_git_says_of_the_tree(tmp_path, tree):
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    cmake = shutil.which("cmake", path=str(Path(ROOT / ".venv" / "bin"))) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    source = tmp_path / "source"
    source.mkdir()
    if tree != "no checkout":
        top = tmp_path if tree == "inside another checkout" else source
        git(top, "init", "-q")
        (source / "a.cpp").write_text("int a;\n")
        git(top, "add", ".")
        git(top, "commit", "-q", "-m", "first")
        if tree == "changed":
            (source / "a.cpp").write_text("int b;\n")
    header = tmp_path / "generated" / "kovra_revision.hpp"

    def build():
        subprocess.run([cmake, f"-DSOURCE_DIR={source}", f"-DOUTPUT={header}", "-P", str(SCRIPT)], check=True,
                       capture_output=True)
        return header.read_text()

    expected = {"committed": lambda: git(source, "rev-parse", "--short=12", "HEAD"),
                "changed": lambda: git(source, "rev-parse", "--short=12", "HEAD") + "-dirty",
                "no checkout": lambda: "unknown", "inside another checkout": lambda: "unknown"}[tree]()
    assert build() == f'#define KOVRA_REVISION "{expected}"\n'
    # An unchanged revision leaves the header as it was: nothing is rebuilt for it.
    written = header.stat().st_mtime_ns
    build()
    assert header.stat().st_mtime_ns == written
