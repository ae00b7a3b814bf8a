#!/usr/bin/python3
"""Crash and soak runs of the real application on a test desktop (Xvfb, private bus, xfce4-panel),
with the development node, the bundled connectivity runtime and the stand-in directory service.

  crash N   N times: launch, let it run for a random while (starting, refreshing, announcing,
            stopping) or until it publishes a new key file (held there by strace), SIGKILL it; then
            check that no child of ours runs, that every file of the data folder is whole and
            private, and that the next launch clears what the kill left and gets to "Running".
  swap N    the updater's unpacking and swap (the real code, in a small driver) killed N times at
            random: the installation path must hold a whole tree, old or new, every time.
  soak N    one application, N stop/start cycles through the menu; prints descriptors, memory,
            zombies and runtime starts as it goes, and fails on growth.

Figures go to standard output. The build to test: ORVEK_DESKTOP_APP (default build/bin/orvek-menu-node).
"""

import argparse
import os
import random
import re
import signal
import subprocess
import tempfile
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

from desktop_session import DesktopSession, HarnessError, is_alive, shown_text, wait_until  # noqa: E402
from orvek_app import RUNNING, STARTING_STATUSES, OrvekApp, StandInDirectory, status_of, wait_for_state  # noqa: E402

# What the application itself writes into its data folder, and nothing may be readable by others.
PRIVATE_FILES = ("config-node.toml", "config-rpc.toml", "node.log", "connectivity.log", "announcement-key.raw",
                 "app.lock")


def temporaries(data):
    return [name for name in os.listdir(data) if name.startswith(".") and ".tmp-" in name]


def data_folder_problems(data):
    problems = []
    for name in os.listdir(data):
        path = os.path.join(data, name)
        info = os.lstat(path)
        if name in PRIVATE_FILES and stat.S_IMODE(info.st_mode) & 0o077:
            problems.append(f"{name} has mode {stat.S_IMODE(info.st_mode):04o}")
        if name in temporaries(data) and stat.S_IMODE(info.st_mode) & 0o077:
            problems.append(f"the temporary {name} has mode {stat.S_IMODE(info.st_mode):04o}")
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


def click_until(session, menu, label, reacted, timeout=30):
    """Clicks the entry, with its id read fresh, until the menu shows that it reacted. A click on an id
    that a rebuild has just retired is dropped without a word, so an unanswered click is made again
    after half a second, never on a disabled entry: a click that did land is never doubled."""
    deadline = time.monotonic() + timeout
    while not reacted():
        if time.monotonic() > deadline:
            raise HarnessError(f"no reaction to {label!r} within {timeout} s: {status_of(menu.item.layout()[1])!r}")
        _, fresh = menu.item.layout()
        matches = [e for e in fresh if shown_text(e.label) == label and e.visible and e.enabled]
        if matches:
            menu.item.event(matches[0].id)
        try:
            session.pump(reacted, 0.5, f"the reaction to {label!r}")
        except HarnessError:
            pass


def until_running(session, menu, also=lambda: True, timeout=60):
    """The first refresh after a start usually finds the node's RPC not up yet and the next tick is
    15 s away: "Refresh Status" is clicked, as a person would, until the menu shows "Running"."""
    click_until(session, menu, "Refresh Status", lambda: status_of(menu.item.layout()[1]) == "Running" and also(),
                timeout)


def slowed_key_publishing(pid, rng):
    """Holds the application's publishing of its key file for three seconds by delaying the one system
    call that names it (renameat2, which nothing else of the application uses once it runs), before
    the call (the key complete under its temporary name) or after it (named, its folder not yet
    flushed), so that a kill lands in that moment every time. Returns the tracer and the side held."""
    side = rng.choice(("delay_enter", "delay_exit"))
    tracer = subprocess.Popen(["strace", "-qq", "-p", str(pid), "-e", "trace=renameat2",
                               "-e", f"inject=renameat2:{side}=3000000", "-o", "/dev/null"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: tracer_of(pid), 10, "strace to attach")
    return tracer, side


def tracer_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("TracerPid:")).split()[1])


