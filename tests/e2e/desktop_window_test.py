#!/usr/bin/env python3
"""The whole program in a real window under Xvfb with a small window manager.

Usage: desktop_window_test.py PATH_TO_ZARN
Needs xvfb-run, openbox, xdotool and scrot (scripts/setup installs them). Without them
the test is skipped (exit 77), except under CI=true, where that is a failure.
Screenshots go to $ZARN_SCREENSHOT_DIR (default: a temporary folder, printed).
"""
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

TOOLS = ["xvfb-run", "openbox", "xdotool", "scrot"]
SCREEN = (1400, 900)


def wait_for(predicate, timeout, step=0.1):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def xdotool(*args):
    out = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else ""


def visible_window(name="^Zarn$"):
    ids = xdotool("search", "--onlyvisible", "--name", name)
    return ids.split()[0] if ids else ""


def geometry(window):
    out = xdotool("getwindowgeometry", "--shell", window)
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return {k: int(v) for k, v in values.items() if v.lstrip("-").isdigit()}


class Desktop(unittest.TestCase):
    zarn = ""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zarn-desktop-")
        cls.shots = os.environ.get("ZARN_SCREENSHOT_DIR") or os.path.join(cls.root, "shots")
        os.makedirs(cls.shots, exist_ok=True)
        home = os.path.join(cls.root, "home")
        runtime = os.path.join(cls.root, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        cls.env = dict(os.environ)
        cls.env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_CACHE_HOME=os.path.join(home, "cache"))
        cls.wm = subprocess.Popen(["openbox"], env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.wm.terminate()
        cls.wm.wait()
        print("screenshots in " + cls.shots, file=sys.stderr)
        if not os.environ.get("ZARN_SCREENSHOT_DIR"):
            shutil.rmtree(cls.root, ignore_errors=True)

    def launch(self, *args, env=None):
        return subprocess.Popen([self.zarn, *args], env=env or self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def shot(self, name):
        path = os.path.join(self.shots, name + ".png")
        subprocess.run(["scrot", "-o", path], env=self.env, check=True)
        return path

    def test_flag_errors_and_help(self):
        no_display = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        data = os.path.join(self.root, "never")
        p = self.launch("-bogus", "-data-dir", data, env=no_display)
        out, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 1)
        self.assertIn("flag provided but not defined: -bogus", err)
        p = self.launch("-h", "-data-dir", data)
        p.communicate(timeout=20)
        self.assertEqual(p.returncode, 0)
        self.assertFalse(os.path.exists(data))

        # With a display the error goes to a message box captioned "Zarn".
        p = self.launch("-listen", "localhost:4282", "-data-dir", data)
        box = wait_for(visible_window, 15)
        self.assertTrue(box, "no error box")
        self.shot("error-box")
        xdotool("windowactivate", "--sync", box)
        xdotool("key", "Return")
        p.communicate(timeout=15)
        self.assertEqual(p.returncode, 1)
        self.assertFalse(os.path.exists(data))

    def test_error_box_ends_on_signals(self):
        # A logout or a service manager ends the box the way it ends the window.
        data = os.path.join(self.root, "never-signalled")
        for sig in (signal.SIGTERM, signal.SIGINT):
            p = self.launch("-listen", "localhost:4282", "-data-dir", data)
            try:
                self.assertTrue(wait_for(visible_window, 15), "no error box")
                p.send_signal(sig)
                p.communicate(timeout=15)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            self.assertEqual(p.returncode, 1, sig)
            self.assertFalse(wait_for(visible_window, 1), "the box stayed after the signal")

    def test_window(self):
        port = free_port()
        data = os.path.join(self.root, "data")
        url = "http://127.0.0.1:%d" % port
        first = self.launch("-listen", "127.0.0.1:%d" % port, "-data-dir", data)
        try:
            self.run_window(first, url, data)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()

    def run_window(self, first, url, data):
        def get(path, secret):
            request = urllib.request.Request(url + path)
            if secret:
                request.add_header("Cookie", "zarn_session=" + secret)
            try:
                with urllib.request.urlopen(request, timeout=5) as answer:
                    return answer.status, answer.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, e.read().decode()
            except OSError:
                return 0, ""

        secret_file = os.path.join(data, "session.secret")
        self.assertTrue(wait_for(lambda: os.path.exists(secret_file), 20), "service did not start")
        with open(secret_file) as f:
            secret = f.read().strip()
        status, body = wait_for(lambda: get("/api/v1/health", secret)[0] == 200 and get("/api/v1/health", secret), 20)
        self.assertEqual(status, 200)
        self.assertIn('"status":"ready"', body)
        self.assertEqual(get("/api/v1/workspace", secret)[0], 200)
        self.assertEqual(get("/api/v1/workspace", "")[0], 401)
        if 'type="module"' not in get("/", "")[1]:
            # Built without the front-end's packages: only the placeholder page is embedded.
            if os.environ.get("CI") == "true":
                self.fail("the front-end was not embedded (run scripts/setup)")
            self.skipTest("placeholder page embedded; run scripts/setup for the front-end")

        window = wait_for(visible_window, 20)
        self.assertTrue(window, "no window")
        # Maximised on the whole screen; give the page time to draw.
        self.assertTrue(wait_for(lambda: geometry(window).get("WIDTH") == SCREEN[0], 10), geometry(window))
        time.sleep(3)
        self.shot("window-maximised")

        # The page's restore button posts "zarn:window:restore" through the bridge. On a
        # loaded machine the page may not be ready yet, so click again until it is.
        restored = lambda: geometry(window).get("WIDTH", SCREEN[0]) < SCREEN[0]
        for _ in range(10):
            xdotool("mousemove", str(SCREEN[0] - 66), "20", "click", "1")
            if wait_for(restored, 3):
                break
        self.assertTrue(restored(), geometry(window))
        size = geometry(window)
        self.assertGreaterEqual(size["WIDTH"], 840)
        self.assertGreaterEqual(size["HEIGHT"], 560)

        # Dragging the top bar moves the window through the shell's drag message.
        start = geometry(window)
        grab_x, grab_y = start["X"] + start["WIDTH"] // 2, start["Y"] + 20
        xdotool("mousemove", str(grab_x), str(grab_y), "mousedown", "1")
        time.sleep(0.3)
        for step in range(1, 6):
            xdotool("mousemove", str(grab_x - 20 * step), str(grab_y + 10 * step))
            time.sleep(0.1)
        xdotool("mouseup", "1")
        self.assertTrue(wait_for(lambda: geometry(window).get("X") != start["X"], 5), "window did not move")
        time.sleep(1)
        self.shot("window-restored")

        # Its outermost pixels resize the frameless window, never below the minimum size.
        geo = geometry(window)
        edge_x, edge_y = geo["X"] + geo["WIDTH"] - 2, geo["Y"] + geo["HEIGHT"] // 2
        xdotool("mousemove", str(edge_x), str(edge_y), "mousedown", "1")
        time.sleep(0.3)
        for step in range(1, 6):
            xdotool("mousemove", str(edge_x - 200 * step), str(edge_y))
            time.sleep(0.1)
        xdotool("mouseup", "1")
        self.assertTrue(wait_for(lambda: geometry(window).get("WIDTH") != geo["WIDTH"], 5), "window did not resize")
        self.assertEqual(wait_for(lambda: geometry(window).get("WIDTH") == 840 and 840, 5), 840, geometry(window))

        # A second launch (even with another data folder) brings the first window forward and ends.
        xdotool("windowminimize", "--sync", window)
        self.assertTrue(wait_for(lambda: not visible_window(), 5), "window not minimised")
        second = self.launch("-data-dir", os.path.join(self.root, "other"))
        second.communicate(timeout=20)
        self.assertEqual(second.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.root, "other")))
        self.assertTrue(wait_for(lambda: visible_window() == window, 10), "window not shown again")
        self.assertTrue(wait_for(lambda: xdotool("getactivewindow") == window, 10), "window not focused")

        # Under another identifier (another runtime folder) the same workspace stays locked.
        other_runtime = os.path.join(self.root, "run-other")
        os.makedirs(other_runtime, mode=0o700)
        third = self.launch("-listen", "127.0.0.1:0", "-data-dir", data,
                            env=dict(self.env, XDG_RUNTIME_DIR=other_runtime))
        box = wait_for(lambda: xdotool("search", "--onlyvisible", "--pid", str(third.pid)), 20)
        self.assertTrue(box, "no error box for the locked workspace")
        self.shot("workspace-locked")
        xdotool("windowactivate", "--sync", box.split()[0])
        xdotool("key", "Return")
        third.communicate(timeout=15)
        self.assertEqual(third.returncode, 1)
        self.assertEqual(get("/api/v1/health", secret)[0], 200, "the first instance is untouched")

        # With an event stream open, the page's close button ends the process within about 4 s.
        stream = socket.create_connection(("127.0.0.1", int(url.rsplit(":", 1)[1])))
        host = url[len("http://"):]
        stream.sendall(("GET /api/v1/task-events HTTP/1.1\r\nHost: %s\r\nCookie: zarn_session=%s\r\n\r\n"
                        % (host, secret)).encode())
        self.assertTrue(stream.recv(4096).startswith(b"HTTP/1.1 200"))
        geo = geometry(window)
        xdotool("mousemove", str(geo["X"] + geo["WIDTH"] - 22), str(geo["Y"] + 20), "click", "1")
        started = time.monotonic()
        _, err = first.communicate(timeout=15)
        took = time.monotonic() - started
        stream.close()
        self.assertEqual(first.returncode, 0, err[-4000:])
        self.assertLess(took, 6.0)
        with open(os.path.join(data, "workspace.lock"), "r+") as f:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)  # free again


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        print("missing " + ", ".join(missing) + " (scripts/setup installs them)", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    if not os.environ.get("ZARN_UNDER_XVFB"):
        env = dict(os.environ, ZARN_UNDER_XVFB="1")
        screen = "-screen 0 %dx%dx24" % SCREEN
        return subprocess.call(["xvfb-run", "-a", "-s", screen, sys.executable, *sys.argv], env=env)
    Desktop.zarn = os.path.abspath(sys.argv[1])
    program = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
