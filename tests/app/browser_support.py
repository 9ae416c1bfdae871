"""What the browser tests share: tolq-sim and trelvo started on loopback ports, requests to
them, and a headless Chromium."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

START_SECONDS = 30


def http(port, method, path, body=None, role="ADMIN"):
    """(status, body) of one request on loopback."""
    data = body.encode() if isinstance(body, str) else body
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, data=data,
                                     headers={"X-ROLE": role} if role else {})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A child process whose log is read all along, so that it never blocks on a full pipe."""

    def __init__(self, args, env):
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        env=dict(os.environ, NO_COLOR="1", **env))
        self.log = []

    def keep_reading(self):
        threading.Thread(target=lambda: self.log.extend(self.process.stdout), daemon=True).start()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Simulator(Server):
    """tolq-sim on 127.0.0.1, port chosen by the system and read from its start-up line."""

    def __init__(self, binary):
        super().__init__([binary, "--host", "127.0.0.1", "--port", "0"], {})
        self.port = None
        for line in self.process.stdout:
            match = re.search(r"serving on \S+ \(port (\d+)\)", line)
            if match:
                self.port = int(match.group(1))
                break
        if self.port is None:
            self.process.wait(5)
            raise RuntimeError(f"tolq-sim did not start (exit status {self.process.returncode})")
        self.keep_reading()


class Trelvo(Server):
    """The trelvo executable on a free loopback port, pointed at the simulator, with a store, a
    home and a database directory of its own under `scratch`."""

    def __init__(self, binary, sim_port, scratch):
        self.port = free_port()
        store, home, db = Path(scratch, "store"), Path(scratch, "home"), Path(scratch, "db")
        for d in (store, home, db):
            d.mkdir()
        super().__init__([binary, "--host", "127.0.0.1", "--port", str(self.port), "--vyn-path", f"{store}/",
                          "--db-path", f"{db}/", "--tolq-url", f"http://127.0.0.1:{sim_port}"], {"HOME": str(home)})
        self.keep_reading()
        deadline = time.monotonic() + START_SECONDS
        while True:
            try:
                if http(self.port, "GET", "/healthz", role=None)[0] == 200:
                    break
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"trelvo did not start: {''.join(self.log)}")
            time.sleep(0.05)


class Servers:
    """tolq-sim, and trelvo in front of it."""

    def __init__(self, sim_binary, trelvo_binary):
        self.scratch = tempfile.mkdtemp(prefix="browser-servers-")
        self.sim = Simulator(sim_binary)
        try:
            self.trelvo = Trelvo(trelvo_binary, self.sim.port, self.scratch)
        except Exception:
            self.sim.stop()
            raise

    def stop(self):
        self.trelvo.stop()
        self.sim.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)


def start_browser(profile_dir, width=1500, height=1400):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-quic", f"--user-data-dir={profile_dir}", f"--window-size={width},{height}"]:
        options.add_argument(flag)
    # The console, to see what the page's Content-Security-Policy refused.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
