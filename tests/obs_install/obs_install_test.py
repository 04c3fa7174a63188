#!/usr/bin/python3
"""make install's layout in Debian's OBS Studio itself.

Installs both modules into a temporary HOME the way `make install` does, hides
the build folder's signing material (the development PKI, the build's signing
tool and the Studio bundle's carried zips) behind empty mounts, then starts
OBS Studio under its own Xvfb with its obs-websocket server on the loopback of
a network namespace of its own. Over the WebSocket it creates the wedge source
and a Resolve source, installs pelkoResolve with the Resolve source's install
button (the installer runs from the installed module's carried zip), plays a
clip with resolve-host through it and reads the sources' pictures. Two senders
that must be refused (unsigned, signed under another anchor) are each refused
with one log line that says why.

Exit 77 (skipped) only when OBS Studio or the Python libraries are missing.
"""
import argparse
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import obs_session  # noqa: E402

SKIP = 77
WEBSOCKET_PORT = 4455
MODULES = ("pelko-transmit", "pelko-wedge", "pelko-meeting-player")
INSIDE = "PELKO_OBS_TEST_INSIDE"


def say(text):
    print(text, flush=True)


def fail(text):
    say("FAIL: " + text)
    raise SystemExit(1)


def check(condition, text):
    if not condition:
        fail(text)
    say("ok: " + text)


def prerequisites():
    missing = []
    if not shutil.which("obs"):
        missing.append("obs (package obs-studio)")
    if not os.path.exists("/usr/lib/x86_64-linux-gnu/obs-plugins/obs-websocket.so"):
        missing.append("obs-websocket (package obs-plugins)")
    try:
        import websocket  # noqa: F401
    except ImportError:
        missing.append("python3-websocket")
    try:
        import PIL  # noqa: F401
    except ImportError:
        missing.append("python3-pil")
    if not shutil.which("Xvfb"):
        missing.append("Xvfb")
    if missing:
        say("SKIP: OBS Studio cannot run here, missing: " + ", ".join(missing) + " (scripts/deps.sh installs them)")
        raise SystemExit(SKIP)


# ---- the namespace -------------------------------------------------------------


def enter_namespace(args):
    """Runs this script again in new mount and network namespaces."""
    base = ["unshare", "--mount", "--net"]
    if os.geteuid() != 0:
        base.append("--map-root-user")
    probe = subprocess.run(base + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        fail("cannot make a private mount and network namespace (" + probe.stderr.strip() +
             "); the test hides the build's signing material and binds OBS's WebSocket server inside one")
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run(base + [sys.executable, os.path.abspath(__file__)] + args, env=env).returncode


def hide_build_trust(build):
    """Empty mounts over what an installed copy must not need from the build."""
    hidden = [os.path.join(build, "devpki"),
              os.path.join(build, "tools", "codesign"),
              os.path.join(build, "pelko-studio.app", "Contents", "Resources"),
              os.path.join(build, "obs-plugins")]
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for folder in hidden:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "pelko-hidden", folder], check=True)
    check(not os.path.exists(os.path.join(build, "devpki", "anchor.pem")) and
          not os.path.exists(os.path.join(build, "tools", "codesign", "codesign")),
          "the build's trust anchor file and signing tool are out of sight")


# ---- OBS Studio and its WebSocket ------------------------------------------------


class Obs:
    """OBS Studio started with `home`'s settings, its log, its WebSocket session."""

    def __init__(self, home, env, log_path):
        self.log_path = log_path
        obs_session.write_config(home, WEBSOCKET_PORT)
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(["obs", "--multi", "--disable-missing-files-check", "--verbose"],
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.session = None

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def lines_with(self, needle):
        return [line for line in self.text().splitlines() if needle in line]

    def wait_log(self, needle, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = self.lines_with(needle)
            if found:
                return found
            if self.proc.poll() is not None:
                fail("OBS Studio exited (%s) waiting for %r" % (self.proc.returncode, needle))
            time.sleep(0.1)
        return []

    def connect(self, seconds):
        try:
            self.session = obs_session.Session(WEBSOCKET_PORT, seconds, alive=lambda: self.proc.poll() is None)
        except obs_session.RequestFailed as e:
            fail(str(e))
        return self.session.version

    def call(self, request, data=None):
        try:
            return self.session.call(request, data)
        except obs_session.RequestFailed as e:
            fail(str(e))

    def screenshot(self, source):
        """The source's picture; None while it has none (no size yet)."""
        from PIL import Image
        png = self.session.screenshot_png(source)
        return Image.open(io.BytesIO(png)).convert("RGB") if png is not None else None

    def stop(self):
        if self.session is not None:
            self.session.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def start_xvfb(work):
    display_file = os.path.join(work, "display")
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "xvfb.log"), "w"))
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        fail("Xvfb gave no display number")
    with open(display_file, "w") as f:
        f.write(number)
    return xvfb, ":" + number


# ---- what the pictures must show ------------------------------------------------------


def grey(p):
    return abs(p[0] - p[1]) + abs(p[1] - p[2]) <= 6


