#!/usr/bin/python3
"""Checks the arrows between the source folders: each folder includes only
from the folders beneath it, the kernels from kernels/ alone, benchmarks and
tests take the kernels from kernels/, and no source outside kernels/ holds a
vector intrinsic or an instruction-set condition.

usage: check_layers.py SOURCE_DIR
"""

import os
import re
import sys

# Includer folder -> the folders its project includes may come from.
BENEATH = {
    "kernels/": ["kernels/"],
    "core/report/": ["core/report/"],
    "core/system/": ["core/system/", "core/report/"],
    "core/xop/": ["core/xop/", "core/system/", "core/report/", "resources/"],
    "core/tiff/": ["core/tiff/", "core/xop/", "core/system/", "core/report/", "kernels/"],
    "core/traces/": ["core/traces/", "core/system/", "core/report/", "kernels/"],
    "core/call/": ["core/call/", "core/tiff/", "core/traces/", "core/xop/", "core/system/", "core/report/",
                   "kernels/"],
}
PLUGIN_FOLDERS = ("boxcorr/", "regioncorr/", "lagcorr/", "meanframe/")
VECTOR = re.compile(r"_mm_|_mm256_|_mm512_|__m128|__m256|__m512|[a-z]mmintrin\.h|__SSE|__AVX|__x86_64__|__i386__|target\(\"(sse|avx)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        for name in files:
            if name.endswith((".h", ".cpp")):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def problems(root):
    for path in sorted(sources(root)):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        for included in INCLUDE.findall(text):
            for folder, beneath in BENEATH.items():
                if path.startswith(folder) and not included.startswith(tuple(beneath)):
                    yield f"{path} includes {included}, which is not beneath {folder}"
            if path.startswith(("bench/", "tests/")) and included.startswith(PLUGIN_FOLDERS) \
                    and os.path.basename(included).startswith(("eight_lag", "linear_lag.", "mean_image", "multi_tau")):
                yield f"{path} takes a kernel from a plug-in folder: {included}"
        if not path.startswith("kernels/"):
            for number, line in enumerate(text.splitlines(), 1):
                if VECTOR.search(line):
                    yield f"{path}:{number}: vector code outside kernels/: {line.strip()}"


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    found = list(problems(argv[1]))
    for p in found:
        print(p)
    print(f"check layers: {len(found)} problem(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
