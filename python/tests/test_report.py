"""The batch's report.html in a headless browser (Debian's chromium,
chromium-driver and python3-selenium, which tools/install/install_deps.sh
installs): it loads with no console error, every image and link resolves
within the folder, and the table sorts by a click on a heading."""
import os
import shutil
from urllib.parse import unquote, urlparse

import pytest

import stackcorr
from stackcorr import fcs

distributed = pytest.importorskip("distributed")

CHROMIUM, DRIVER = shutil.which("chromium"), shutil.which("chromedriver")


def browser(profile):
    if CHROMIUM is None or DRIVER is None:
        pytest.skip("chromium and chromium-driver are not installed (tools/install/install_deps.sh installs them)")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("python3-selenium is not installed (tools/install/install_deps.sh installs it)")
    options = Options()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--user-data-dir={profile}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(DRIVER), options=options)


@pytest.fixture(scope="module")
def client():
    """Workers in this process: the stacks are small."""
    cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0")
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.fixture(scope="module")
def batch_folder(tmp_path_factory, client):
    """Three simulated stacks of different D and one cut short, mapped and
    fitted in a batch that also writes .tif and .csv."""
    stacks = tmp_path_factory.mktemp("stacks")
    for seed, (name, D) in enumerate((("slow", 1.0), ("mid", 4.0), ("fast", 12.0))):
        fcs.simulate(stacks / f"{name}.tif", 16, 16, 1500, D, 0.08, 0.1, 1e-3, 20, 50.0, 100, seed)
    (stacks / "cut cell.tif").write_bytes((stacks / "mid.tif").read_bytes()[:30000])
    out = tmp_path_factory.mktemp("out")
    rows = stackcorr.batch(stackcorr.batches.stack_paths(stacks), out, {"box": 2, "sd": "blocking"},
                           {"pixel_size": 0.1, "psf_sigma": 0.08, "frame_time": 1e-3}, client=client,
                           progress=False, formats=("tif", "csv"))
    assert [row["status"] for row in rows] == ["failed", "done", "done", "done"]
    return out


def column(driver, heading):
    """The cells of a column, in the table's order: data-sort where a cell
    has it, else its text."""
    return driver.execute_script("""
        var th = Array.from(document.querySelectorAll("th")).find(t => t.textContent.startsWith(arguments[0]));
        var k = th.cellIndex;
        return Array.from(document.querySelector("tbody").rows).map(function (r) {
            var c = r.cells[k];
            return c.hasAttribute("data-sort") ? parseFloat(c.getAttribute("data-sort")) : c.textContent; });
        """, heading)


def click(driver, heading):
    from selenium.webdriver.common.by import By
    [th] = [th for th in driver.find_elements(By.TAG_NAME, "th") if th.text.startswith(heading)]
    th.click()


def test_report_in_a_headless_browser(batch_folder, tmp_path):
    page = batch_folder / "report.html"
    text = page.read_text(encoding="utf-8")
    assert "http://" not in text and "https://" not in text.replace('xmlns="http://www.w3.org/2000/svg"', "")
    driver = browser(tmp_path / "profile")
    try:
        driver.get(page.as_uri())
        assert driver.title == "stackcorr batch report"
        images = driver.execute_script(
            "return Array.from(document.images).map(i => [i.complete, i.naturalWidth, i.src.slice(0, 15)])")
        assert len(images) == 3 * 3  # mean, D map, histogram of each done stack
        assert all(done and width > 0 and src.startswith("data:image/") for done, width, src in images), images
        links = driver.execute_script("return Array.from(document.links).map(a => a.href)")
        assert len(links) == 1 + 3 * 5  # summary.csv; .npz, .png, .tif, .csv, .boxes.csv a done stack
        for link in links:
            url = urlparse(link)
            path = unquote(url.path)
            assert url.scheme == "file" and os.path.isfile(path) and os.path.dirname(path) == str(batch_folder), link

        assert column(driver, "stack") == ["cut cell", "fast", "mid", "slow"]
        pairs = dict(zip(column(driver, "stack"), column(driver, "D median")))
        click(driver, "D median")
        medians = column(driver, "D median")
        assert medians[:3] == sorted(medians[:3]) and medians[3] == ""  # no value: last
        assert dict(zip(column(driver, "stack"), medians)) == pairs  # whole rows move
        click(driver, "D median")
        medians = column(driver, "D median")
        assert medians[:3] == sorted(medians[:3], reverse=True) and medians[3] == ""
        click(driver, "stack")
        assert column(driver, "stack") == ["cut cell", "fast", "mid", "slow"]

        errors = [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "ERROR")]
        assert errors == []
    finally:
        driver.quit()


def test_resume_keeps_the_exports_and_rewrites_the_report(batch_folder, client):
    """A second run with resume takes the complete stacks, exports and all
    (the TIFF maps it wrote are results, not stacks), and writes the report
    again."""
    stacks = sorted(batch_folder.parent.glob("stacks*"))[0]
    before = {p.name: p.stat().st_mtime_ns for p in batch_folder.iterdir() if p.suffix != ".html"}
    rows = stackcorr.batch(stackcorr.batches.stack_paths(stacks), batch_folder, {"box": 2, "sd": "blocking"},
                           {"pixel_size": 0.1, "psf_sigma": 0.08, "frame_time": 1e-3}, client=client,
                           progress=False, resume=True, formats=("tif", "csv"))
    assert [row["status"] for row in rows] == ["failed", "resumed", "resumed", "resumed"]
    after = {p.name: p.stat().st_mtime_ns for p in batch_folder.iterdir() if p.suffix != ".html"}
    assert {k: v for k, v in after.items() if k != "summary.csv"} == {k: v for k, v in before.items()
                                                                    if k != "summary.csv"}
    assert (batch_folder / "report.html").read_text(encoding="utf-8").count('<img src="data:') == 9
