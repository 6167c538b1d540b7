"""stackcorr.batch and `python3 -m stackcorr batch`: a folder of small
simulated stacks, one of them cut short, through Dask worker processes."""
import csv
import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import stackcorr
from stackcorr import fcs

distributed = pytest.importorskip("distributed")

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(stackcorr.__file__)))
ENV = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="5s")
MAP = {"box": 2, "background": 100, "sd": "blocking"}
FIT = {"pixel_size": 0.1, "psf_sigma": 0.08, "frame_time": 1e-3}
GOOD = ("cell1", "cell2", "cell3")


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    """Three 16 x 16 stacks of 1500 frames and cut.tif, the first 30,000
    bytes of one of them (a recording that stopped short)."""
    folder = tmp_path_factory.mktemp("study")
    for seed, name in enumerate(GOOD):
        fcs.simulate(folder / f"{name}.tif", 16, 16, 1500, 4.0, 0.08, 0.1, 1e-3, 20, 50.0, 100, seed)
    (folder / "cut.tif").write_bytes((folder / "cell1.tif").read_bytes()[:30000])
    (folder / "notes.txt").write_text("not a stack")
    return folder


@pytest.fixture(scope="module")
def expected(study):
    """Each good stack's map and fit by direct calls: the fit over the
    covariance of the map's segments, as `map --sd blocking` saves them."""
    out = {}
    for name in GOOD:
        mapped = stackcorr.map_run(study / f"{name}.tif", **MAP)
        segments = fcs.map_segments(study / f"{name}.tif", mapped, box=MAP["box"])
        out[name] = (mapped.result, stackcorr.fit_map(mapped.result, 0.2, 0.16, 1e-3, segments=segments))
    return out


def local_client(workers=2):
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    return cluster, distributed.Client(cluster)


@pytest.fixture(scope="module")
def client():
    cluster, client = local_client()
    yield client
    client.close()
    cluster.close()


