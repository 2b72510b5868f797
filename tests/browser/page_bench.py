#!/usr/bin/python3
"""The web console's page: its size on the wire and how long it takes to load
in headless chromium, against the same rig as the browser test. Not a test:
it prints figures (medians over RUNS loads).

    ROVERD_BIN=... ROVERCTL_BIN=... FIXTURES_BIN=tests/fixtures/bin tests/browser/page_bench.py [RUNS]"""

import os
import statistics
import sys
import tempfile
import shutil
import time
import urllib.request
import gzip

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_console_test import CAR, Rig, start_browser, wait_until  # noqa: E402  (sets PATH first, moves into a loopback-only namespace)

from selenium.webdriver.common.by import By  # noqa: E402

FILES = ["/", "/console.js", "/console.css", "/uplot.js", "/uplot.css"]


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    rig = Rig().start()
    profile = tempfile.mkdtemp(prefix="roverd-chromium-")
    browser = start_browser(profile)
    base = "http://127.0.0.1:%d" % rig.web_port
    try:
        plain = gz = 0
        for path in FILES:
            with urllib.request.urlopen(base + path) as r:
                plain += len(r.read())
            req = urllib.request.Request(base + path, headers={"Accept-Encoding": "gzip"})
            with urllib.request.urlopen(req) as r:
                body = r.read()
                gz += len(body)
                if r.headers.get("Content-Encoding") == "gzip":
                    gzip.decompress(body)
        print("page: %d files, %.1f KiB, %.1f KiB as sent gzip-encoded" % (len(FILES), plain / 1024, gz / 1024))

        # Reports come every 300 ms in this rig: wait for a few so the snapshot carries a history.
        wait_until(lambda: False, 2)
        phases = {"first byte": [], "DOM ready": [], "load event": []}
        listed = []
        for _ in range(runs):
            browser.get("about:blank")
            start = time.monotonic()
            browser.get(base + "/")
            wait_until(lambda: browser.find_elements(By.CSS_SELECTOR, '#devices tr[data-id="%s"]' % CAR), 5, 0.005)
            listed.append((time.monotonic() - start) * 1000)
            t = browser.execute_script("const n = performance.getEntriesByType('navigation')[0];"
                                       "return [n.responseStart, n.domContentLoadedEventEnd, n.loadEventEnd];")
            for name, v in zip(phases, t):
                phases[name].append(v)
        for name, v in phases.items():
            print("%s: median %.1f ms (min %.1f, max %.1f) over %d loads" %
                  (name, statistics.median(v), min(v), max(v), runs))
        print("device listed (from the navigation to the row on screen, as the driver sees it): median %.1f ms" %
              statistics.median(listed))
    finally:
        browser.quit()
        rig.stop()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
