"""The results page of `velm-matrix report --html` in a real browser:
Debian's chromium, headless, renders the page, and the DOM it dumps must hold
the tables, every configuration's name (as text, whatever characters it
holds) and the chart, while the page fetches nothing: chromium's log of the
network shows no request of the page's, and its console no load that the
page's policy refused. Two pages that do load an image show that both checks
see a fetch: one without the policy (the request is in the network log), one
with it (the console reports the refusal, and no request is made).

chromium is found on PATH, or named by VELM_CHROMIUM (a path or a name on
PATH). Without it the test is skipped (exit status 77) with a message that
says so; a VELM_CHROMIUM that names no program fails.

Usage: results_page_browser_test.py [unittest options]
"""

import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from velm_package import HERE, ROOT
import page_dom
from velm.views import page

MATRIX = os.path.join(ROOT, "tools", "velm-matrix")
FIXTURES = os.path.join(HERE, "fixtures", "results")
SKIPPED = 77
FILES = [os.path.join(FIXTURES, name) for name in ("markup-names.json", "host-a.json",
                                                    "host-b.json", "copies-and-clock.json")]
LABELS = ['<i>lab</i> & "bench"', "host a", "host b", "copies and the host's clock"]
# The window the page must fit without scrolling sideways.
WINDOW = (1280, 1000)
# Written into the copy of the page that is measured (the page itself runs
# nothing): the window's width, the document's, and each table's and box's,
# as the browser laid them out.
MEASURE = """<script>
const page = document.documentElement;
const box = e => ({css: e.className, scroll: e.scrollWidth, client: e.clientWidth,
                   right: e.getBoundingClientRect().right,
                   room: e.parentElement.clientWidth});
document.body.setAttribute("data-widths", JSON.stringify({
  window: innerWidth, scroll: page.scrollWidth, client: page.clientWidth,
  tables: Array.from(document.querySelectorAll("table")).map(box),
  charts: Array.from(document.querySelectorAll("svg")).map(box),
  commands: Array.from(document.querySelectorAll("pre.command")).map(box)}));
</script>"""
# An image that no network holds (the host resolver is told to find no host
# at all, so that no test ever reaches the network).
IMAGE = '<img src="http://velm-page-test.invalid/probe.png" alt="">'
BROWSER_SECONDS = 60


def chromium():
    """The browser: VELM_CHROMIUM (an empty one counts as unset), or chromium on PATH."""
    named = os.environ.get("VELM_CHROMIUM")
    if named:
        return named
    return shutil.which("chromium")


