#!/usr/bin/python3
"""The Windows builds' checks, run by `make test-windows`: the 32-bit build
(--windows: <plug-in>.xop and xophost.exe) and the 64-bit one (--windows64:
<plug-in>64.xop and xophost64.exe), each against the Linux build.

1. PE check, with readers none of us wrote (Debian's python3-pefile and
   mingw-w64's objdump): every 32-bit plug-in is a PE32 DLL for i386 and
   every 64-bit one a PE32+ DLL for x86-64, whose only export is `main`,
   which imports nothing but system DLLs, and whose XOPI, XOPF and STR#
   resources (id 1100, language 0x0409, nothing else) hold exactly the bytes
   the Linux plug-in carries in its ELF section .xop_resources (extracted
   with binutils' objcopy) and that the resource generator wrote. Each
   xophost is a program of its build's machine, importing system DLLs only;
   the 32-bit one is large-address-aware.
2. Calls: every call of the calls file runs with the Linux xophost on the
   Linux plug-in and with each Windows xophost under Wine on its plug-in
   (the 32-bit build in the win32 prefix build-windows/wineprefix, the
   64-bit one in the win64 prefix build-windows64/wineprefix), each in a
   folder of its own holding the same inputs, with the same arguments. The
   exit status, the standard output (the plug-in's transcript), the host's
   --json report (result code, result, handle ledger, faults) and every file
   the call wrote must be byte-identical; text files (named *.txt) must be
   the Linux bytes with every "\\n" written as "\\r\\n", as Windows' text mode
   writes them.

A plug-in declared in resources/xop_resources.json that no build has made
yet is skipped with a note (a failure with --require-all); one that only
some of the builds made is a failure, and so is a plug-in without a call of
each of its functions.

usage: windows_check.py --source DIR --linux BUILD [--windows BUILD] [--windows64 BUILD] [--calls FILE] [--jobs N] [--require-all]
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

import pefile

from xop_calls import call_inputs, compare_with_linux, declared_functions, json_report, read_calls, snapshot, uncalled
from xop_container import parse_container

RESOURCE_ID = 1100
LANGUAGE_EN_US = 0x0409
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
OBJCOPY = "objcopy"


class Target:
    """One Windows build: where it is and what its files must be."""

    def __init__(self, name, build, bits):
        self.name = name  # "windows32" or "windows64", also the calls' folder names
        self.build = build
        self.bits = bits
        if bits == 32:
            self.suffix, self.xophost_name = ".xop", "xophost.exe"
            self.machine, self.machine_name = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], "i386"
            self.magic, self.magic_name = pefile.OPTIONAL_HEADER_MAGIC_PE, "PE32"
            self.objdump, self.winearch = "i686-w64-mingw32-objdump", "win32"
            self.wine = "wine"
        else:
            self.suffix, self.xophost_name = "64.xop", "xophost64.exe"
            self.machine, self.machine_name = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], "x86-64"
            self.magic, self.magic_name = pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS, "PE32+"
            self.objdump, self.winearch = "x86_64-w64-mingw32-objdump", "win64"
            # Wine's 64-bit loader itself: `wine` would start the 64-bit
            # program as a process of its own, which it does not wait for.
            self.wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
        self.label = f"{bits}-bit Windows"
        self.xophost = os.path.abspath(os.path.join(build, "bin", self.xophost_name))
        self.wine_env = wine_environment(os.path.join(build, "wineprefix"), self.winearch)

    def plugin(self, name):
        return os.path.join(self.build, "plugins", name + self.suffix)

    def command(self, options, plugin, function, args):
        return [self.wine, self.xophost, "--json"] + options + [windows_path(plugin), function] + args


def wine_environment(prefix, winearch):
    env = dict(os.environ)
    env.update({"WINEPREFIX": os.path.abspath(prefix), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
                "WINEARCH": winearch})
    env.pop("DISPLAY", None)
    return env


def windows_targets(windows, windows64):
    targets = []
    if windows:
        targets.append(Target("windows32", windows, 32))
    if windows64:
        targets.append(Target("windows64", windows64, 64))
    return targets


def make_prefixes(targets):
    """The first run makes a target's Wine prefix; its calls then share it."""
    for t in targets:
        subprocess.run([t.wine, t.xophost], env=t.wine_env, capture_output=True, timeout=300)


class Failures:
    def __init__(self):
        self.items = []

    def add(self, text):
        self.items.append(text)
        print("FAIL " + text, flush=True)


# --- resources --------------------------------------------------------------

def elf_resources(so_path):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "section.bin")
        subprocess.run([OBJCOPY, "-O", "binary", "--only-section=.xop_resources", so_path, out], check=True)
        with open(out, "rb") as f:
            return parse_container(f.read(), so_path)


