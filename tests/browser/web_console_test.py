#!/usr/bin/python3
"""roverctl web in a real browser: headless chromium through chromedriver,
against a real broker, the daemon on the simulated board and `roverctl web`,
all in a network namespace of their own with only loopback in it.
Keys and pointers in; the page, the pin trace and the fake programs' record
checked. Exits 77 (skipped) only when the browser cannot start or no such
namespace can be made."""

import os
import sys

# The fake external programs come first on PATH before anything else runs.
os.environ["PATH"] = os.environ["FIXTURES_BIN"] + ":" + os.environ.get("PATH", "/usr/bin:/bin")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loopback_only  # noqa: E402

# Before anything is started: what the browser tries can then reach nothing but loopback.
try:
    loopback_only.isolate()
except (loopback_only.NotIsolated, OSError) as e:
    print("SKIP: no loopback-only network namespace: %s" % e, flush=True)
    sys.exit(77)

import http.server
import json
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions import interaction
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.actions.pointer_input import PointerInput
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

CAR = "RC0101DEMO0001"
CAR_FORWARD_DUTY = 68  # car 0101, forward 100
REST_DUTY = 75
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, step=0.02):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""  # being replaced


def emulated(argv):
    emu = os.environ.get("ROVERD_EMULATOR", "")
    return [emu] + argv if emu else argv