def wedge_bands(image):
    """Grey bands growing lighter from left to right across the middle row."""
    w, h = image.size
    values = []
    for i in range(10):
        p = image.getpixel((int((i + 0.5) * w / 10), h // 2))
        if not grey(p):
            return "pixel %s at band %d is not grey" % (p, i)
        values.append(p[1])
    if any(b <= a for a, b in zip(values, values[1:])):
        return "bands do not lighten left to right: %s" % values
    return None


def clip_marks(image):
    """resolve-host's clip: red, green and blue among the colour bars, the
    grey ramp in the lower quarter, the white-on-black frame number box."""
    w, h = image.size
    if (w, h) != (640, 360):
        return "picture is %dx%d, not the clip's 640x360" % (w, h)
    row = [image.getpixel((x, h // 3)) for x in range(40, w, 80)]
    red = any(p[0] > 150 and p[1] < 80 and p[2] < 80 for p in row)
    green = any(p[1] > 150 and p[0] < 80 and p[2] < 80 for p in row)
    blue = any(p[2] > 150 and p[0] < 80 and p[1] < 80 for p in row)
    if not (red and green and blue):
        return "no red, green and blue bars in the middle row: %s" % row
    ramp = [image.getpixel((x, h - h // 8)) for x in range(20, w, 100)]
    if not all(grey(p) for p in ramp) or any(b[1] <= a[1] for a, b in zip(ramp, ramp[1:])):
        return "no grey ramp in the lower quarter: %s" % ramp
    box = [image.getpixel((x, y)) for x in range(0, 14) for y in range(0, 27)]
    if not any(min(p) > 200 for p in box) or not any(max(p) < 50 for p in box):
        return "no white-on-black frame number at the top left"
    return None


def wait_picture(obs, source, judge, seconds):
    deadline = time.monotonic() + seconds
    why = "no picture"
    while time.monotonic() < deadline:
        image = obs.screenshot(source)
        why = judge(image) if image is not None else "no picture (the source has no size)"
        if why is None:
            return image
        time.sleep(0.2)
    fail("%s: %s" % (source, why))


# ---- the test ----------------------------------------------------------------------


def run(args):
    build = os.path.abspath(args.build)
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="pelko-obs-install.")
    os.chmod(work, 0o700)
    home = os.path.join(work, "home")
    run_dir = os.path.join(work, "run")
    root = os.path.join(work, "root")
    for d in (home, run_dir, root):
        os.makedirs(d, mode=0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PELKO_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=home, XDG_RUNTIME_DIR=run_dir, PELKO_ROOT=root, QT_QPA_PLATFORM="xcb", TMPDIR=work)
    env.pop("XDG_CONFIG_HOME", None)
    children = []
    obs = None
    try:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

        # The rule `make install` runs, into this HOME's OBS plug-in folder.
        plugins = os.path.join(home, ".config", "obs-studio", "plugins")
        subprocess.run(["cmake", "--install", build, "--component", "obs-plugins", "--prefix", plugins, "--strip"],
                       check=True, stdout=subprocess.DEVNULL)
        expected = ["pelko-transmit/bin/64bit/pelko-transmit.so", "pelko-transmit/bin/64bit/codesign",
                    "pelko-transmit/data/locale/en-US.ini", "pelko-transmit/data/pelkoResolve.ofx.bundle.zip",
                    "pelko-transmit/data/pelkoTransmit.bundle.zip", "pelko-wedge/bin/64bit/pelko-wedge.so",
                    "pelko-wedge/data/locale/en-US.ini", "pelko-meeting-player/bin/64bit/pelko-meeting-player.so",
                    "pelko-meeting-player/data/locale/en-US.ini"]
        absent = [p for p in expected if not os.path.isfile(os.path.join(plugins, p))]
        check(not absent, "install layout under ~/.config/obs-studio/plugins" + (": missing %s" % absent if absent else ""))
        hide_build_trust(build)

        xvfb, display = start_xvfb(work)
        children.append(xvfb)
        env["DISPLAY"] = display
        obs = Obs(home, env, os.path.join(work, "obs.log"))
        version = obs.connect(45)
        say("ok: OBS Studio up, obs-websocket %s (%.1f s)" % (version, time.monotonic() - started))

        kinds = obs.call("GetInputKindList")["inputKinds"]
        check("pelko_wedge_source" in kinds and "pelko_resolve_source" in kinds,
              "OBS Studio loaded the installed modules' source types")
        loaded = obs.lines_with("pelko-transmit: listening on")
        check(len(loaded) == 1, "pelko-transmit listens (%s)" % (loaded[0].strip() if loaded else "no line"))
        carried = []
        for bundle in ("pelkoTransmit.bundle", "pelkoResolve.ofx.bundle"):
            carried += obs.wait_log("carries " + bundle, 20)
        check(len(carried) == 2 and not obs.lines_with("cannot read the"),
              "the installed module reads the plug-ins it carries: " + "; ".join(l.strip() for l in carried))

        scene = obs.call("GetCurrentProgramScene")["currentProgramSceneName"]
        obs.call("CreateInput", {"sceneName": scene, "inputName": "wedge", "inputKind": "pelko_wedge_source",
                                 "inputSettings": {}, "sceneItemEnabled": True})
        obs.call("CreateInput", {"sceneName": scene, "inputName": "resolve", "inputKind": "pelko_resolve_source",
                                 "inputSettings": {}, "sceneItemEnabled": True})
        image = wait_picture(obs, "wedge", wedge_bands, 10)
        say("ok: the wedge shows grey bands lightening left to right (%dx%d)" % image.size)

        # pelkoResolve from the installed module's carried zip, through the
        # Resolve source's install button, into this machine's OpenFX folder
        # (Resolve itself is "installed": its application folder exists).
        os.makedirs(os.path.join(root, "Applications", "DaVinci Resolve.app", "Contents"))
        obs.call("PressInputPropertiesButton", {"inputName": "resolve", "propertyName": "install"})
        done = obs.wait_log("resolve plug-in install", 30)
        check(done and "install done" in done[-1], "the install button installs pelkoResolve: " +
              (done[-1].strip() if done else "no outcome logged"))
        bundle = os.path.join(root, "usr", "OFX", "Plugins", "pelkoResolve.ofx.bundle")
        check(os.path.isdir(bundle), "pelkoResolve is in $PELKO_ROOT/usr/OFX/Plugins")

        resolve_host = os.path.join(build, "resolve-host.app", "Contents", "MacOS", "resolve-host")
        host_log = open(os.path.join(work, "resolve-host.log"), "w")
        host = subprocess.Popen([resolve_host, "--size", "640x360", "--rate", "25", "--duration", "30", "--no-verify"],
                                env=env, stdout=host_log, stderr=subprocess.STDOUT)
        children.append(host)
        connected = obs.wait_log("plug-in 'resolve'", 20)
        check(connected and "connected, pid %d" % host.pid in connected[0],
              "resolve-host's pelkoResolve is trusted: " + (connected[0].strip() if connected else "no line"))
        first = wait_picture(obs, "resolve", clip_marks, 20)
        second = first
        deadline = time.monotonic() + 5
        while (second is None or second.tobytes() == first.tobytes()) and time.monotonic() < deadline:
            time.sleep(0.2)
            second = obs.screenshot("resolve")
        check(second is not None and clip_marks(second) is None and second.tobytes() != first.tobytes(),
              "the Resolve source shows the moving clip (bars, ramp, frame number)")

        # Senders that must be refused, each with one line that says why.
        apps = os.path.join(build, "test-apps")
        for app, reason in (("Unsigned", "not signed"), ("Foreign", "not trusted")):
            exe = os.path.join(apps, app + ".app", "Contents", "MacOS", "pelko-test-sender")
            sender = subprocess.Popen([exe], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            children.append(sender)
            sender.stdin.write("lookup 5000\nconnect premiere\n")
            sender.stdin.flush()
            answer = sender.stdout.readline().strip() + "; " + sender.stdout.readline().strip()
            lines = obs.wait_log("untrusted pid %d dropped" % sender.pid, 10)
            sender.stdin.write("connect premiere\nquit\n")
            sender.stdin.flush()
            sender.wait(10)
            lines = obs.lines_with("untrusted pid %d dropped" % sender.pid)
            said = lines[0].split("dropped", 1)[1] if lines else ""
            check(answer == "ok lookup; ok connect" and len(lines) == 1 and said.startswith(": ") and len(said) > 4 and
                  reason in said, "%s sender refused once, with its reason: %s" % (app, lines[0].strip() if lines else "no line (sender: %s)" % answer))
        check(not obs.lines_with("plug-in 'premiere'"), "nothing of the refused senders reached a source")

        # The meeting player in OBS Studio: it posts its offer to the WHEP
        # address in its setting (a meetrelay of its own here, in no
        # meeting, so it answers 409) and asks again after Retry-After.
        check("whep_player" in kinds, "OBS Studio loaded the meeting player's source type")
        relay = subprocess.Popen([os.path.join(build, "bridge", "meetrelay")], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        children.append(relay)
        listening = json.loads(relay.stdout.readline() or "{}")
        check(listening.get("event") == "listening" and listening.get("whep", "").startswith("http://127.0.0.1:"),
              "meetrelay announces its WHEP address")
        obs.call("CreateInput", {"sceneName": scene, "inputName": "meeting", "inputKind": "whep_player",
                                 "inputSettings": {"url": listening["whep"]}, "sceneItemEnabled": True})
        refused = "whep player meeting: offer refused with 409 (no picture forwarded), retrying in 2 s"
        obs.wait_log(refused, 20)
        deadline = time.monotonic() + 10
        while len(obs.lines_with(refused)) < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        check(len(obs.lines_with(refused)) >= 2, "the player in OBS Studio posts its offer and retries the 409")
        relay.stdin.close()
        say("ok: all checks in %.1f s" % (time.monotonic() - started))
        return 0
    except SystemExit:
        if obs is not None:
            say("---- OBS Studio log (end) ----\n" + obs.text()[-4000:])
        raise
    finally:
        if obs is not None:
            obs.stop()
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    prerequisites()
    if os.environ.get(INSIDE) != "1":
        return enter_namespace(sys.argv[1:])
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