def assert_outputs_match(folder, name, expected, fitted=True):
    result, fit = expected[name]
    with np.load(folder / f"{name}.npz") as saved:
        for field in ("tau", "g", "err"):
            assert saved[field].tobytes() == getattr(result, field).tobytes(), field
        # A worker process may round the fit's numpy arithmetic apart in the
        # last bits (its SIMD loops follow the data's alignment); the
        # statuses agree exactly.
        for field in fit._fields if fitted else ():
            np.testing.assert_allclose(saved[field], getattr(fit, field), rtol=1e-9, atol=0, equal_nan=True,
                                       err_msg=field)
        if fitted:
            assert saved["status"].tobytes() == fit.status.tobytes()
        assert fitted == ("D" in saved.files)
    assert (folder / f"{name}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def read_summary(folder):
    with open(folder / "summary.csv", newline="") as stream:
        return list(csv.DictReader(stream))


def cut_refusal(study):
    with pytest.raises(stackcorr.StackError) as refusal:
        stackcorr.read_stack(study / "cut.tif")
    return refusal.value


def test_batch_gives_the_direct_calls_outputs_and_the_refused_stacks_reason(study, expected, client, tmp_path):
    paths = stackcorr.batches.stack_paths(study)
    assert [os.path.basename(p) for p in paths] == ["cell1.tif", "cell2.tif", "cell3.tif", "cut.tif"]
    rows = stackcorr.batch(paths, tmp_path, MAP, FIT, client=client, progress=False)
    assert [row["status"] for row in rows] == ["done", "done", "done", "failed"]
    for row in rows[:3]:
        assert_outputs_match(tmp_path, row["name"], expected)
        fit = expected[row["name"]][1]
        fitted = fit.status == fcs.FITTED
        assert (row["boxes"], row["boxes_fitted"], row["boxes_no_correlation"]) == (
            64, fitted.sum(), (fit.status == fcs.NO_CORRELATION).sum())
        assert row["D_median"] == np.median(fit.D[fitted]) and row["N_q75"] == np.percentile(fit.N[fitted], 75)
        assert (row["stack_frames"], row["height"], row["width"], row["frames"], row["levels"]) == (
            1500, 16, 16, 1500, 7)
    refusal = cut_refusal(study)
    assert (rows[3]["error_code"], rows[3]["error"]) == (refusal.code, refusal.reason)
    assert read_summary(tmp_path) == [{k: str(v) for k, v in row.items()} for row in rows]
    assert sorted(os.listdir(tmp_path)) == sorted(["summary.csv", "report.html", "stackcorr-batch.json"] +
                                                  [f"{n}.{s}" for n in GOOD for s in ("npz", "png")])

    # A map without a fit: the map's outputs only, the fit's columns empty.
    rows = stackcorr.batch(paths[:1], tmp_path / "maps", MAP, client=client, progress=False)
    assert_outputs_match(tmp_path / "maps", "cell1", expected, fitted=False)
    assert rows[0]["status"] == "done" and rows[0]["boxes_fitted"] == rows[0]["D_median"] == ""


def test_a_batch_runs_the_analyses_beside_the_map(study, expected, client, tmp_path):
    """nb, msd and cross (the halves of the frames) on every stack: their
    files beside the map's, the values of the direct calls, their summary
    columns and report links; a resume keeps them; the folder's analyses
    are part of its parameters."""
    paths = [study / "cell1.tif", study / "cell2.tif"]
    analyses = {"nb": {"offset": 100, "gain": 1.0}, "msd": {}, "cross": {"split": "horizontal"}}
    rows = stackcorr.batch(paths, tmp_path, MAP, FIT, client=client, progress=False, formats=["csv"],
                           analyses=analyses)
    assert [row["status"] for row in rows] == ["done", "done"]
    for row in rows:
        name = row["name"]
        assert_outputs_match(tmp_path, name, expected)
        assert {f"{name}.{a}.{s}" for a in ("nb", "msd", "cross") for s in ("npz", "png", "csv")} | {
            f"{name}.msd.boxes.csv", f"{name}.cross.boxes.csv"} <= set(os.listdir(tmp_path))
        nb = stackcorr.number_brightness(study / f"{name}.tif", offset=100)
        found = stackcorr.msd(expected[name][0], 0.2, 0.16, 1e-3)
        both = stackcorr.co_diffusion(stackcorr.cross_correlation(study / f"{name}.tif", split="horizontal",
                                                                  box=2, background=100))
        for suffix, field, direct in (("nb", "epsilon", nb.epsilon), ("msd", "D", found.D),
                                      ("cross", "bound_a", both.bound_a)):
            with np.load(tmp_path / f"{name}.{suffix}.npz") as saved:
                np.testing.assert_allclose(saved[field], direct, rtol=1e-9, equal_nan=True, err_msg=suffix)
        for column, direct in (("epsilon_median", nb.epsilon), ("msd_D_median", found.D),
                               ("bound_b_median", both.bound_b)):
            assert row[column] == pytest.approx(np.median(direct[np.isfinite(direct)]), rel=1e-9), column
        assert f'href="{name}.nb.npz"' in (tmp_path / "report.html").read_text()
    assert list(read_summary(tmp_path)[0])[-6:] == ["epsilon_median", "n_median", "msd_D_median",
                                                    "msd_alpha_median", "bound_a_median", "bound_b_median"]

    again = stackcorr.batch(paths, tmp_path, MAP, FIT, client=client, progress=False, formats=["csv"],
                            analyses=analyses, resume=True)
    assert [row["status"] for row in again] == ["resumed", "resumed"]
    assert [row["bound_a_median"] for row in again] == [row["bound_a_median"] for row in rows]
    with pytest.raises(stackcorr.FileRefusal, match="analyses cross.* there, none here"):
        stackcorr.batch(paths, tmp_path, MAP, FIT, client=client, progress=False, formats=["csv"])


def test_a_batch_runs_the_diffusion_law(study, client, tmp_path):
    """difflaw over bin sizes 1 .. 3 of every stack: its table, line and
    figure beside the map's, the values of the direct call in the summary."""
    paths = [study / "cell1.tif"]
    rows = stackcorr.batch(paths, tmp_path, MAP, FIT, client=client, progress=False,
                           analyses={"difflaw": {"bins": [1, 2, 3]}})
    assert rows[0]["status"] == "done", rows[0]
    law = stackcorr.difflaw(paths[0], (1, 2, 3), **FIT, map_options={"background": 100})
    assert {f"cell1.difflaw.{s}" for s in ("csv", "json", "png")} <= set(os.listdir(tmp_path))
    with open(tmp_path / "cell1.difflaw.json") as stream:
        saved = json.load(stream)
    for key in ("D_eff", "D_eff_err", "tau0", "tau0_err"):
        assert saved[key] == pytest.approx(getattr(law, key), rel=1e-9), key
        assert rows[0][key] == pytest.approx(getattr(law, key), rel=1e-9), key
    table = np.genfromtxt(tmp_path / "cell1.difflaw.csv", delimiter=",", names=True)
    assert table["bin"].tolist() == [1, 2, 3]
    np.testing.assert_allclose(table["tau_D_s"], law.tau_D, rtol=1e-9)


def test_a_killed_worker_loses_only_its_task(study, expected, tmp_path):
    cluster, client = local_client()
    try:
        pids = client.run(os.getpid)
        paths = [study / f"{name}.tif" for name in GOOD]
        rows = []
        runner = threading.Thread(target=lambda: rows.extend(
            stackcorr.batch(paths, tmp_path, MAP, FIT, client=client, progress=False)))
        runner.start()
        killed = None
        deadline = time.monotonic() + 60
        while killed is None and time.monotonic() < deadline:
            running = client.run(lambda dask_worker: [str(ts.key) for ts in dask_worker.state.executing])
            busy = [(address, keys[0]) for address, keys in running.items() if keys]
            if busy:
                killed = busy[0]
                os.kill(pids[killed[0]], signal.SIGKILL)
            time.sleep(0.05)
        runner.join(120)
        assert killed is not None and not runner.is_alive()
        assert [row["status"] for row in rows] == ["done"] * 3
        assert any(row["name"] in killed[1] for row in rows)
        for name in GOOD:
            assert_outputs_match(tmp_path, name, expected)
        assert pids[killed[0]] not in client.run(os.getpid).values()
    finally:
        client.close()
        cluster.close()


def run_command(*args):
    return subprocess.run([sys.executable, "-m", "stackcorr", "batch", *map(str, args)], capture_output=True,
                          text=True, env=ENV, timeout=300)


@pytest.fixture
def scheduler(tmp_path):
    """A Dask scheduler on the loopback address with one worker process."""
    address_file = tmp_path / "scheduler.json"
    started = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                 "--port", "0", "--no-dashboard", "--scheduler-file", str(address_file)],
                                env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        deadline = time.monotonic() + 60
        while not address_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        started.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                         str(address_file), "--nworkers", "1", "--nthreads", "1",
                                         "--no-dashboard"], env=ENV, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        address = __import__("json").loads(address_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        yield address
    finally:
        for process in reversed(started):
            process.terminate()
        for process in started:
            process.wait(30)


def test_the_command_on_a_scheduler_then_resume(study, expected, scheduler, tmp_path):
    out = tmp_path / "out"
    fit = ["--pixel-size", 0.1, "--psf-sigma", 0.08, "--frame-time", 0.001]
    common = [study, "--out", out, "--box", 2, "--background", 100, "--sd", "blocking", *fit]
    done = run_command(*common, "--scheduler", scheduler)
    refusal = cut_refusal(study)
    assert done.returncode == 1, done.stderr
    assert f"stackcorr: {study / 'cut.tif'} ({refusal.code}): {refusal.reason}\n" in done.stderr
    assert "3 done, 1 failed, 0 remaining" in done.stderr and done.stdout == ""
    assert [row["status"] for row in read_summary(out)] == ["done", "done", "done", "failed"]
    for name in GOOD:
        assert_outputs_match(out, name, expected)

    def stats():
        return {p.name: (p.stat().st_ino, p.stat().st_mtime_ns) for p in out.iterdir()
                if p.name not in ("summary.csv", "report.html")}

    before = stats()
    with np.load(out / "cell2.npz") as saved:
        cell2 = {k: saved[k].tobytes() for k in saved.files if k != "seconds"}
    (out / "cell2.npz").unlink()
    done = run_command(*common, "--scheduler", scheduler, "--resume")
    assert done.returncode == 1, done.stderr
    rows = read_summary(out)
    assert [row["status"] for row in rows] == ["resumed", "done", "resumed", "failed"]
    after = stats()
    assert {k: v for k, v in after.items() if not k.startswith("cell2")} == {
        k: v for k, v in before.items() if not k.startswith("cell2")}
    with np.load(out / "cell2.npz") as saved:
        assert {k: saved[k].tobytes() for k in saved.files if k != "seconds"} == cell2

    # A local cluster of the command's own; a result that does not read back
    # whole (a cut copy) is redone.
    (out / "cell3.npz").write_bytes((out / "cell3.npz").read_bytes()[:2000])
    done = run_command(study / "cell*.tif", "--out", out, "--box", 2, "--background", 100, "--sd", "blocking",
                       *fit, "--resume", "--workers", 1)
    assert done.returncode == 0 and "2 done (2 complete before), 0 failed" in done.stderr, done.stderr
    assert [row["status"] for row in read_summary(out)] == ["resumed", "resumed", "done"]
    assert {k: v for k, v in stats().items() if not k.startswith("cell3")} == {
        k: v for k, v in after.items() if not k.startswith("cell3")}
    assert_outputs_match(out, "cell3", expected)

    # Other parameters on the same folder are refused, naming what differs.
    done = run_command(study / "cell1.tif", "--out", out, "--box", 4, "--resume", "--workers", 1)
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert "holds results made with other parameters (background 100 there, auto here; box 2 there, 4 here; " \
           "sd blocking there, none here; fit given there, none here)" in done.stderr


@pytest.mark.parametrize("count, size, available, workers", [
    (3, 1 << 20, 100 << 30, 3),           # the stacks, when the cores and the memory allow
    (40, 1 << 20, 100 << 30, None),       # the cores
    (20, 1 << 30, 16 << 30, 4),           # 80 % of 16 GiB over 200 MiB + 3 x 1 GiB
    (20, 1 << 30, 1 << 20, 1),            # never fewer than one
])
def test_default_workers(tmp_path, count, size, available, workers):
    stack = tmp_path / "stack.tif"
    stack.touch()
    os.truncate(stack, size)
    cores = stackcorr.parameters.thread_count(None)
    expected = cores if workers is None else min(workers, cores)
    assert stackcorr.batches.default_workers([stack] * count, available) == expected


@pytest.mark.parametrize("call, words", [
    (lambda d: stackcorr.batch([d / "a" / "x.tif", d / "b" / "x.tif"], d, MAP), "would both write x.npz"),
    (lambda d: stackcorr.batch([d / "x.tif"], d, {"boxes": 2}), "boxes 2: is not a map parameter"),
    (lambda d: stackcorr.batch([d / "x.tif"], d, MAP, {"pixel_size": 0.1, "psf_sigma": 0.08}),
     "the fit needs --frame-time"),
    (lambda d: stackcorr.batch([d / "x.tif"], d, {"mode": "fast"}), "mode fast: must be one of exact, error"),
    (lambda d: stackcorr.batch([d / "x.tif"], d, MAP, client=object(), workers=2), "local cluster"),
    (lambda d: stackcorr.batches.stack_paths(d / "none*.tif"), "none\\*.tif: matches no file"),
    (lambda d: stackcorr.batch([d / "x.tif"], d, MAP, analyses=["msd"]), "the MSD needs the fit's"),
    (lambda d: stackcorr.batch([d / "x.tif"], d, MAP, analyses=["nb"]), "needs the camera offset"),
    (lambda d: stackcorr.batch([d / "x.tif"], d, MAP, analyses=["fcs"]), "must be among nb, msd, cross"),
    (lambda d: stackcorr.batch([d / "x.tif"], d, MAP, analyses=["difflaw"]), "the diffusion law needs the fit's"),
    (lambda d: stackcorr.batch([d / "x.tif"], d, MAP, FIT, analyses={"difflaw": {"bins": [1, 2]}}), "bins"),
    (lambda d: stackcorr.batch([d / "x.tif"], d, MAP, analyses={"cross": {"lag": 3}}), "not an option of the cross"),
    (lambda d: stackcorr.batch([d / "x.tif", d / "x.nb.tif"], d, MAP, analyses={"nb": {"offset": 100}}),
     "would both write x.nb.npz"),
])
def test_batch_refusals_before_any_task(tmp_path, call, words):
    with pytest.raises(ValueError, match=words):
        call(tmp_path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args, status, words", [
    (["NOSTACKS/*.tif", "--out", "OUT"], 1, "*.tif: matches no file"),
    (["STUDY", "--out", "OUT", "--pixel-size", 0.1], 2, "needs all of --pixel-size, --psf-sigma and --frame-time"),
    (["STUDY", "--out", "OUT", "--scheduler", "tcp://127.0.0.1:9", "--workers", 2], 2, "--workers"),
    (["STUDY", "--out", "OUT", "--offset", 100], 2, "--offset applies to --analyses nb"),
    (["STUDY", "--out", "OUT", "--scheduler", "tcp://127.0.0.1:9"], 1, "--scheduler tcp://127.0.0.1:9: cannot be "
                                                                        "reached"),
])
def test_command_usage_and_refusals(study, tmp_path, args, status, words):
    done = run_command(*[{"STUDY": study, "OUT": tmp_path / "out", "NOSTACKS/*.tif": tmp_path / "*.tif"}.get(a, a)
                         for a in args])
    assert done.returncode == status and words in done.stderr, done.stderr
    assert not (tmp_path / "out").exists()


