#!/usr/bin/python3
"""Crash and soak runs of the real application on a test desktop (Xvfb, private bus, xfce4-panel),
with the development node, the bundled connectivity runtime and the stand-in directory service.

  crash N   N times: launch, let it run for a random while (starting, refreshing, announcing,
            stopping), SIGKILL it; then check that no child of ours runs, that every file of the
            data folder is whole and private, and that the next launch gets to "Running".
  soak N    one application, N stop/start cycles through the menu; prints descriptors, memory and
            zombies of the application as it goes, and fails on growth.

Figures go to standard output. The build to test: ORVEK_DESKTOP_APP (default build/bin/orvek-menu-node).
"""

import argparse
import os
import random
import re
import signal
import stat
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
os.environ.setdefault("ORVEK_DESKTOP_APP", os.path.join(ROOT, "build", "bin", "orvek-menu-node"))
os.environ.setdefault("ORVEK_DESKTOP_DIRECTORY", os.path.join(ROOT, "testbed", "directory", "orvek-directory.mjs"))
os.environ.setdefault("ORVEK_DESKTOP_ARTIFACTS", os.path.join(ROOT, "build", "stress-artifacts"))
with open(os.path.join(ROOT, "CMakeLists.txt")) as cmake:
    os.environ.setdefault("ORVEK_DESKTOP_VERSION", re.search(r"project\(OrvekNode VERSION ([0-9.]+)", cmake.read())[1])

from desktop_session import DesktopSession, HarnessError, is_alive, wait_until  # noqa: E402
from orvek_app import RUNNING, STARTING_STATUSES, OrvekApp, StandInDirectory, status_of, wait_for_state  # noqa: E402

# What the application itself writes into its data folder, and nothing may be readable by others.
PRIVATE_FILES = ("config-node.toml", "config-rpc.toml", "node.log", "connectivity.log", "announcement-key.raw",
                 "app.lock")


def data_folder_problems(data):
    problems = []
    for name in os.listdir(data):
        path = os.path.join(data, name)
        info = os.lstat(path)
        if name.startswith(".") and ".tmp-" in name:
            problems.append(f"a temporary file left behind: {name} ({info.st_size} bytes)")
        if name in PRIVATE_FILES and stat.S_IMODE(info.st_mode) & 0o077:
            problems.append(f"{name} has mode {stat.S_IMODE(info.st_mode):04o}")
    key = os.path.join(data, "announcement-key.raw")
    if os.path.exists(key) and os.path.getsize(key) != 32:
        problems.append(f"the key file has {os.path.getsize(key)} bytes")
    folder_mode = stat.S_IMODE(os.stat(data).st_mode)
    if folder_mode & 0o077:
        problems.append(f"the data folder has mode {folder_mode:04o}")
    return problems


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def crash(runs, seed):
    rng = random.Random(seed)
    moments = {"starting": 0, "running": 0, "stopping": 0}
    problems = []
    with DesktopSession(name="stress-crash") as session, StandInDirectory(session.root) as directory:
        data = os.path.join(session.root, "data")
        for run in range(1, runs + 1):
            app = OrvekApp(session, data=data, ORVEK_DIRECTORY_URL=directory.url)
            with app.item().follow() as menu:
                kind = rng.choice(("starting", "running", "running", "stopping"))
                children = []
                if kind == "starting":
                    time.sleep(rng.uniform(0, 1.5))
                else:
                    wait_for_state(menu, app, RUNNING, 60, registry=None, announcement=None)
                    time.sleep(rng.uniform(0, 16))
                    children = app.node_pids() + app.runtime_pids()
                    if kind == "stopping" and status_of(menu.entries) == "Running":
                        _, fresh = menu.item.layout()
                        menu.item.event(next(e.id for e in fresh if e.label == "Stop Node"))
                        time.sleep(rng.uniform(0, 0.3))
                children = sorted(set(children) | set(app.node_pids() + app.runtime_pids()))
            moments[kind] += 1
            before = {name: read(os.path.join(data, name)) for name in ("config-node.toml", "config-rpc.toml")}
            os.kill(app.pid, signal.SIGKILL)
            app.wait_exit(5)
            killed = time.monotonic()
            try:
                wait_until(lambda: not any(is_alive(p) for p in children), 5, "the children to end")  # noqa: B023
            except HarnessError:
                problems.append(f"run {run}: children still running 5 s after the kill: "
                                f"{[p for p in children if is_alive(p)]}")
            ended = time.monotonic() - killed
            found = data_folder_problems(data)
            problems += [f"run {run} ({kind}): {p}" for p in found]

            # The next launch must work, and rewrites the configuration exactly as it was if it was whole.
            again = OrvekApp(session, data=data, ORVEK_DIRECTORY_URL=directory.url)
            with again.item().follow() as menu:
                wait_for_state(menu, again, RUNNING, 60, registry=None, announcement=None)
            for name, text in before.items():
                if text is not None and text != read(os.path.join(data, name)):
                    problems.append(f"run {run} ({kind}): {name} was partial or differed after the kill")
            os.kill(again.pid, signal.SIGTERM)
            again.wait_exit(30)
            print(f"run {run:3}: killed while {kind:8}, {len(children)} children gone in {ended:.2f} s, "
                  f"{len(found)} problems", flush=True)
    print(f"crash: {runs} runs ({moments}), {len(problems)} problems")
    for p in problems:
        print("  " + p)
    return not problems