def render(browser, page_path, folder):
    """Chromium's DOM of the page in a window of WINDOW, its console messages,
    and the requests in its network log that the page made: (dom, console,
    requests)."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=folder)
    net_log = os.path.join(folder, os.path.basename(page_path) + ".netlog.json")
    command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", f"--user-data-dir={profile}",
               "--host-resolver-rules=MAP * ~NOTFOUND", f"--log-net-log={net_log}",
               "--enable-logging=stderr", "--v=0", "--dump-dom",
               f"--window-size={WINDOW[0]},{WINDOW[1]}"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")      # chromium refuses root otherwise
    command.append("file://" + page_path)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, errors="replace", start_new_session=True)
    try:
        dom, log = process.communicate(timeout=BROWSER_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError(f"chromium did not render {page_path} in {BROWSER_SECONDS} s")
    finally:
        # What chromium left running of its own group.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if process.returncode != 0:
        raise AssertionError(f"chromium exited with status {process.returncode}: {log[-2000:]}")
    console = [line for line in log.splitlines() if ":CONSOLE" in line]
    return dom, console, page_requests(net_log)


def page_requests(net_log):
    """The URLs of the requests in chromium's network log that a page made:
    those of the page's file:// site (the browser's own, for updates and the
    like, belong to no page)."""
    with open(net_log, encoding="utf-8") as file:
        log = json.load(file)
    names = {number: name for name, number in log["constants"]["logEventTypes"].items()}
    urls, of_page = {}, set()
    for event in log["events"]:
        params = event.get("params") or {}
        source = event["source"]["id"]
        if "url" in params:
            urls.setdefault(source, params["url"])
        if names.get(event["type"]) == "URL_REQUEST_START_JOB" and \
                "file://" in str(params.get("network_isolation_key", "")):
            of_page.add(source)
    return sorted(urls.get(source, "?") for source in of_page)


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="velm-page-")
        cls.page = os.path.join(cls.folder, "page.html")
        arguments = [argument for label in LABELS for argument in ("--label", label)]
        made = subprocess.run([sys.executable, MATRIX, "report", "--html", cls.page, *arguments,
                               *FILES], capture_output=True, text=True, check=False, timeout=120)
        if made.returncode != 0:
            raise AssertionError(f"velm-matrix report --html failed: {made.stderr}")
        with open(cls.page, encoding="utf-8") as file:
            cls.source = file.read()
        # Two pages that fetch an image: without the policy, and with it.
        policy = f'<meta http-equiv="Content-Security-Policy" content="{page.POLICY}">'
        assert policy in cls.source
        probes = {"unguarded": cls.source.replace(policy, "").replace("<h1>", IMAGE + "<h1>", 1),
                  "guarded": cls.source.replace("<h1>", IMAGE + "<h1>", 1),
                  "measured": cls.source.replace(policy, "").replace("</body>",
                                                                    MEASURE + "</body>")}
        paths = {"page": cls.page}
        for name, text in probes.items():
            paths[name] = os.path.join(cls.folder, f"{name}.html")
            with open(paths[name], "w", encoding="utf-8") as file:
                file.write(text)
        browser = chromium()
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(paths)) as pool:
            rendered = {name: pool.submit(render, browser, path, cls.folder)
                        for name, path in paths.items()}
            cls.rendered = {name: future.result() for name, future in rendered.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_the_rendered_page_holds_the_tables_the_names_and_the_chart(self):
        dom, _, _ = self.rendered["page"]
        root = page_dom.parse(dom)
        names, failed, hosts = {}, [], []
        for label, path in zip(LABELS, FILES):
            with open(path, encoding="utf-8") as file:
                data = json.load(file)
            names[label] = [c["name"] for c in data["configurations"]]
            failed += [f"{label}: {c['name']}" for c in data["configurations"]
                       if c["status"] == "FAILED"]
            hosts.append(data["provenance"]["host_name"])
        page_dom.check_page(self, root, {"labels": LABELS, "hosts": hosts, "names": names,
                                         "failed": failed, "hosts_charted": 4})
        # The markup in the names stayed text: no element of it in the rendered DOM.
        self.assertEqual([e.tag for e in root.all() if e.tag in ("script", "b", "i", "bad")], [])
        self.assertIn('<script>alert("velm")</script> & co', root.text())
        svg = root.one("div", "chart").one("svg")
        self.assertGreater(len(list(svg.all("circle"))), 5)
        self.assertGreater(len(list(svg.all("rect"))), 10)

    def test_the_page_fits_the_window_without_scrolling_sideways(self):
        dom, _, _ = self.rendered["measured"]
        body = page_dom.parse(dom).one("body")
        widths = json.loads(body.attrs["data-widths"])
        self.assertEqual(widths["window"], WINDOW[0])
        self.assertLessEqual(widths["scroll"], widths["client"], "the page scrolls sideways")
        self.assertGreater(len(widths["tables"]), 20)
        for kind in ("tables", "charts", "commands"):
            for each in widths[kind]:
                with self.subTest(kind=kind, css=each["css"]):
                    self.assertLessEqual(each["right"], widths["client"])
                    if kind != "commands":      # a long command scrolls in its own box
                        self.assertLessEqual(each["scroll"], each["room"])
        # The page has long commands, each in a box that scrolls.
        self.assertTrue(any(each["scroll"] > each["client"] for each in widths["commands"]))

    def test_the_page_fetches_nothing(self):
        self.assertEqual(page_dom.fetching(self.source), [])
        _, console, requests = self.rendered["page"]
        self.assertEqual(requests, [])
        self.assertEqual([line for line in console if "Content Security Policy" in line], [])

    def test_the_checks_see_a_fetch(self):
        _, _, requests = self.rendered["unguarded"]
        self.assertEqual(requests, ["http://velm-page-test.invalid/probe.png"])
        _, console, requests = self.rendered["guarded"]
        self.assertEqual(requests, [])
        refused = [line for line in console if "Content Security Policy" in line]
        self.assertEqual(len(refused), 1, console)
        self.assertIn("velm-page-test.invalid", refused[0])


if __name__ == "__main__":
    found = chromium()
    if os.environ.get("VELM_CHROMIUM") and not shutil.which(found):
        print(f"results_page_browser_test: VELM_CHROMIUM={found} is not a program",
              file=sys.stderr)
        sys.exit(1)
    if not found:
        print("results_page_browser_test: skipped: chromium is not on PATH (nor named by "
              "VELM_CHROMIUM); scripts/install-deps installs Debian's chromium for the host "
              "preset", file=sys.stderr)
        sys.exit(SKIPPED)
    unittest.main()