def test_an_interrupted_batch_marks_each_stack_as_it_stands_and_resumes(study, expected, tmp_path):
    """SIGINT once the first stack is done: status 130 and one line, no
    traceback; the summary says done for every stack whose outputs are
    complete and not run for the others; --resume does the rest."""
    folder = tmp_path / "many"
    folder.mkdir()
    for k in range(6):
        os.link(study / f"{GOOD[k % 3]}.tif", folder / f"s{k}.tif")
    out = tmp_path / "out"
    args = [folder, "--out", out, "--box", 2, "--background", 100, "--sd", "blocking", "--workers", 1]
    child = subprocess.Popen([sys.executable, "-m", "stackcorr", "batch", *map(str, args)], env=ENV,
                             stderr=subprocess.PIPE, text=True)
    for _ in range(100):
        if child.stderr.readline().startswith("batch: 1 done"):
            break
    child.send_signal(signal.SIGINT)
    rest = child.stderr.read()
    assert child.wait(120) == 130 and "Traceback" not in rest, rest
    assert rest.strip().splitlines()[-1] == "stackcorr: interrupted; this step's outputs were not written " \
                                            "(the batch goes on with --resume)"
    rows = read_summary(out)
    statuses = [row["status"] for row in rows]
    assert "done" in statuses and "not run" in statuses and set(statuses) <= {"done", "not run"}
    assert not [name for name in os.listdir(out) if ".part." in name]
    for row in rows:
        complete = (out / f"{row['name']}.npz").exists() and (out / f"{row['name']}.png").exists()
        assert complete == (row["status"] == "done")
        if complete:
            assert_outputs_match(out, row["name"], {row["name"]: expected[GOOD[int(row["name"][1]) % 3]]},
                                 fitted=False)
    done = run_command(*args, "--resume")
    assert done.returncode == 0, done.stderr
    assert [row["status"] for row in read_summary(out)] == ["resumed" if s == "done" else "done" for s in statuses]
