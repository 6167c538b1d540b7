#!/usr/bin/env python3
"""Compiles each plug-in's generated resource script with windres and checks
that the compiled resources (type, id, language, bytes) are exactly the ones
of the plug-in's resource container (the bytes the Linux build carries).

usage: check_rc.py WINDRES RESOURCE_DIR PLUGIN...
"""

import os
import struct
import subprocess
import sys
import tempfile

from xop_container import parse_container


def read_container(path):
    with open(path, "rb") as f:
        return parse_container(f.read(), path)


def read_name(blob, off):
    """A .res type or name: 0xFFFF + ordinal, or a NUL-terminated UTF-16 string."""
    (first,) = struct.unpack_from("<H", blob, off)
    if first == 0xFFFF:
        (ordinal,) = struct.unpack_from("<H", blob, off + 2)
        return ordinal, off + 4
    end = off
    while struct.unpack_from("<H", blob, end)[0] != 0:
        end += 2
    return blob[off:end].decode("utf-16-le"), end + 2


def read_res(path):
    with open(path, "rb") as f:
        blob = f.read()
    off, out = 0, {}
    while off + 8 <= len(blob):
        data_size, header_size = struct.unpack_from("<II", blob, off)
        rtype, at = read_name(blob, off + 8)
        name, at = read_name(blob, at)
        at = (at + 3) & ~3
        _, _, lang = struct.unpack_from("<IHH", blob, at)
        data = blob[off + header_size:off + header_size + data_size]
        if data_size > 0:  # the leading empty entry marks a 32-bit .res file
            out[(rtype, name, lang)] = data
        off = (off + header_size + data_size + 3) & ~3
    return out


def main(argv):
    windres, res_dir, plugins = argv[0], argv[1], argv[2:]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for plugin in plugins:
            res = os.path.join(tmp, plugin + ".res")
            subprocess.run([windres, "-i", os.path.join(res_dir, plugin + ".rc"), "-O", "res", "-o", res],
                           check=True)
            expected = read_container(os.path.join(res_dir, plugin + ".xopres"))
            compiled = read_res(res)
            if compiled != expected:
                failures += 1
                print(f"{plugin}: compiled resources differ\n  rc:  {compiled}\n  elf: {expected}")
            else:
                print(f"{plugin}: {len(compiled)} resources identical")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
