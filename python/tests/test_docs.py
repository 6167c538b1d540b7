"""The examples of README.md and docs/*.md, run as a reader would run them.

Each page's blocks run in order in a folder of their own, which holds what
`make demo` leaves for a reader at the top of the source tree: build/bin,
build/plugins and build/python (links to this build) and the sample stack
build/demo/sample.tif. The blocks of a page share that folder and one
namespace, so a later block may use what an earlier one made.

  ```python   run with exec
  ```pycon    run with doctest: every output shown must be the output given
  ```sh       run with bash -e; its output is not checked
  ```console  "$ " lines run with bash (a line ending in "\\" continues) and
              must exit 0 (as bash reports it: a pipeline by its last command);
              the lines shown under a command must be what it
              prints, standard output and standard error together ("..."
              stands for any text, as in doctest)
  ```text     never run: synopses, file contents, output (and ```cmake,
              ```json: excerpts of such files)

A python, pycon, sh or console block preceded by a line
`<!-- not run: REASON -->` is left out. A block of any other language, or
of none, is an error, so that no example goes untested by oversight.

The ">>>" examples of the package's docstrings run too, with doctest, each
module's in a folder of its own.
"""
import doctest
import importlib
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

import stackcorr
from conftest import BUILD

SOURCE = Path(os.environ.get("STACKCORR_SOURCE", Path(__file__).resolve().parents[2])).resolve()
PAGES = [SOURCE / "README.md"] + sorted((SOURCE / "docs").glob("*.md"))
RUN = ("python", "pycon", "sh", "console")
LANGUAGES = RUN + ("text", "cmake", "json")
FENCE = re.compile(r"^(\s*)```(.*)$")
NOT_RUN = re.compile(r"^<!-- not run: (.+\S) -->$")
CHECKER = doctest.OutputChecker()


class Block:
    def __init__(self, page, line, language, text, skip):
        self.page, self.line, self.language, self.text, self.skip = page, line, language, text, skip

    @property
    def where(self):
        return f"{self.page.relative_to(SOURCE)}:{self.line}"


def blocks(page):
    """The fenced blocks of a page, in order, their indentation removed."""
    lines = page.read_text().splitlines()
    found, i = [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, language, opened = opening.group(1), opening.group(2).strip(), i + 1
        previous = next((line.strip() for line in reversed(lines[:i]) if line.strip()), "")
        skip = NOT_RUN.match(previous)
        body, i = [], i + 1
        while i < len(lines) and lines[i].strip() != "```":
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i].lstrip())
            i += 1
        if i == len(lines):
            raise AssertionError(f"{page.relative_to(SOURCE)}:{opened}: a block that is never closed")
        found.append(Block(page, i - len(body) + 1, language, "\n".join(body) + "\n", skip.group(1) if skip else None))
        i += 1
    return found


def test_every_block_names_a_known_language():
    assert (SOURCE / "docs").is_dir()
    for page in PAGES:
        for block in blocks(page):
            assert block.language in LANGUAGES, (
                f"{block.where}: a block of language {block.language!r}; write one of {', '.join(LANGUAGES)}")
            assert block.skip is None or block.language in RUN, f"{block.where}: a 'not run' mark on a block never run"


LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+ (.+)$")


def anchors(page):
    """The anchors of a page's headings, made as GitHub makes them."""
    text = re.sub(r"^\s*```.*?^\s*```", "", page.read_text(), flags=re.S | re.M)
    return {re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
            for m in map(HEADING.match, text.splitlines()) if m}


def test_links_between_pages_lead_somewhere():
    for page in PAGES:
        for target in LINK.findall(page.read_text()):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            assert linked.exists(), f"{page.relative_to(SOURCE)} links to {target}, which does not exist"
            if anchor:
                assert anchor in anchors(linked), f"{page.relative_to(SOURCE)} links to {target}: no such heading"


@pytest.fixture(scope="module")
def sample_stack(tmp_path_factory):
    """build/demo/sample.tif as `make demo` writes it."""
    path = tmp_path_factory.mktemp("sample") / "sample.tif"
    subprocess.run([str(BUILD / "bin" / "make_sample_stack"), str(path), "64", "48", "400", "2026"], check=True,
                   capture_output=True)
    return path


