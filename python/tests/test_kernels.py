"""The module reports the kernel variants the plug-ins run: the same table
as xophost --kernels, for the same environment."""
import os
import subprocess
import sys

import pytest

from conftest import BUILD


def run_python(code, **env):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**os.environ, **env}, check=True)
    return done.stdout


def xophost_kernels(**env):
    done = subprocess.run([str(BUILD / "bin" / "xophost"), "--kernels"], capture_output=True, text=True,
                          env={**os.environ, **env}, check=True)
    return [tuple(line.split(None, 1)) for line in done.stdout.splitlines()]


@pytest.mark.parametrize("forced", [None, "plain", "sse2", "avx512", "bogus"])
def test_kernels_are_the_table_xophost_prints(forced):
    env = {} if forced is None else {"STACKCORR_KERNELS": forced}
    code = ("import stackcorr\n"
            "for kernel, variant in stackcorr.kernels(): print(kernel, variant)\n"
            "print(stackcorr.kernel_path())\n")
    lines = run_python(code, **env).splitlines()
    rows = [tuple(line.split(None, 1)) for line in lines[:-1]]
    assert rows == xophost_kernels(**env)
    assert len(rows) == 19
    path = lines[-1]
    assert path in ("plain", "sse2", "avx2", "avx512")
    if forced == "plain":
        assert path == "plain" and all(variant == "plain" for _, variant in rows)
    for _, variant in rows:
        assert variant in (path, f"plain (no {path} gain)", f"avx2 (no {path} gain)")
