#!/usr/bin/env python3
"""Builds the XOPI, XOPF and STR# resources of every plug-in from one
declarations file (resources/xop_resources.json).

For each plug-in NAME it writes into the output folder:

  NAME.rc             Windows resource script: the three resources as custom
                      types "XOPI", "XOPF", "STR#", id 1100, LANGUAGE 0x09,0x01,
                      raw bytes (for windres / rc in the 32-bit Windows build).
  NAME.xopres         the resource container the Linux plug-in carries.
  NAME_resources.cpp  top-level assembly that puts NAME.xopres into the
                      plug-in's ELF section ".xop_resources".

and, once for all plug-ins:

  xop_plugins.h       the list the C++ code takes the plug-ins from: the
                      X-macro STACKCORR_XOP_PLUGINS(X), X(plug-in, function)
                      for each plug-in and its own function, in declaration
                      order.

The resource container (all numbers little-endian, no padding anywhere):

  offset 0   4 bytes  magic "XRSC"
  offset 4   u16      container version, 1
  offset 6   u16      number of records
  then, for each record, back to back:
             4 bytes  resource type, ASCII ("XOPI", "XOPF", "STR#")
             u16      resource id
             u16      language id (primary | sub << 10; 0x0409 = English US)
             u32      size of the resource in bytes
             size     the resource's bytes

Resource layouts:
  XOPI  five u16 words.
  XOPF  per function: name, NUL, u16 category, u16 result type, one u16 per
        parameter type in declaration order, u16 0; after the last function
        one more u16 0. No padding: a word may start at an odd offset.
  STR#  each message NUL-terminated, then two zero bytes.
"""

import argparse
import json
import os
import re
import struct
import sys

CONTAINER_MAGIC = b"XRSC"
CONTAINER_VERSION = 1


class DeclarationError(Exception):
    pass


def u16(value):
    if not 0 <= value <= 0xFFFF:
        raise DeclarationError(f"{value} does not fit in 16 bits")
    return struct.pack("<H", value)


def expand_params(groups, type_codes):
    types = []
    for group in groups:
        name, _, count = group.partition("*")
        if name not in type_codes:
            raise DeclarationError(f"unknown parameter type {name!r}")
        n = int(count) if count else 1
        if n < 1:
            raise DeclarationError(f"parameter group {group!r} has no parameters")
        types.extend([type_codes[name]] * n)
    return types


def function_bytes(fn, decl):
    codes = decl["type_codes"]
    name = fn["name"].encode("ascii")
    if not name or b"\0" in name:
        raise DeclarationError(f"bad function name {fn['name']!r}")
    if fn["result"] not in codes:
        raise DeclarationError(f"unknown result type {fn['result']!r}")
    out = name + b"\0" + u16(decl["category"]) + u16(codes[fn["result"]])
    for code in expand_params(fn["params"], codes):
        out += u16(code)
    return out + u16(0)


def plugin_resources(plugin, decl):
    """The (type, bytes) pairs of one plug-in, in container order."""
    functions = [decl["plugins"][plugin]] + decl["common_functions"]
    xopi = b"".join(u16(w) for w in decl["xopi"])
    xopf = b"".join(function_bytes(fn, decl) for fn in functions) + u16(0)
    strs = b"".join(m.encode("ascii") + b"\0" for m in decl["messages"]) + b"\0\0"
    return [("XOPI", xopi), ("XOPF", xopf), ("STR#", strs)]


def language_id(decl):
    primary, sub = decl["language"]
    return primary | (sub << 10)


def container(resources, decl):
    out = CONTAINER_MAGIC + u16(CONTAINER_VERSION) + u16(len(resources))
    for rtype, data in resources:
        out += rtype.encode("ascii") + u16(decl["id"]) + u16(language_id(decl))
        out += struct.pack("<I", len(data)) + data
    return out


def rc_string(data):
    """Raw bytes as rc string literals, 16 bytes a line. rc appends no NUL to a
    string and puts the items of a raw-data block back to back."""
    lines = []
    for start in range(0, len(data), 16):
        text = ""
        for b in data[start:start + 16]:
            c = chr(b)
            if 0x20 <= b < 0x7F and c not in '"\\':
                text += c
            else:
                text += "\\%03o" % b
        lines.append('    "%s"' % text)
    return ",\n".join(lines)


def rc_script(plugin, resources, decl):
    primary, sub = decl["language"]
    parts = [f"// Resources of the {plugin} plug-in. Generated from resources/xop_resources.json"
             f" by tools/generate/gen_xop_resources.py; do not edit.",
             f"LANGUAGE 0x{primary:02x}, 0x{sub:02x}", ""]
    for rtype, data in resources:
        parts += [f'{decl["id"]} "{rtype}"', "BEGIN", rc_string(data), "END", ""]
    return "\n".join(parts)


def section_source(plugin, blob):
    lines = [f"// The resources of the {plugin} plug-in in its ELF section .xop_resources.",
             "// Generated from resources/xop_resources.json by tools/generate/gen_xop_resources.py;",
             "// do not edit. The host reads the section from the plug-in file.",
             "__asm__(",
             '    ".pushsection .xop_resources,\\"a\\",@progbits\\n"']
    for start in range(0, len(blob), 16):
        chunk = ",".join("0x%02x" % b for b in blob[start:start + 16])
        lines.append(f'    ".byte {chunk}\\n"')
    lines += ['    ".popsection\\n");', ""]
    return "\n".join(lines)


def plugins_header(decl):
    lines = ["// The plug-ins and their own functions, in declaration order.",
             "// Generated from resources/xop_resources.json by tools/generate/gen_xop_resources.py;",
             "// do not edit.",
             "#pragma once",
             "",
             "// X(plug-in, function) for each plug-in.",
             "#define STACKCORR_XOP_PLUGINS(X) \\"]
    for plugin, fn in decl["plugins"].items():
        for name in (plugin, fn["name"]):
            if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
                raise DeclarationError(f"{name!r} is not a C++ identifier")
        lines.append(f"    X({plugin}, {fn['name']}) \\")
    lines += ["", ""]
    return "\n".join(lines)


def write(path, content):
    with open(path, "wb" if isinstance(content, bytes) else "w") as f:
        f.write(content)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("declarations", help="resources/xop_resources.json")
    ap.add_argument("out_dir")
    ap.add_argument("--list", action="store_true", help="print the plug-in names and stop")
    args = ap.parse_args(argv)
    with open(args.declarations) as f:
        decl = json.load(f)
    if args.list:
        print(";".join(decl["plugins"]))
        return 0
    os.makedirs(args.out_dir, exist_ok=True)
    for plugin in decl["plugins"]:
        resources = plugin_resources(plugin, decl)
        blob = container(resources, decl)
        base = os.path.join(args.out_dir, plugin)
        write(base + ".xopres", blob)
        write(base + ".rc", rc_script(plugin, resources, decl))
        write(base + "_resources.cpp", section_source(plugin, blob))
    write(os.path.join(args.out_dir, "xop_plugins.h"), plugins_header(decl))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (DeclarationError, KeyError, ValueError) as e:
        print(f"gen_xop_resources: {e}", file=sys.stderr)
        sys.exit(1)
