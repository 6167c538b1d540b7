#!/usr/bin/python3
"""The Windows build's checks, run by `make test-windows`.

1. PE check, with readers none of us wrote (Debian's python3-pefile and
   mingw-w64's objdump): every <plug-in>.xop is a PE32 DLL for i386 whose
   only export is `main`, which imports nothing but system DLLs, and whose
   XOPI, XOPF and STR# resources (id 1100, language 0x0409, nothing else)
   hold exactly the bytes the Linux plug-in carries in its ELF section
   .xop_resources (extracted with binutils' objcopy) and that the resource
   generator wrote.
2. Calls: every call of the calls file runs with the Linux xophost on the
   Linux plug-in and with xophost.exe under Wine on the .xop, each in a
   folder of its own holding the same inputs, with the same arguments. The
   exit status, the standard output (the plug-in's transcript), the host's
   --json report (result code, result, handle ledger, faults) and every file
   the call wrote must be byte-identical; text files (named *.txt) must be
   the Linux bytes with every "\\n" written as "\\r\\n", as Windows' text mode
   writes them.

A plug-in declared in resources/xop_resources.json that neither build has
made yet is skipped with a note (a failure with --require-all); one that
only one build made is a failure, and so is a plug-in without a call of
each of its functions.

usage: windows_check.py --source DIR --linux BUILD --windows BUILD [--calls FILE] [--jobs N] [--require-all]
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

from xop_calls import call_inputs, declared_functions, json_report, read_calls, snapshot, uncalled
from xop_container import parse_container

RESOURCE_ID = 1100
LANGUAGE_EN_US = 0x0409
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
OBJDUMP = "i686-w64-mingw32-objdump"
OBJCOPY = "objcopy"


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


def objdump_exports(path):
    text = subprocess.run([OBJDUMP, "-p", path], check=True, capture_output=True, text=True).stdout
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


def pe_check(plugin, xop, so, xopres_files, failures):
    pe = pefile.PE(xop)
    what = os.path.basename(xop)
    ok = True

    def fail(text):
        nonlocal ok
        ok = False
        failures.add(f"{what}: {text}")

    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
        fail(f"machine 0x{pe.FILE_HEADER.Machine:04x}, not i386")
    if pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE:
        fail("not PE32")
    if not pe.is_dll():
        fail("not a DLL")
    exports = []
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        exports = [(s.name.decode("ascii") if s.name else f"#{s.ordinal}") for s in pe.DIRECTORY_ENTRY_EXPORT.symbols]
    if exports != ["main"]:
        fail(f"exports {exports} (pefile), not only main")
    if objdump_exports(xop) != ["main"]:
        fail(f"exports {objdump_exports(xop)} (objdump), not only main")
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
        print(f"ok   PE check {what}: PE32 i386 DLL, exports main only, {sizes}", flush=True)


# --- calls ------------------------------------------------------------------

def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_call(call, index, env):
    number, plugin, options, function, args = call
    label = shlex.join([plugin] + options + [function] + args)
    base = os.path.join(env["out"], f"{index:03d}-{plugin}-{function}")
    shutil.rmtree(base, ignore_errors=True)
    runs = {}
    for side in ("linux", "windows"):
        folder = os.path.join(base, side)
        os.makedirs(folder)
        for name, data in env["inputs"].items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        if side == "linux":
            cmd = [env["linux_xophost"], "--json"] + options + [env["so"][plugin], function] + args
            run_env = None
        else:
            cmd = ["wine", env["windows_xophost"], "--json"] + options + [windows_path(env["xop"][plugin]),
                                                                        function] + args
            run_env = env["wine_env"]
        p = subprocess.run(cmd, cwd=folder, env=run_env, capture_output=True, timeout=300)
        stderr = p.stderr.decode("utf-8", "replace")
        with open(os.path.join(base, side + ".stderr"), "w") as f:
            f.write(stderr)
        with open(os.path.join(base, side + ".stdout"), "wb") as f:
            f.write(p.stdout)
        runs[side] = {"status": p.returncode, "stdout": p.stdout, "json": json_report(stderr),
                      "files": snapshot(folder)}

    problems = []
    lin, win = runs["linux"], runs["windows"]
    if lin["json"] is None:
        problems.append("the Linux call made no --json report (see " + base + "/linux.stderr)")
    if lin["status"] != win["status"]:
        problems.append(f"exit status {lin['status']} on Linux, {win['status']} on Windows")
    if lin["stdout"] != win["stdout"]:
        problems.append("the transcripts differ: " + repr(lin["stdout"][:200]) + " vs " + repr(win["stdout"][:200]))
    if lin["json"] != win["json"]:
        problems.append(f"the reports differ:\n       linux   {lin['json']}\n       windows {win['json']}")
    outputs = []
    for name in sorted(set(lin["files"]) | set(win["files"])):
        if name in env["inputs"]:
            for side in ("linux", "windows"):
                if runs[side]["files"].get(name) != env["inputs"][name]:
                    problems.append(f"the {side} call changed its input {name}")
            continue
        outputs.append(name)
        a, b = lin["files"].get(name), win["files"].get(name)
        if a is None or b is None:
            problems.append(f"{name} written only on {'Windows' if a is None else 'Linux'}")
        elif name.endswith(".txt"):
            if b"\r" in a or a.replace(b"\n", b"\r\n") != b:
                problems.append(f"text file {name}: the Windows lines are not the Linux lines ending \\r\\n")
        elif a != b:
            problems.append(f"{name} differs ({len(a)} bytes on Linux, {len(b)} on Windows)")
    report = json.loads(lin["json"]) if lin["json"] else {}
    summary = f"code {report.get('code')}, {len(outputs)} file(s){': ' + ', '.join(outputs) if outputs else ''}"
    return label, number, problems, summary


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", default=".")
    ap.add_argument("--linux", default="build")
    ap.add_argument("--windows", default="build-windows")
    ap.add_argument("--calls", default=None)
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 2))
    ap.add_argument("--require-all", action="store_true",
                    help="a declared plug-in that is not built is a failure, not a note")
    a = ap.parse_args(argv)
    calls_file = a.calls or os.path.join(a.source, "tools", "windows_calls.txt")
    failures = Failures()

    with open(os.path.join(a.source, "resources", "xop_resources.json")) as f:
        declarations = json.load(f)
    functions = declared_functions(declarations)
    plugins = {}
    for name in functions:
        so = os.path.join(a.linux, "plugins", name + ".so")
        xop = os.path.join(a.windows, "plugins", name + ".xop")
        have_so, have_xop = os.path.isfile(so), os.path.isfile(xop)
        if not have_so and not have_xop and a.require_all:
            failures.add(f"{name}: built neither for Linux ({so}) nor for Windows ({xop})")
        elif not have_so and not have_xop:
            print(f"note {name}: not built yet (neither {so} nor {xop}); its checks are skipped", flush=True)
        elif have_so != have_xop:
            failures.add(f"{name}: built only for {'Linux' if have_so else 'Windows'}")
        else:
            plugins[name] = {"so": so, "xop": xop}

    # 1. The PE check.
    for name, p in plugins.items():
        xopres = [os.path.join(b, "resources", name + ".xopres") for b in (a.linux, a.windows)]
        pe_check(name, p["xop"], p["so"], [x for x in xopres if os.path.isfile(x)], failures)
    windows_xophost = os.path.join(a.windows, "bin", "xophost.exe")
    exe = pefile.PE(windows_xophost)
    check_imports(exe, "xophost.exe", failures)
    if exe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
        failures.add("xophost.exe is not an i386 program")
    exe.close()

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

    out = os.path.join(a.windows, "windows-check")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    inputs = call_inputs(a.source, stacks, out, a.linux)

    wine_env = dict(os.environ)
    wine_env.update({"WINEPREFIX": os.path.abspath(os.path.join(a.windows, "wineprefix")), "WINEDEBUG": "-all",
                     "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEARCH": "win32"})
    wine_env.pop("DISPLAY", None)
    # The first run makes the Wine prefix; the calls then share it.
    subprocess.run(["wine", windows_xophost], env=wine_env, capture_output=True, timeout=300)
    env = {"out": out, "inputs": inputs, "wine_env": wine_env,
           "linux_xophost": os.path.abspath(os.path.join(a.linux, "bin", "xophost")),
           "windows_xophost": os.path.abspath(windows_xophost),
           "so": {n: os.path.abspath(p["so"]) for n, p in plugins.items()},
           "xop": {n: os.path.abspath(p["xop"]) for n, p in plugins.items()}}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        futures = [pool.submit(run_call, c, i, env) for i, c in enumerate(runnable, 1)]
        for fut in futures:
            label, number, problems, summary = fut.result()
            if problems:
                failures.add(f"line {number}: {label}\n     " + "\n     ".join(problems))
            else:
                print(f"ok   {label}  ({summary})", flush=True)

    print(f"windows check: {len(plugins)} plug-in(s), {len(runnable)} call(s), {len(failures.items)} failure(s)")
    return 1 if failures.items else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