def proc_figures(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    zombies = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if fields[0] == "Z" and int(fields[1]) == pid:
                    zombies += 1
            except (OSError, IndexError):
                pass
    return {"fds": len(os.listdir(f"/proc/{pid}/fd")), "rss_kb": int(status["VmRSS"].split()[0]),
            "threads": int(status["Threads"]), "zombies": zombies}


def soak(cycles, every):
    with DesktopSession(name="stress-soak") as session, StandInDirectory(session.root) as directory:
        app = OrvekApp(session, ORVEK_DIRECTORY_URL=directory.url)
        with app.item().follow() as menu:
            wait_for_state(menu, app, RUNNING, 60, registry=None, announcement=None)
            first = proc_figures(app.pid)
            print(f"cycle     0: {first}", flush=True)
            figures = [first]
            started = time.monotonic()
            for cycle in range(1, cycles + 1):
                menu.click("Stop Node", until=lambda: status_of(menu.entries) == "Stopped", timeout=30,
                           what="the node to stop")
                menu.click("Start Node", until=lambda: status_of(menu.entries) in STARTING_STATUSES | {"Running"},
                           timeout=30, what="the node to start")
                if cycle % every == 0:
                    figures.append(proc_figures(app.pid))
                    print(f"cycle {cycle:5}: {figures[-1]} ({time.monotonic() - started:.0f} s)", flush=True)
            wait_for_state(menu, app, RUNNING, 60, registry=None, announcement=None)
            last = proc_figures(app.pid)
        os.kill(app.pid, signal.SIGTERM)
        app.wait_exit(30)
    # Growth is judged after the first stretch, once the toolkit's caches have filled.
    base = figures[1] if len(figures) > 2 else first
    grew = {k: last[k] - base[k] for k in ("fds", "rss_kb", "threads", "zombies")}
    print(f"soak: {cycles} stop/start cycles; first {first}, after {every} cycles {base}, last {last}; "
          f"growth since cycle {every if len(figures) > 2 else 0}: {grew}")
    return grew["fds"] <= 0 and grew["zombies"] <= 0 and grew["threads"] <= 0 and grew["rss_kb"] < 2048


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("crash")
    c.add_argument("runs", type=int, nargs="?", default=100)
    c.add_argument("--seed", type=int, default=1)
    s = sub.add_parser("soak")
    s.add_argument("cycles", type=int, nargs="?", default=1000)
    s.add_argument("--every", type=int, default=50)
    args = parser.parse_args()
    ok = crash(args.runs, args.seed) if args.command == "crash" else soak(args.cycles, args.every)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