@pytest.fixture
def reader_folder(tmp_path, sample_stack, monkeypatch):
    """A folder laid out as the top of the tree after `make demo`, made the
    current folder, with the environment a reader's shell has."""
    build = tmp_path / "build"
    build.mkdir()
    for name in ("bin", "plugins", "python"):
        (build / name).symlink_to(BUILD / name, target_is_directory=True)
    (build / "demo").mkdir()
    shutil.copy(sample_stack, build / "demo" / "sample.tif")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    return tmp_path


def shell_env():
    """The reader's environment: no PYTHONPATH (the examples set it)."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "STACKCORR_BUILD", "STACKCORR_SOURCE")}
    env["MPLBACKEND"] = "Agg"
    return env


def run_sh(block, folder):
    done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block.text], cwd=folder, env=shell_env(),
                          capture_output=True, text=True)
    assert done.returncode == 0, f"{block.where} ended with {done.returncode}:\n{done.stdout}{done.stderr}"


def console_commands(block):
    """(command, the output shown under it) for each "$ " line of a block."""
    commands = []
    lines = block.text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        assert line.startswith("$ "), f"{block.where}: output before any command: {line!r}"
        command = [line[2:]]
        while command[-1].endswith("\\"):
            i += 1
            command.append(lines[i])
        i += 1
        shown = []
        while i < len(lines) and not lines[i].startswith("$ "):
            shown.append(lines[i])
            i += 1
        commands.append(("\n".join(command), shown))
    return commands


def run_console(block, folder):
    for command, shown in console_commands(block):
        done = subprocess.run(["bash", "-c", command], cwd=folder, env=shell_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert done.returncode == 0, f"{block.where}: `{command}` ended with {done.returncode}:\n{done.stdout}"
        want = "".join(line + "\n" for line in shown)
        if shown and not CHECKER.check_output(want, done.stdout, doctest.ELLIPSIS):
            raise AssertionError(f"{block.where}: `{command}` printed:\n{done.stdout}\nnot:\n{want}")


def run_pycon(block, namespace):
    test = doctest.DocTestParser().get_doctest(block.text, namespace, block.where, str(block.page), block.line - 1)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append, clear_globs=False)
    namespace.update(test.globs)  # a DocTest runs in a copy of the namespace it is given
    assert runner.failures == 0, "".join(report)


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(SOURCE)))
def test_examples_run(page, reader_folder):
    namespace = {"__name__": "__main__"}
    for block in blocks(page):
        if block.language not in RUN or block.skip:
            continue
        if block.language == "python":
            # Padded so that a traceback gives the line of the page.
            exec(compile("\n" * (block.line - 1) + block.text, str(block.page), "exec"), namespace)
        elif block.language == "pycon":
            run_pycon(block, namespace)
        elif block.language == "sh":
            run_sh(block, reader_folder)
        else:
            run_console(block, reader_folder)


# The package's modules whose docstrings hold examples.
DOCTEST_MODULES = sorted(path.stem for path in Path(stackcorr.__file__).parent.glob("*.py")
                         if not path.stem.startswith("_") and ">>>" in path.read_text())


def test_the_documented_modules_have_their_examples():
    """The examples of the public API are found (a module renamed, or its
    examples lost, would otherwise leave nothing to run)."""
    assert {"blocking", "correlators", "errors", "fit", "maps", "model", "simulation", "stacks"} <= set(
        DOCTEST_MODULES)


@pytest.mark.parametrize("name", DOCTEST_MODULES)
def test_docstring_examples_run(name, tmp_path, monkeypatch):
    """Every output a docstring shows must be the output given. The examples
    write their stacks under tempfile.mkdtemp(), here inside tmp_path."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setenv("MPLBACKEND", "Agg")
    module = importlib.import_module(f"stackcorr.{name}")
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    assert result.attempted > 0, f"stackcorr.{name}: no example found"
    assert result.failed == 0, f"{result.failed} of the {result.attempted} examples of stackcorr.{name} failed " \
                               f"(doctest's report is in the captured output)"