def pe_resources(pe):
    out = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return out
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        rtype = str(type_entry.name) if type_entry.name is not None else f"#{type_entry.id}"
        for name_entry in type_entry.directory.entries:
            rid = str(name_entry.name) if name_entry.name is not None else name_entry.id
            for lang_entry in name_entry.directory.entries:
                data = lang_entry.data.struct
                out[(rtype, rid, lang_entry.id)] = pe.get_data(data.OffsetToData, data.Size)
    return out


def objdump_exports(objdump, path):
    text = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    names, inside = [], False
    for line in text.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            inside = True
            continue
        if inside:
            s = line.strip()
            if not s.startswith("["):
                break
            names.append(s.split("]", 1)[1].strip())
    return names


def check_imports(pe, what, failures):
    dlls = sorted(e.dll.decode("ascii").lower() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
    extra = [d for d in dlls if d not in SYSTEM_DLLS]
    if extra:
        failures.add(f"{what}: imports DLLs beyond the system's: {', '.join(extra)}")


def check_machine(pe, target, what, failures):
    ok = True
    if pe.FILE_HEADER.Machine != target.machine:
        failures.add(f"{what}: machine 0x{pe.FILE_HEADER.Machine:04x}, not {target.machine_name}")
        ok = False
    if pe.OPTIONAL_HEADER.Magic != target.magic:
        failures.add(f"{what}: optional header magic 0x{pe.OPTIONAL_HEADER.Magic:x}, not {target.magic_name}")
        ok = False
    return ok


def pe_check(target, xop, so, xopres_files, failures):
    pe = pefile.PE(xop)
    what = os.path.basename(xop)
    ok = check_machine(pe, target, what, failures)

    def fail(text):
        nonlocal ok
        ok = False
        failures.add(f"{what}: {text}")

    if not pe.is_dll():
        fail("not a DLL")
    exports = []
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        exports = [(s.name.decode("ascii") if s.name else f"#{s.ordinal}") for s in pe.DIRECTORY_ENTRY_EXPORT.symbols]
    if exports != ["main"]:
        fail(f"exports {exports} (pefile), not only main")
    if objdump_exports(target.objdump, xop) != ["main"]:
        fail(f"exports {objdump_exports(target.objdump, xop)} (objdump), not only main")
    check_imports(pe, what, failures)

    resources = pe_resources(pe)
    expected = elf_resources(so)
    keys = {("XOPI", RESOURCE_ID, LANGUAGE_EN_US), ("XOPF", RESOURCE_ID, LANGUAGE_EN_US),
            ("STR#", RESOURCE_ID, LANGUAGE_EN_US)}
    if set(expected) != keys:
        fail(f"the Linux plug-in carries the resources {sorted(expected)}")
    if resources != expected:
        fail(f"resources {sorted((k, v.hex()) for k, v in resources.items())} differ from the Linux plug-in's "
             f"{sorted((k, v.hex()) for k, v in expected.items())}")
    for path in xopres_files:
        with open(path, "rb") as f:
            if parse_container(f.read(), path) != expected:
                fail(f"the generator's {path} differs from the Linux plug-in's section")
    pe.close()
    if ok:
        sizes = ", ".join(f"{t} {len(resources[(t, RESOURCE_ID, LANGUAGE_EN_US)])} bytes" for t in ("XOPI", "XOPF", "STR#"))
        print(f"ok   PE check {what}: {target.magic_name} {target.machine_name} DLL, exports main only, {sizes}",
              flush=True)


def xophost_check(target, failures):
    exe = pefile.PE(target.xophost)
    what = target.xophost_name
    ok = check_machine(exe, target, what, failures)
    if exe.is_dll():
        failures.add(f"{what}: a DLL, not a program")
        ok = False
    if not exe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_LARGE_ADDRESS_AWARE"]:
        failures.add(f"{what}: not large-address-aware")
        ok = False
    check_imports(exe, what, failures)
    exe.close()
    if ok:
        print(f"ok   PE check {what}: {target.magic_name} {target.machine_name} program, large-address-aware",
              flush=True)


# --- calls ------------------------------------------------------------------

def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_in(folder, inputs, cmd, run_env):
    os.makedirs(folder)
    for name, data in inputs.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    p = subprocess.run(cmd, cwd=folder, env=run_env, capture_output=True, timeout=300)
    stderr = p.stderr.decode("utf-8", "replace")
    base = os.path.dirname(folder)
    side = os.path.basename(folder)
    with open(os.path.join(base, side + ".stderr"), "w") as f:
        f.write(stderr)
    with open(os.path.join(base, side + ".stdout"), "wb") as f:
        f.write(p.stdout)
    return {"status": p.returncode, "stdout": p.stdout, "json": json_report(stderr), "files": snapshot(folder)}


def run_call(call, index, env, targets):
    number, plugin, options, function, args = call
    label = shlex.join([plugin] + options + [function] + args)
    base = os.path.join(env["out"], f"{index:03d}-{plugin}-{function}")
    shutil.rmtree(base, ignore_errors=True)
    lin = run_in(os.path.join(base, "linux"), env["inputs"],
                 [env["linux_xophost"], "--json"] + options + [env["so"][plugin], function] + args, None)
    results = []
    for t in targets:
        win = run_in(os.path.join(base, t.name), env["inputs"],
                     t.command(options, env["xop"][t.name][plugin], function, args), t.wine_env)
        problems, outputs = compare_with_linux(lin, win, env["inputs"], t.label)
        if lin["json"] is None:
            problems.append("see " + base + "/linux.stderr")
        report = json.loads(lin["json"]) if lin["json"] else {}
        summary = f"code {report.get('code')}, {len(outputs)} file(s){': ' + ', '.join(outputs) if outputs else ''}"
        results.append((t, problems, summary))
    return label, number, results


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", default=".")
    ap.add_argument("--linux", default="build")
    ap.add_argument("--windows", default=None, help="the 32-bit Windows build")
    ap.add_argument("--windows64", default=None, help="the 64-bit Windows build")
    ap.add_argument("--calls", default=None)
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 2))
    ap.add_argument("--require-all", action="store_true",
                    help="a declared plug-in that is not built is a failure, not a note")
    a = ap.parse_args(argv)
    targets = windows_targets(a.windows, a.windows64)
    if not targets:
        ap.error("name a Windows build (--windows, --windows64, or both)")
    calls_file = a.calls or os.path.join(a.source, "tools", "checks", "windows_calls.txt")
    failures = Failures()

    with open(os.path.join(a.source, "resources", "xop_resources.json")) as f:
        declarations = json.load(f)
    functions = declared_functions(declarations)
    plugins = {}
    for name in functions:
        so = os.path.join(a.linux, "plugins", name + ".so")
        files = [so] + [t.plugin(name) for t in targets]
        have = [os.path.isfile(p) for p in files]
        if not any(have) and a.require_all:
            failures.add(f"{name}: built for none of the builds ({', '.join(files)})")
        elif not any(have):
            print(f"note {name}: not built yet (none of {', '.join(files)}); its checks are skipped", flush=True)
        elif not all(have):
            failures.add(f"{name}: missing {', '.join(p for p, h in zip(files, have) if not h)}")
        else:
            plugins[name] = so

    # 1. The PE check.
    for t in targets:
        for name, so in plugins.items():
            xopres = [os.path.join(b, "resources", name + ".xopres") for b in (a.linux, t.build)]
            pe_check(t, t.plugin(name), so, [x for x in xopres if os.path.isfile(x)], failures)
        xophost_check(t, failures)

    # 2. The calls.
    stacks, calls = read_calls(calls_file)
    for name, fn in uncalled({n: functions[n] for n in plugins}, calls):
        failures.add(f"{name}: no call of {fn} in {calls_file}")
    unknown = {c[1] for c in calls} - set(declarations["plugins"])
    for name in sorted(unknown):
        failures.add(f"{calls_file}: {name} is no plug-in")
    runnable = [c for c in calls if c[1] in plugins]
    skipped = len([c for c in calls if c[1] not in plugins and c[1] not in unknown])
    if skipped:
        print(f"note {skipped} call(s) of plug-ins not built yet are skipped", flush=True)

    out = os.path.join(targets[0].build, "windows-check")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    inputs = call_inputs(a.source, stacks, out, a.linux)

    make_prefixes(targets)
    env = {"out": out, "inputs": inputs,
           "linux_xophost": os.path.abspath(os.path.join(a.linux, "bin", "xophost")),
           "so": {n: os.path.abspath(so) for n, so in plugins.items()},
           "xop": {t.name: {n: os.path.abspath(t.plugin(n)) for n in plugins} for t in targets}}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        futures = [pool.submit(run_call, c, i, env, targets) for i, c in enumerate(runnable, 1)]
        for fut in futures:
            label, number, results = fut.result()
            for t, problems, summary in results:
                if problems:
                    failures.add(f"line {number}, {t.label}: {label}\n     " + "\n     ".join(problems))
                else:
                    print(f"ok   {t.bits}-bit {label}  ({summary})", flush=True)

    print(f"windows check: {len(plugins)} plug-in(s), {len(runnable)} call(s), "
          f"{' and '.join(t.label for t in targets)}, {len(failures.items)} failure(s)")
    return 1 if failures.items else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