def tracing_stop(pid):
    """The process stands in a tracer's stop: here, inside the held system call."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "t"


def crash(runs, seed):
    rng = random.Random(seed)
    moments = {"starting": 0, "running": 0, "stopping": 0, "key": 0}
    left = {"temporaries after the kill": 0, "keys missing after the kill": 0, "key publishing missed": 0}
    problems = []
    with DesktopSession(name="stress-crash") as session, StandInDirectory(session.root) as directory:
        data = os.path.join(session.root, "data")
        for run in range(1, runs + 1):
            kind = rng.choice(("starting", "running", "running", "stopping", "key"))
            key = os.path.join(data, "announcement-key.raw")
            if kind == "key" and os.path.exists(key):
                os.unlink(key)  # as on a first launch: the key is created at the first announcement
            app = OrvekApp(session, data=data, ORVEK_DIRECTORY_URL=directory.url)
            tracer = None
            if kind == "key":
                tracer, side = slowed_key_publishing(app.pid, rng)
            with app.item().follow() as menu:
                children = []
                if kind == "starting":
                    time.sleep(rng.uniform(0, 1.5))
                elif kind == "key":
                    # Watched on the disk only: the application answers nobody while it is held, and
                    # the refresh that announces comes by itself within 15 s.
                    written = (lambda: temporaries(data)) if side == "delay_enter" else (lambda: os.path.exists(key))
                    held = wait_until(lambda: (written() and tracing_stop(app.pid) and "held") or  # noqa: B023
                                      (os.path.exists(key) and not temporaries(data) and  # noqa: B023
                                       not tracing_stop(app.pid) and side == "delay_enter" and "missed"),  # noqa: B023
                                      40, "the key file to be written", interval=0.005)
                    if held == "held":
                        time.sleep(rng.uniform(0, 2.5))
                    else:
                        left["key publishing missed"] += 1
                else:
                    until_running(session, menu)
                    time.sleep(rng.uniform(0, 16))
                    children = app.node_pids() + app.runtime_pids()
                    if kind == "stopping" and status_of(menu.item.layout()[1]) == "Running":
                        _, fresh = menu.item.layout()
                        menu.item.event(next(e.id for e in fresh if e.label == "Stop Node"))
                        time.sleep(rng.uniform(0, 0.3))
                children = sorted(set(children) | set(app.node_pids() + app.runtime_pids()))
            moments[kind] += 1
            before = {name: read(os.path.join(data, name)) for name in ("config-node.toml", "config-rpc.toml")}
            os.kill(app.pid, signal.SIGKILL)
            app.wait_exit(5)
            killed = time.monotonic()
            if tracer:
                tracer.wait(10)
            try:
                wait_until(lambda: not any(is_alive(p) for p in children), 5, "the children to end")  # noqa: B023
            except HarnessError:
                problems.append(f"run {run}: children still running 5 s after the kill: "
                                f"{[p for p in children if is_alive(p)]}")
            ended = time.monotonic() - killed
            found = data_folder_problems(data)
            problems += [f"run {run} ({kind}): {p}" for p in found]
            stray = temporaries(data)
            left["temporaries after the kill"] += len(stray)
            left["keys missing after the kill"] += kind == "key" and not os.path.exists(key)
            seed_before = read(key)

            # The next launch must work, clears what the kill left half done, and rewrites the
            # configuration exactly as it was if it was whole.
            again = OrvekApp(session, data=data, ORVEK_DIRECTORY_URL=directory.url)
            with again.item().follow() as menu:
                until_running(session, menu, lambda: os.path.exists(key))
            problems += [f"run {run} ({kind}): after the next launch, {t} is still there" for t in temporaries(data)]
            problems += [f"run {run} ({kind}): after the next launch, {p}" for p in data_folder_problems(data)]
            if seed_before is not None and read(key) != seed_before:
                problems.append(f"run {run} ({kind}): the next launch replaced a whole key")
            for name, text in before.items():
                if text is not None and text != read(os.path.join(data, name)):
                    problems.append(f"run {run} ({kind}): {name} was partial or differed after the kill")
            os.kill(again.pid, signal.SIGTERM)
            again.wait_exit(30)
            detail = f" ({side}, {'no key' if seed_before is None else 'whole key'}, {len(stray)} temporaries)" \
                if kind == "key" else ""
            print(f"run {run:3}: killed while {kind:8}{detail}, {len(children)} children gone in {ended:.2f} s, "
                  f"{len(found)} problems", flush=True)
    print(f"crash: {runs} runs ({moments}), {left}, {len(problems)} problems")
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
    kb = lambda name: int(status[name].split()[0])  # noqa: E731
    # Anonymous memory is the heap and the stacks; file-backed is code, fonts and icon caches mapped in.
    return {"fds": len(os.listdir(f"/proc/{pid}/fd")), "rss_kb": kb("VmRSS"), "anon_kb": kb("RssAnon"),
            "file_kb": kb("RssFile"), "threads": int(status["Threads"]), "zombies": zombies}


def runtime_starts(data):
    try:
        with open(os.path.join(data, "connectivity.log"), errors="replace") as f:
            return f.read().count("stand-in connectivity runtime started")
    except FileNotFoundError:
        return 0


def soak(cycles, every):
    with DesktopSession(name="stress-soak") as session, StandInDirectory(session.root) as directory:
        app = OrvekApp(session, ORVEK_DIRECTORY_URL=directory.url)
        with app.item().follow() as menu:
            wait_for_state(menu, app, RUNNING, 60, registry=None, announcement=None)
            first = proc_figures(app.pid)
            print(f"cycle     0: {first}", flush=True)
            figures = [first]
            started = time.monotonic()
            phases = [0.0, 0.0, 0.0]
            for cycle in range(1, cycles + 1):
                # Each half of a cycle ends on what the menu shows, never on a fixed pause.
                # The status is read from the menu as the panel would fetch it on opening: the
                # follower sees a change only once Qt announces it, which can lag by seconds.
                status = lambda: status_of(menu.item.layout()[1])  # noqa: E731
                t0 = time.monotonic()
                click_until(session, menu, "Stop Node", lambda: status() == "Stopped")
                t1 = time.monotonic()
                click_until(session, menu, "Start Node", lambda: status() in STARTING_STATUSES | {"Running"})
                t2 = time.monotonic()
                # The first refresh after a start usually finds the node's RPC not up yet and the next
                # tick is 15 s away: "Refresh Status" is clicked, as a person would, until "Running".
                click_until(session, menu, "Refresh Status", lambda: status() == "Running", 60)
                phases = [a + b for a, b in zip(phases, (t1 - t0, t2 - t1, time.monotonic() - t2))]
                # The follower keeps every menu it held for the desktop tests; here that would only
                # grow the harness.
                del menu.seen[:-1]
                if cycle % every == 0:
                    figures.append(proc_figures(app.pid))
                    print(f"cycle {cycle:5}: {figures[-1]} runtime starts {runtime_starts(app.data)} "
                          f"({time.monotonic() - started:.0f} s; stop/start/running "
                          f"{'/'.join(f'{p / cycle:.1f}' for p in phases)} s a cycle)", flush=True)
            elapsed = time.monotonic() - started
            wait_for_state(menu, app, RUNNING, 60, registry=None, announcement=None)
            last = proc_figures(app.pid)
        os.kill(app.pid, signal.SIGTERM)
        app.wait_exit(30)
        starts = runtime_starts(app.data)
    # Growth is judged after the first stretch, once the toolkit's caches have filled.
    base = figures[1] if len(figures) > 2 else first
    grew = {k: last[k] - base[k] for k in ("fds", "rss_kb", "anon_kb", "file_kb", "threads", "zombies")}
    print(f"soak: {cycles} stop/start cycles in {elapsed:.0f} s ({elapsed / cycles:.2f} s a cycle), "
          f"{starts} runtime starts; first {first}, after {every} cycles {base}, last {last}; "
          f"growth since cycle {every if len(figures) > 2 else 0}: {grew}")
    return grew["fds"] <= 0 and grew["zombies"] <= 0 and grew["threads"] <= 0 and grew["rss_kb"] < 2048


SWAP_FILES = ("bin/orvek-menu-node", "lib/orvek-menu-node/orvek-alpha.json",
              "lib/orvek-menu-node/connectivity/p2p/mac-main.mjs", "share/applications/orvek.desktop")


def tree_generation(root):
    """The generation of the tree at `root` when it is whole (every file there, each all of one
    generation, all the same); else a description of what is wrong."""
    generations = set()
    for name in SWAP_FILES:
        text = read(os.path.join(root, name))
        if text is None:
            return f"{name} is missing"
        lines = set(text.splitlines())
        if len(lines) != 1 or len(text) < 64 * 1024:
            return f"{name} is partial"
        generations |= lines
    return generations.pop().decode() if len(generations) == 1 else f"the files are of {sorted(generations)}"


def swap(runs, seed):
    """The updater's unpacking and swap (the real code, in build/tests/update/orvek_swap_driver) in a
    loop, killed at random moments: the installation path must hold a whole tree every time, and the
    next run must go on from whatever was left."""
    rng = random.Random(seed)
    driver = os.path.join(ROOT, "build", "tests", "update", "orvek_swap_driver")
    folder = tempfile.mkdtemp(prefix="orvek-swap-")
    root = os.path.join(folder, "orvek-menu-node")
    problems, seen, generations = [], {"staging left": 0, "previous left": 0}, []
    try:
        for run in range(1, runs + 1):
            process = subprocess.Popen([driver, folder], stderr=subprocess.PIPE)
            # Long enough for a few swaps, and for the first to have made the tree.
            time.sleep(rng.uniform(0.05, 0.4) if run > 1 else 1.0)
            process.kill()
            process.wait()
            if process.returncode != -signal.SIGKILL:
                problems.append(f"run {run}: the driver ended by itself: {process.stderr.read().decode()}")
            process.stderr.close()
            found = tree_generation(root)
            if not found.startswith("generation "):
                problems.append(f"run {run}: the installation is not whole: {found}")
            generations.append(found)
            seen["staging left"] += os.path.exists(os.path.join(folder, ".orvek-menu-node.update"))
            seen["previous left"] += os.path.exists(os.path.join(folder, ".orvek-menu-node.previous"))
    finally:
        subprocess.run(["rm", "-rf", folder], check=False)
    print(f"swap: {runs} kills, {seen}, generations at the kills from {generations[0]!r} to {generations[-1]!r}; "
          f"{len(problems)} problems")
    for p in problems:
        print("  " + p)
    return not problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("crash")
    c.add_argument("runs", type=int, nargs="?", default=100)
    c.add_argument("--seed", type=int, default=1)
    w = sub.add_parser("swap")
    w.add_argument("runs", type=int, nargs="?", default=1000)
    w.add_argument("--seed", type=int, default=1)
    s = sub.add_parser("soak")
    s.add_argument("cycles", type=int, nargs="?", default=1000)
    s.add_argument("--every", type=int, default=50)
    args = parser.parse_args()
    if args.command == "crash":
        ok = crash(args.runs, args.seed)
    elif args.command == "swap":
        ok = swap(args.runs, args.seed)
    else:
        ok = soak(args.cycles, args.every)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
