#!/usr/bin/env python3
"""A user's journey through the built window program on a virtual X server, driven by xdotool.

  journey.py PROGRAM SHOTS_DIR extract   open a ZIP, select its first two rows, extract them
  journey.py PROGRAM SHOTS_DIR new       create a new ZIP from a folder through New

Keys go through the X server as a user's would; the files on disk are the verdict. Every window
the program shows is saved by the program itself into SHOTS_DIR (KESTRAFIL_GRAB_DIR). Without
xvfb-run or xdotool the journey is skipped (exit 77), except under CI, where that is a failure.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
TIMEOUT = 30  # seconds for any one thing to happen


def fail(message):
    print("journey: " + message, file=sys.stderr)
    sys.exit(1)


def wait_until(what, check, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def xdotool(*args):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=TIMEOUT)
    return r.returncode, r.stdout.strip()


SHOTS = ""


def window(title, picture=None):
    """The visible window whose title is exactly title, once it shows; it gets the keyboard. With
    picture, waits until the program has saved the window as that picture, so that it shows the
    window as it opened."""
    def find():
        code, out = xdotool("search", "--onlyvisible", "--name", "^" + title + "$")
        return out.split()[-1] if code == 0 and out else None
    wid = wait_until("the window '%s'" % title, find)
    if picture:
        path = os.path.join(SHOTS, picture)
        wait_until("the picture " + picture, lambda: os.path.exists(path) and os.path.getsize(path) > 0)
    # No window manager runs here: the focus is set directly.
    xdotool("windowfocus", "--sync", wid)
    time.sleep(0.3)
    return wid


def keys(*names):
    code, out = xdotool("key", "--clearmodifiers", "--delay", "60", *names)
    if code != 0:
        fail("xdotool key %s: %s" % (" ".join(names), out))


def type_text(text):
    code, out = xdotool("type", "--clearmodifiers", "--delay", "15", text)
    if code != 0:
        fail("xdotool type: " + out)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(data)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def zip_names(archive):
    r = subprocess.run(["unzip", "-Z1", archive], capture_output=True, text=True)
    return sorted(r.stdout.split()) if r.returncode == 0 else None


def journey_extract(work, start):
    src = os.path.join(work, "src")
    for name in ("a.txt", "b.txt", "c.txt", "docs/d.txt"):
        write(os.path.join(src, name), "this is " + name + "\n")
    archive = os.path.join(work, "in.zip")
    subprocess.run(["zip", "-qD", archive, "a.txt", "b.txt", "c.txt", "docs/d.txt"], cwd=src, check=True)
    target = os.path.join(work, "out")
    start([archive])
    window("Quoven Dale", "f_main.png")
    time.sleep(1.0)  # the page lists in the background
    # The list has the keyboard: the first row, and the one below it with Shift.
    keys("Home", "shift+Down", "ctrl+e")
    window("Extract to", "f_extract.png")
    keys("ctrl+a")
    type_text(target)
    keys("Return")
    wait_until("a.txt and b.txt in " + target,
               lambda: all(read(os.path.join(target, n)) == "this is %s\n" % n for n in ("a.txt", "b.txt")))
    time.sleep(0.5)
    left = sorted(os.listdir(target))
    if left != ["a.txt", "b.txt"]:
        fail("extracted %s, not the two selected rows" % left)
    return ["f_main.png", "f_extract.png"]


def journey_new(work, start):
    src = os.path.join(work, "src")
    for name in ("a.txt", "docs/d.txt", "docs/deep/e.txt"):
        write(os.path.join(src, name), "this is " + name + "\n")
    archive = os.path.join(work, "made.zip")
    start([])
    window("Quoven Dale")
    keys("ctrl+n")
    window("New archive")
    type_text(archive)
    keys("Return")
    window("Add files", "f_addfiles.png")
    # The files box has the keyboard; a folder given by its path is added whole.
    type_text('"%s"' % src)
    keys("Return")
    expected = ["src/a.txt", "src/docs/d.txt", "src/docs/deep/e.txt"]
    wait_until("the new archive with the folder's files",
               lambda: [n for n in (zip_names(archive) or []) if not n.endswith("/")] == expected)
    r = subprocess.run(["unzip", "-tq", archive], capture_output=True, text=True)
    if r.returncode != 0:
        fail("unzip -t: " + r.stdout + r.stderr)
    return ["f_main.png", "f_addfiles.png"]


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("extract", "new"):
        fail(__doc__)
    global SHOTS
    program, shots, name = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    SHOTS = shots
    needed = [t for t in ("xvfb-run", "xdotool", "zip", "unzip") if not shutil.which(t)]
    if needed:
        if os.environ.get("CI") or os.environ.get("KESTRAFIL_INTEROP"):
            fail("needs " + ", ".join(needed))
        print("journey: skipped, %s not installed" % ", ".join(needed))
        return SKIP
    if not os.environ.get("KESTRAFIL_JOURNEY_X"):
        # Once more, inside a virtual X server of its own.
        env = dict(os.environ, KESTRAFIL_JOURNEY_X="1")
        return subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable,
                               os.path.abspath(__file__), program, shots, name], env=env).returncode

    work = tempfile.mkdtemp(prefix="journey-")
    os.makedirs(shots, exist_ok=True)
    for old in os.listdir(shots):
        os.remove(os.path.join(shots, old))
    # A folder opened afterwards goes to this stand-in, not to a file manager.
    stubs = os.path.join(work, "bin")
    opened = os.path.join(work, "opened.txt")
    write(os.path.join(stubs, "xdg-open"), '#!/bin/sh\necho "$1" >> "%s"\n' % opened)
    os.chmod(os.path.join(stubs, "xdg-open"), 0o755)
    env = {k: v for k, v in os.environ.items()
           if k not in ("QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION")}
    env.update(HOME=os.path.join(work, "home"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               PATH=stubs + os.pathsep + env.get("PATH", ""), KESTRAFIL_GRAB_DIR=shots, QT_QPA_PLATFORM="xcb")
    proc = None

    def start(args):
        nonlocal proc
        proc = subprocess.Popen([program, *args], env=env, cwd=work)

    try:
        pictures = {"extract": journey_extract, "new": journey_new}[name](work, start)
        wait_until("the pictures " + ", ".join(pictures),
                   lambda: all(os.path.getsize(os.path.join(shots, p)) > 0
                               for p in pictures if os.path.exists(os.path.join(shots, p)))
                   and all(os.path.exists(os.path.join(shots, p)) for p in pictures))
        if name == "extract":
            wait_until("the target folder opened afterwards",
                       lambda: (read(opened) or "").strip().endswith(os.path.join(work, "out")))
        if proc.poll() is not None:
            fail("the program ended by itself with status %d" % proc.returncode)
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("journey %s: passed; windows saved in %s" % (name, shots))
    return 0


if __name__ == "__main__":
    sys.exit(main())
