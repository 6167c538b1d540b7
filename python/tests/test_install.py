"""`pip install .` as a user runs it: a fresh virtual environment over
Debian's site packages, pip offline and without build isolation, the
extension built by CMake from the library's sources; then the installed
`stackcorr` command from another folder, with the same bytes as the build
tree's module. And xophost's --help and --version."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import stackcorr
from conftest import BUILD

SOURCE = Path(os.environ.get("STACKCORR_SOURCE", Path(__file__).resolve().parents[2])).resolve()
# What a checkout holds that the install does not read: builds and the repository.
LEFT_OUT = shutil.ignore_patterns(".git", "build", "build-*", "demo-out", "__pycache__", "*.egg-info")


def test_pip_install_in_a_fresh_environment(tmp_path):
    tree, env_dir, elsewhere = tmp_path / "stackcorr", tmp_path / "env", tmp_path / "elsewhere"
    shutil.copytree(SOURCE, tree, ignore=LEFT_OUT)
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", env_dir], check=True)
    clean = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "STACKCORR_KERNELS")}
    done = subprocess.run([env_dir / "bin" / "pip", "install", "--no-build-isolation", "--no-index", "."],
                          cwd=tree, env=clean, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]

    command = env_dir / "bin" / "stackcorr"
    elsewhere.mkdir()
    version = subprocess.run([command, "--version"], cwd=elsewhere, env=clean, capture_output=True, text=True)
    assert (version.returncode, version.stdout) == (0, f"stackcorr {stackcorr.__version__}\n")
    shown = subprocess.run([command, "--help"], cwd=elsewhere, env=clean, capture_output=True, text=True)
    assert shown.returncode == 0 and shown.stdout.startswith("usage: stackcorr ")
    assert all(name in shown.stdout for name in ("map", "fit", "simulate", "batch"))

    stack = elsewhere / "sample.tif"
    subprocess.run([str(BUILD / "bin" / "make_sample_stack"), str(stack), "64", "48", "400", "2026"], check=True)
    done = subprocess.run([command, "map", "sample.tif", "--box", "2", "--out", "map.npz", "--out", "map.tif",
                           "--quiet"], cwd=elsewhere, env=clean, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    where = subprocess.run([env_dir / "bin" / "python", "-c", "import stackcorr; print(stackcorr.native.__file__)"],
                           cwd=elsewhere, env=clean, capture_output=True, text=True, check=True).stdout
    assert where.startswith(str(env_dir))
    with np.load(elsewhere / "map.npz") as saved:
        assert saved["g"].tobytes() == stackcorr.image_correlation(stack, box=2).g.tobytes()


@pytest.mark.parametrize("option, start", [("--version", f"xophost (stackcorr) {stackcorr.__version__}\n"),
                                           ("--help", "usage: xophost "), ("-h", "usage: xophost ")])
def test_xophost_help_and_version(option, start):
    done = subprocess.run([str(BUILD / "bin" / "xophost"), option], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "") and done.stdout.startswith(start)
    if option != "--version":
        assert "--kernels" in done.stdout and "docs/xophost.md" in done.stdout