class Rig:
    """A broker, car 0101's daemon on the sim board, and `roverctl web` over them."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="roverd-web-")
        self.procs = []
        self.files = []
        self.broker_port = free_port()
        self.web_port = free_port()
        self.home = os.path.join(self.dir, "home")
        self.trace = os.path.join(self.home, "trace.jsonl")
        self.fake_log = os.path.join(self.home, "fake.log")

    def spawn(self, argv, name, env=None):
        out = open(os.path.join(self.dir, name + ".out"), "wb")
        self.files.append(out)
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        p.name = name
        self.procs.append(p)
        return p

    def output(self, name):
        with open(os.path.join(self.dir, name + ".out"), errors="replace") as f:
            return f.read()

    def start_broker(self, name, port):
        conf = os.path.join(self.dir, name + ".conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
            if os.geteuid() == 0:
                f.write("user root\n")
        mosquitto = shutil.which("mosquitto", path="/usr/sbin:/sbin:" + os.environ["PATH"])
        p = self.spawn([mosquitto, "-c", conf], name)
        assert wait_until(lambda: self.port_open(port), 5), self.output(name)
        return p

    def start(self):
        self.start_broker("mosquitto", self.broker_port)

        os.makedirs(os.path.join(self.home, "log"))
        for name, text in [("Deviceld.txt", CAR), ("version.conf", "1.0.0\n"), ("thermal", "45000\n")]:
            with open(os.path.join(self.home, name), "w") as f:
                f.write(text)
        settings = os.path.join(self.home, "roverd.toml")
        with open(settings, "w") as f:
            f.write('home = "%s"\n[mqtt]\nhost = "127.0.0.1"\nport = %d\n' % (self.home, self.broker_port))
            f.write('[gpio]\nbackend = "sim"\ntrace = "%s"\n' % self.trace)
            f.write('[paths]\nthermal = "%s/thermal"\nxauthority = "%s/.Xauthority"\n' % (self.home, self.home))
            f.write("[timing]\nidentity_pause_ms = 0\nidentity_poll_ms = 100\nstatus_first_wait_ms = 200\n"
                    "status_period_ms = 300\ncamera_wait_ms = 100\nmqtt_wait_ms = 100\nstale_window_s = 0\n")
        os.chmod(settings, 0o600)
        env = dict(os.environ, FAKE_LOG=self.fake_log)
        self.spawn(emulated([os.environ["ROVERD_BIN"], "--config", settings]), "roverd", env)
        self.web = self.start_web("web", self.web_port)
        return self

    def start_web(self, name, port, extra=(), broker_port=None):
        argv = [os.environ["ROVERCTL_BIN"], "web", "-p", str(broker_port or self.broker_port),
                "--listen", "127.0.0.1:%d" % port, "--trace", "%s=%s" % (CAR, self.trace)] + list(extra)
        p = self.spawn(emulated(argv), name)
        assert wait_until(lambda: "roverctl web: open" in self.output(name), 10), self.output(name)
        return p

    @staticmethod
    def end(p):
        p.send_signal(signal.SIGTERM)
        p.wait(10)

    def report(self, device, broker_port=None, **fields):
        body = dict({"V:": "12.0", "I:": "0.5", "Tem:": "45.0", "version": "1.0.0"}, **fields)
        subprocess.run(["mosquitto_pub", "-p", str(broker_port or self.broker_port), "-t", "dev2app/" + device,
                        "-m", json.dumps({"body": body})], check=True)

    @staticmethod
    def port_open(port):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    def pin_writes(self, op, pin, thread):
        """(t_ns, value) of each `op` on `pin` made by `thread`, from the trace."""
        out = []
        try:
            with open(self.trace) as f:
                for line in f:
                    try:
                        t = json.loads(line)
                    except ValueError:
                        continue  # the line being written
                    if t.get("op") == op and t.get("pin") == pin and t.get("thread") == thread:
                        out.append((t["t_ns"], t["value"]))
        except FileNotFoundError:
            pass
        return out

    def stop(self):
        """Ends everything it started; returns what each `roverctl web` said when it did not end cleanly."""
        faults = []
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.name.startswith("web") and p.returncode != 0:
                faults.append("%s ended with status %s:\n%s" % (p.name, p.returncode, self.output(p.name)))
        for f in self.files:
            f.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return faults


# The browser's own traffic off: updates, time and model fetches, sync, pings,
# prefetching; the updater pointed at a loopback port nothing listens on (it asks
# even with component updates off), and every name but loopback resolving to nothing.
QUIET_FLAGS = ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-pings",
               "--disable-domain-reliability", "--disable-client-side-phishing-detection", "--dns-prefetch-disable",
               "--disable-default-apps", "--disable-extensions", "--disable-breakpad", "--metrics-recording-only",
               "--no-default-browser-check",
               "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,OptimizationGuideModelDownloading,"
               "MediaRouter,Translate,AutofillServerCommunication,CertificateTransparencyComponentUpdater",
               "--component-updater=url-source=http://127.0.0.1:9/",
               "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]
# The default search engine's start page is preloaded for the new tab: a local one has none.
QUIET_PREFS = {"default_search_provider_data": {"template_url_data": {
    "keyword": "local", "short_name": "local", "url": "http://127.0.0.1/?q={searchTerms}"}}}


class CameraPage:
    """A camera page on loopback: records the paths asked for."""

    def __init__(self):
        paths = self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                body = b"<!DOCTYPE html><title>camera</title><p>camera page"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def start_browser(profile, net_log=None):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--window-size=1100,1400",
              "--user-data-dir=" + profile] + QUIET_FLAGS:
        opts.add_argument(a)
    if net_log:
        opts.add_argument("--log-net-log=" + net_log)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
    opts.add_experimental_option("prefs", QUIET_PREFS)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)


def hosts_tried(net_log):
    """Every host the browser's network stack was asked for, from its net log
    (read as text: a log cut short at the browser's end is still read)."""
    with open(net_log, errors="replace") as f:
        text = f.read()
    found = set(re.findall(r'"(?:url|original_url)": ?"[a-z-]+://([^/:"]+)', text))
    found |= set(re.findall(r'"host": ?"(?:[a-z-]+://)?([^/:"]+)', text))
    return found - {"127.0.0.1", "~notfound"}


class WebConsole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig().start()
        cls.profile = tempfile.mkdtemp(prefix="roverd-chromium-")
        cls.net_log = os.path.join(cls.profile, "net-log.json")
        try:
            cls.browser = start_browser(cls.profile, cls.net_log)
        except WebDriverException as e:
            cls.rig.stop()
            shutil.rmtree(cls.profile, ignore_errors=True)
            print("SKIP: the browser cannot start: %s" % str(e).strip().splitlines()[0], flush=True)
            os._exit(77)
        cls.url = "http://127.0.0.1:%d/" % cls.rig.web_port

    @classmethod
    def tearDownClass(cls):
        errors = [e["message"] for e in cls.browser.get_log("browser")
                  if e["level"] == "SEVERE" and e.get("source") == "javascript"]
        cls.browser.quit()  # ends the chromedriver and the chromium it started
        faults = cls.rig.stop()
        if errors:
            faults.append("the page's script failed: %s" % errors[:3])
        tried = hosts_tried(cls.net_log)
        if tried:
            faults.append("the browser tried hosts beyond loopback: %s" % sorted(tried))
        shutil.rmtree(cls.profile, ignore_errors=True)
        # A sanitizer's finding, or a hang at the stop, shows here.
        if faults:
            raise AssertionError("\n".join(faults))

    def open_page(self, url=None, device=CAR):
        self.browser.get(url or self.url)
        row = '#devices tr[data-id="%s"]' % device
        self.assertTrue(wait_until(lambda: self.browser.find_elements(By.CSS_SELECTOR, row), 5),
                        "the device is listed within 5 s")
        self.browser.find_element(By.CSS_SELECTOR, row).click()

    # Read in one script: the board view is redrawn as its trace moves.
    def text(self, css):
        return self.browser.execute_script("const e = document.querySelector(arguments[0]);"
                                           "return e ? e.textContent : '';", css)

    def attr(self, css, name):
        return self.browser.execute_script("const e = document.querySelector(arguments[0]);"
                                           "return e ? e.getAttribute(arguments[1]) : null;", css, name)

    def lamp_on(self, pin):
        return "on" in (self.attr("#lamp-%d" % pin, "class") or "").split()

    def points(self):
        return int(self.attr("#plot-v", "data-points") or 0)

    def test_device_listed_plots_fill_and_survive_a_reload(self):
        start = time.monotonic()
        self.open_page()
        listed = time.monotonic() - start
        self.assertLess(listed, 5)
        self.assertTrue(wait_until(lambda: self.points() >= 3, 10), "the plot has points after three reports")
        for plot in ("#plot-i", "#plot-t"):
            self.assertGreaterEqual(int(self.attr(plot, "data-points")), 3)
        cells = [td.text for td in self.browser.find_elements(By.CSS_SELECTOR, '#devices tr[data-id="%s"] td' % CAR)]
        self.assertEqual(cells[1:6], ["car 0101", "online", "12.00", "0.50", "45.00°C"])
        # Each axis fitted around its steady value: 12 V, 0.5 A, 45 °C.
        for plot, value, widest in (("#plot-v", 12, 2), ("#plot-i", 0.5, 0.5), ("#plot-t", 45, 5)):
            low, high = map(float, self.attr(plot, "data-y-range").split())
            self.assertTrue(low < value < high and high - low <= widest, (plot, low, high))
        # Pointed at, a plot reads out the time and the value with its unit.
        over = self.browser.find_element(By.CSS_SELECTOR, "#plot-v .u-over")
        ActionChains(self.browser).move_to_element(over).perform()
        self.assertTrue(wait_until(lambda: "12.00 V" in self.text("#plot-v .u-legend"), 3), self.text("#plot-v .u-legend"))
        self.assertRegex(self.text("#plot-v .u-legend"), r"time \(UTC\)\d\d:\d\d:\d\d")
        os.makedirs(os.environ["SCREENSHOT_DIR"], exist_ok=True)

        before = self.points()
        self.browser.refresh()
        self.assertTrue(wait_until(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#device:not([hidden])"), 5))
        # The snapshot holds roverctl's hour: the plot is full at once, not rebuilt report by report.
        self.assertGreaterEqual(wait_until(lambda: self.points() or None, 2) or 0, before)

        csv = self.browser.execute_async_script(
            "const done = arguments[0]; fetch('/api/csv?id=%s').then(r => r.text()).then(done);" % CAR)
        lines = csv.strip().splitlines()
        self.assertEqual(lines[0], "time_utc,unix_ms,voltage_v,current_a,temperature_c")
        self.assertGreaterEqual(len(lines) - 1, before)
        self.assertTrue(lines[-1].endswith(",12.000,0.500,45.00"), lines[-1])

    def test_a_page_left_gives_its_stream_back(self):
        # The browser has 6 connections per server; a page left for another,
        # kept frozen in its cache with its stream open, must not hold one.
        for i in range(8):
            self.browser.get("about:blank")
            start = time.monotonic()
            self.open_page()
            self.assertLess(time.monotonic() - start, 5, "load %d" % i)

    def test_held_up_arrow_drives_at_5_hz_and_the_watchdog_stop_shows_on_release(self):
        self.open_page()
        wait_until(lambda: self.attr("#board", "hidden") is None, 5)
        before = len(self.rig.pin_writes("pwmWrite", 21, "mqtt"))
        body = self.browser.find_element(By.TAG_NAME, "body")
        ActionChains(self.browser).key_down(Keys.ARROW_UP, body).perform()
        pressed = time.monotonic()
        self.assertTrue(wait_until(lambda: self.attr("#channel-21", "data-duty") == str(CAR_FORWARD_DUTY), 3),
                        "the board view shows the forward duty")
        self.assertIn("sending forward 100 at 5 Hz", self.text("#motion"))
        time.sleep(max(0, 1.5 - (time.monotonic() - pressed)))
        self.browser.save_screenshot(os.path.join(os.environ["SCREENSHOT_DIR"], "web-console.png"))
        ActionChains(self.browser).key_up(Keys.ARROW_UP, body).perform()
        released = time.monotonic()
        stopped = wait_until(lambda: "stopped by the device's watchdog" in self.text("#motion"), 3)
        stop_after = time.monotonic() - released
        self.assertTrue(stopped, self.text("#motion"))
        self.assertLess(stop_after, 1.0)
        self.assertEqual(self.attr("#channel-21", "data-duty"), str(REST_DUTY))

        drives = self.rig.pin_writes("pwmWrite", 21, "mqtt")[before:]
        self.assertTrue(drives)
        self.assertEqual(drives[-1][1], CAR_FORWARD_DUTY)
        # 5 Hz over the 1.5 s hold, the first command included.
        self.assertGreaterEqual(len(drives), 6)
        self.assertLessEqual(len(drives), 10)
        stops = self.rig.pin_writes("pwmWrite", 21, "watchdog")
        self.assertGreater(stops[-1][0], drives[-1][0])
        time.sleep(0.5)
        self.assertEqual(len(self.rig.pin_writes("pwmWrite", 21, "mqtt")) - before, len(drives),
                         "nothing is sent after the release")

    def test_pin_button_held_by_touch_lights_the_lamp_until_released(self):
        self.open_page()
        # The page records when it showed pin 5's lamp lit: the finger's hold is one action chain.
        self.browser.execute_script("""
            window.lit = [];
            new MutationObserver(() => {
              const l = document.getElementById('lamp-5');
              if (l && l.classList.contains('on')) window.lit.push(performance.now());
            }).observe(document.getElementById('lamps'), {subtree: true, childList: true, attributes: true});""")
        touch = ActionBuilder(self.browser, mouse=PointerInput(interaction.POINTER_TOUCH, "finger"))
        touch.pointer_action.move_to(self.browser.find_element(By.ID, "pin-5")).pointer_down().pause(1.2).pointer_up()
        touch.perform()
        lit = self.browser.execute_script("return window.lit")
        self.assertTrue(lit, "the lamp lights while the button is held")
        # Past the watchdog's 0.5 s: only the repeats kept it on.
        self.assertGreater(lit[-1] - lit[0], 600)
        self.assertIn(1, [v for _, v in self.rig.pin_writes("digitalWrite", 5, "mqtt")])
        self.assertTrue(wait_until(lambda: not self.lamp_on(5), 3),
                        "the watchdog's stop puts the lamp out after the release")

    def test_hostile_report_is_shown_as_text_and_runs_nothing(self):
        self.open_page()
        script = "<script>window.pwned = 1</script>"
        img = '"><img src=x onerror="window.pwned = 2">'
        hostile_id = '<img src=x onerror="window.pwned=3">'
        report = json.dumps({"body": {"ip": img, "ID": "app2dev/x", "V:": img, "I:": "0.1", "Tem:": script,
                                      "version": script + img}})
        # Shown as it is, it would read as another device's ID.
        posing = "RC0101\u202e1000OMED"
        for topic in ("dev2app/" + CAR + "X", "dev2app/" + hostile_id, "dev2app/" + posing):
            subprocess.run(["mosquitto_pub", "-p", str(self.rig.broker_port), "-t", topic, "-m", report], check=True)
        rows = "#devices tbody tr"
        ids = lambda: [r.get_attribute("data-id") for r in self.browser.find_elements(By.CSS_SELECTOR, rows)]
        self.assertTrue(wait_until(lambda: {hostile_id, CAR + "X"} <= set(ids()), 5), ids())
        for row in self.browser.find_elements(By.CSS_SELECTOR, rows):
            if row.get_attribute("data-id") == hostile_id:
                row.click()
        self.assertEqual(self.text("#sel-id"), hostile_id)
        cells = [td.text for td in self.browser.find_elements(By.CSS_SELECTOR, '#devices tr[data-id="%sX"] td' % CAR)]
        self.assertEqual(cells[3], img)
        self.assertEqual(cells[5], script)
        # The whole version is 73 bytes: roverctl cuts it at 64 with a mark.
        self.assertTrue(cells[6].startswith(script) and cells[6].endswith("\u2026"), cells[6])
        self.assertTrue(wait_until(lambda: "RC0101\\u202e1000OMED" in self.text("#devices"), 3))
        self.assertNotIn("\u202e", self.text("#devices"))
        time.sleep(0.3)
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "main img, main script"), [])
        self.assertIsNone(self.browser.execute_script("return window.pwned"))

    def test_reboot_waits_for_its_confirmation(self):
        self.open_page()
        reboots = self.fake_log().count("sudo [reboot]")
        self.browser.find_element(By.ID, "reboot").click()
        self.assertIn("Reboot " + CAR, self.text("#confirm-text"))
        self.browser.find_element(By.ID, "confirm-no").click()
        time.sleep(0.5)
        self.assertEqual(self.fake_log().count("sudo [reboot]"), reboots)
        self.browser.find_element(By.ID, "reboot").click()
        self.browser.find_element(By.ID, "confirm-yes").click()
        self.assertTrue(wait_until(lambda: self.fake_log().count("sudo [reboot]") == reboots + 1, 5), self.fake_log())

    def test_camera_link_and_an_id_change_behind_its_confirmation_that_the_page_follows(self):
        # A console of its own: this one hands the car's board to the new ID, while the
        # daemon here, which does not really reboot, goes on under the old one.
        port = free_port()
        # With the camera page's base from a daemon's settings file: a page on loopback.
        camera = CameraPage()
        self.addCleanup(camera.stop)
        config = os.path.join(self.rig.dir, "camera.toml")
        with open(config, "w") as f:
            f.write('[mqtt]\nport = %d\n[video]\nbase_url = "%s"\n' % (self.rig.broker_port, camera.base))
        self.rig.start_web("web-idchange", port, ["--config", config])
        new_id = "RC0101DEMO0009"
        identity = os.path.join(self.rig.home, "Deviceld.txt")
        self.open_page("http://127.0.0.1:%d/" % port)
        self.assertEqual(self.attr("#camera", "href"), camera.base + "?dev=" + CAR)
        self.assertIsNone(self.attr("#camera", "hidden"))
        # Inside the console too, where roverctl's policy lets that origin in.
        self.assertEqual(self.attr("#camera-frame", "src"), camera.base + "?dev=" + CAR)
        self.assertIsNone(self.attr("#camera-box", "hidden"))
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port) as r:
            csp = r.headers["Content-Security-Policy"]
        self.assertIn("frame-src " + camera.base, csp)
        self.assertTrue(wait_until(lambda: "/?dev=" + CAR in camera.paths, 5), camera.paths)
        self.browser.find_element(By.ID, "new-id").send_keys(new_id)
        self.browser.find_element(By.ID, "change-id").click()
        self.assertIn("Give %s the ID %s? It reboots." % (CAR, new_id), self.text("#confirm-text"))
        self.browser.find_element(By.ID, "confirm-no").click()
        time.sleep(0.5)
        self.assertEqual(read_text(identity).strip(), CAR)
        self.browser.find_element(By.ID, "change-id").click()
        self.browser.find_element(By.ID, "confirm-yes").click()
        self.assertTrue(wait_until(lambda: read_text(identity).strip() == new_id, 5))
        # The page follows once roverctl has answered, which may be after the daemon acted.
        self.assertTrue(wait_until(lambda: self.text("#sel-id") == new_id, 3), self.text("#sel-id"))
        # Its model is read from the new ID, as the device does: the car's controls again.
        self.assertTrue(wait_until(lambda: "forward 100" in self.text("#arrow-up"), 3), self.text("#arrow-up"))
        self.assertTrue(wait_until(lambda: self.attr("#board", "hidden") is None, 3), "the board went with the ID")
        self.assertEqual(self.attr("#camera", "href"), camera.base + "?dev=" + new_id)

    def test_a_stream_dropped_or_refused_comes_back_and_a_changed_token_is_named(self):
        port = free_port()
        base = "http://127.0.0.1:%d/" % port
        tokens = []
        for i in range(2):
            tokens.append(os.path.join(self.rig.dir, "token-%d" % i))
            with open(tokens[-1], "w") as f:
                f.write("the-console-token-number-%d\n" % i)
        web = self.rig.start_web("web-restart", port, ["--token-file", tokens[0]])
        self.open_page(base + "?token=the-console-token-number-0")

        def restart(name, token):
            Rig.end(web_now[0])
            web_now[0] = self.rig.start_web(name, port, ["--token-file", token])

        def listed(device):
            return wait_until(lambda: self.browser.find_elements(By.CSS_SELECTOR, '#devices tr[data-id="%s"]' % device),
                              10)

        web_now = [web]
        # Dropped: roverctl ends and comes back under the same token.
        restart("web-restart-1", tokens[0])
        self.rig.report("RC0101DEMO0011")
        self.assertTrue(listed("RC0101DEMO0011"), "the stream is back: " + self.text("#link"))
        # Refused: under a new token every stream is answered 401, and the page says what to do.
        restart("web-restart-2", tokens[1])
        self.assertTrue(wait_until(lambda: "token changed" in self.text("#link"), 10), self.text("#link"))
        self.assertIn("open the new link printed by roverctl web", self.text("#link"))
        # The old token again: the page recovers without a reload.
        restart("web-restart-3", tokens[0])
        self.rig.report("RC0101DEMO0012")
        self.assertTrue(listed("RC0101DEMO0012"), "the stream is back: " + self.text("#link"))
        self.assertEqual(self.text("#link"), "connected")

    def test_commands_the_server_did_not_send_are_shown_as_not_sent(self):
        broker_port, port = free_port(), free_port()
        broker = self.rig.start_broker("mosquitto-down", broker_port)
        self.rig.start_web("web-down", port, broker_port=broker_port)
        device = "RC0101DEMO0021"
        self.rig.report(device, broker_port)
        self.open_page("http://127.0.0.1:%d/" % port, device)
        Rig.end(broker)
        self.assertTrue(wait_until(lambda: "NOT CONNECTED" in self.text("#link"), 10), self.text("#link"))

        body = self.browser.find_element(By.TAG_NAME, "body")
        ActionChains(self.browser).key_down(Keys.ARROW_UP, body).perform()
        self.assertTrue(wait_until(lambda: self.text("#motion").startswith("not sending"), 3), self.text("#motion"))
        self.assertEqual(self.text("#motion"), "not sending forward 100: the broker is not connected")
        self.assertEqual(self.text("#note"), "not sent: the broker is not connected")
        ActionChains(self.browser).key_up(Keys.ARROW_UP, body).perform()

        self.browser.find_element(By.ID, "reboot").click()
        self.browser.find_element(By.ID, "confirm-yes").click()
        time.sleep(0.5)
        self.assertEqual(self.text("#note"), "not sent: the broker is not connected")

    def drive_writes(self, since, pin=21):
        return [v for t, v in self.rig.pin_writes("pwmWrite", pin, "mqtt") if t > since]

    def last_t(self):
        writes = self.rig.pin_writes("pwmWrite", 21, "mqtt") + self.rig.pin_writes("pwmWrite", 21, "watchdog")
        return max([t for t, _ in writes], default=0)

    def held_for(self, seconds, push, release):
        """The duties pin 21 was given from `push` to `release`, and that nothing followed."""
        self.assertTrue(wait_until(lambda: self.attr("#channel-21", "data-duty") == str(REST_DUTY), 3))
        since = self.last_t()
        push()
        time.sleep(seconds)
        self.motion_held = self.text("#motion")
        release()
        self.assertTrue(wait_until(lambda: "stopped by the device's watchdog" in self.text("#motion"), 3),
                        self.text("#motion"))
        drives = self.drive_writes(since)
        time.sleep(0.4)
        self.assertEqual(self.drive_writes(since), drives, "nothing is sent after the release")
        # 5 Hz over the hold, the first command included.
        self.assertGreaterEqual(len(drives), int(seconds * 5) - 1)
        self.assertLessEqual(len(drives), int(seconds * 5) + 3)
        return drives

    def test_the_stick_at_phone_size_drives_in_proportion_by_touch(self):
        cdp = self.browser.execute_cdp_cmd
        cdp("Emulation.setDeviceMetricsOverride", {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        cdp("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 1})
        try:
            self.open_page()
            self.assertTrue(wait_until(lambda: self.attr("#stick", "hidden") is None, 3))
            width = self.browser.execute_script("return [document.documentElement.scrollWidth, innerWidth]")
            self.assertEqual(width, [390, 390], "no sideways scrolling at 390 px")
            # Both under the thumb without scrolling: in the lower half of the screen.
            for part in ("#stick", "#stop"):
                top, bottom = self.browser.execute_script(
                    "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.top, r.bottom]",
                    part)
                self.assertGreater(top, 844 / 2, part)
                self.assertLessEqual(bottom, 844, part)
            x, y, r = self.browser.execute_script(
                "const r = document.getElementById('stick').getBoundingClientRect();"
                "return [r.left + r.width / 2, r.top + r.height / 2, r.width / 2]")

            def touch(dy):
                return lambda: cdp("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [{"x": x, "y": y - dy}]})

            lift = lambda: cdp("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
            full = self.held_for(1.2, touch(r - 2), lift)
            self.assertEqual(set(full), {full[-1]})
            half = self.held_for(1.2, touch(r / 2), lift)
            # Forward lowers the duty from the rest at 75: further out, faster.
            self.assertLess(full[-1], half[-1])
            self.assertLess(half[-1], REST_DUTY)
            self.browser.save_screenshot(os.path.join(os.environ["SCREENSHOT_DIR"], "web-console-phone.png"))
        finally:
            cdp("Emulation.setTouchEmulationEnabled", {"enabled": False})
            cdp("Emulation.clearDeviceMetricsOverride", {})

    def test_a_gamepad_drives_with_its_triggers_and_stops_when_it_is_lost(self):
        self.open_page()
        self.browser.execute_script("""
            window.pad = {id: "test pad", index: 0, connected: true, mapping: "standard", timestamp: 0,
                          axes: [0, 0, 0, 0], buttons: Array.from({length: 17}, () => ({pressed: false, value: 0}))};
            Object.defineProperty(navigator, "getGamepads", {configurable: true, value: () => [window.pad]});""")
        steering = len(self.rig.pin_writes("pwmWrite", 2, "mqtt"))
        time.sleep(0.3)  # a pad drives once it has been seen at rest

        def push():
            self.browser.execute_script("pad.buttons[7].value = 1; pad.axes[0] = 0.6")

        def lose():
            self.browser.execute_script("pad.connected = false")

        drives = self.held_for(1.2, push, lose)
        self.assertEqual(self.motion_held, "sending forward 200, right 85 at 5 Hz (held)")
        self.assertLess(drives[-1], CAR_FORWARD_DUTY, "the full trigger drives faster than the arrow key's 100")
        self.assertGreater(len(self.rig.pin_writes("pwmWrite", 2, "mqtt")), steering, "the stick across steers")

    def test_the_log_view_details_and_forget(self):
        device = "RC0101DEMO0031"
        self.rig.report(device, uptime_s=3725, link="wlan0 -61 dBm", ip="10.0.0.7")
        self.open_page(device=device)
        self.assertTrue(wait_until(lambda: "up 1 h 2 min" in self.text("#details"), 3), self.text("#details"))
        self.assertIn("link wlan0 -61 dBm", self.text("#details"))
        for payload in (json.dumps({"level": "warn", "text": "电压低 <b>bold</b>"}), "plain \u202eline\r\nsplit"):
            subprocess.run(["mosquitto_pub", "-p", str(self.rig.broker_port), "-t", "dev2app/%s/log" % device,
                            "-m", payload], check=True)
        items = lambda: self.browser.execute_script(
            "return [...document.querySelectorAll('#log li')].map(li => [...li.children].map(c => c.textContent))")
        self.assertTrue(wait_until(lambda: len(items()) == 2, 3), items())
        (t1, level1, text1), (t0, level0, text0) = items()
        self.assertEqual((level0, text0), ("warn", "电压低 <b>bold</b>"))
        # Newest first; the hidden characters written out, the line in one piece.
        self.assertEqual((level1, text1), ("-", "plain \\u202eline\\r\\nsplit"))
        self.assertRegex(t0, r"^\d\d:\d\d:\d\d$")
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#log b"), [])
        # roverctl's copy: the lines are there again after a reload.
        self.open_page(device=device)
        self.assertTrue(wait_until(lambda: len(items()) == 2, 3), items())
        self.browser.find_element(By.ID, "forget").click()
        self.assertTrue(wait_until(lambda: not self.browser.find_elements(
            By.CSS_SELECTOR, '#devices tr[data-id="%s"]' % device), 3), self.text("#note"))

    def fake_log(self):
        try:
            with open(self.rig.fake_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_page_headers_keep_scripts_to_the_program_itself(self):
        with urllib.request.urlopen(self.url) as r:
            csp = r.headers["Content-Security-Policy"]
            page = r.read().decode()
        self.assertIn("script-src 'self'", csp)
        self.assertIn("default-src 'none'", csp)
        self.assertNotIn("unsafe-inline", csp)
        # Every file the page loads is served by roverctl: nothing from elsewhere.
        refs = re.findall(r'(?:src|href)="([^"]*)"', page)
        self.assertTrue(refs)
        self.assertEqual([r for r in refs if not (r.startswith("/") or r == "data:,") or r.startswith("//")], [])

    def test_a_token_is_asked_on_every_request_and_the_printed_address_carries_it(self):
        port = free_port()
        token_file = os.path.join(self.rig.dir, "token")
        with open(token_file, "w") as f:
            f.write("s3cret-token-for-the-test\n")
        self.rig.start_web("web-token", port, ["--token-file", token_file])
        base = "http://127.0.0.1:%d" % port
        for path in ("/", "/console.js", "/api/events", "/api/snapshot", "/api/csv?id=" + CAR,
                     "/?token=wrong-token-for-the-test"):
            with self.assertRaises(urllib.error.HTTPError) as e:
                urllib.request.urlopen(base + path, timeout=5)
            self.assertEqual(e.exception.code, 401, path)
        self.browser.get(base + "/?token=s3cret-token-for-the-test")
        self.assertTrue(wait_until(lambda: self.browser.find_elements(By.CSS_SELECTOR, '#devices tr[data-id="%s"]' % CAR),
                                   5), "the page and its event stream work with the token")
        self.assertNotIn("token", self.browser.current_url)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
