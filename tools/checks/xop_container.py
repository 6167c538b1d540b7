"""Reading the resource container that the plug-ins carry (written by
gen_xop_resources.py): "XRSC", a version and a count, then per resource its
4-character type, id, language, size and bytes, all little-endian."""

import struct


def parse_container(blob, what):
    """The records of a resource container: {(type, id, language): bytes}."""
    if blob[:4] != b"XRSC":
        raise ValueError(f"{what}: not a resource container")
    _, count = struct.unpack_from("<HH", blob, 4)
    at, out = 8, {}
    for _ in range(count):
        rtype = blob[at:at + 4].decode("ascii")
        rid, lang, size = struct.unpack_from("<HHI", blob, at + 4)
        at += 12
        if at + size > len(blob):
            raise ValueError(f"{what}: resource {rtype} runs past the end")
        out[(rtype, rid, lang)] = blob[at:at + size]
        at += size
    if blob[at:].strip(b"\0"):
        raise ValueError(f"{what}: bytes after the last resource")
    return out
