"""The installed application, checked from outside with the tools a desktop and Debian use.

Run by CTest as `python3 install_test.py -v CLASS` with ORVEK_BUILD_DIR and ORVEK_SOURCE_DIR set; each
class installs the built tree afresh into temporary folders.
"""

import hashlib
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

BUILD = Path(os.environ["ORVEK_BUILD_DIR"])
SOURCE = Path(os.environ["ORVEK_SOURCE_DIR"])

ICON_SIZES = (16, 32, 48, 64, 128, 256, 512)
SYMBOLIC_ICON = "share/icons/hicolor/scalable/apps/orvek-menu-node-symbolic.svg"
RESOURCES = "lib/orvek-menu-node"
EXECUTABLES = {
    "bin/orvek-menu-node",
    f"{RESOURCES}/orvek-node",
    f"{RESOURCES}/orvek-rpc",
    f"{RESOURCES}/connectivity/orvek-network-runtime",
}
TREE = EXECUTABLES | {
    f"{RESOURCES}/orvek-menu-node-desktop.so",
    f"{RESOURCES}/orvek-menu-node-client.so",
    f"{RESOURCES}/orvek-menu-node-service.so",
    f"{RESOURCES}/orvek-alpha.json",
    f"{RESOURCES}/orvek-logo.png",
    f"{RESOURCES}/OrvekNode.icns",
    f"{RESOURCES}/connectivity/p2p/mac-main.mjs",
    "share/applications/orvek-menu-node.desktop",
    "share/metainfo/network.orvek.OrvekNode.metainfo.xml",
    "share/dbus-1/interfaces/network.orvek.OrvekNode.xml",
    "etc/xdg/autostart/orvek-menu-node.desktop",
    "lib/systemd/user/orvek-node.service",
} | {f"share/icons/hicolor/{n}x{n}/apps/orvek-menu-node.png" for n in ICON_SIZES} | {SYMBOLIC_ICON}

# Folder names a careless shell script or desktop entry would split, expand or mis-escape; a % is
# what GLib itself stumbles on, and "%U" looks like a field code.
AWKWARD = 'Orvek "Node" $HOME `id` 100% %U tree \\ with spaces'


def run(*command, env=None, timeout=120, check=True):
    result = subprocess.run([str(c) for c in command], env=env, timeout=timeout, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check and result.returncode != 0:
        raise AssertionError(f"{command} exited {result.returncode}:\n{result.stdout}")
    return result


def cmake_install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = str(destdir)
    run("cmake", "--install", BUILD, "--prefix", prefix, env=env)


def files_below(folder):
    return {str(p.relative_to(folder)) for p in Path(folder).rglob("*") if not p.is_dir()}


def project_version():
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_PROJECT_VERSION:"):
            return line.split("=", 1)[1]
    raise AssertionError("no CMAKE_PROJECT_VERSION in the build's cache")


def smoke_test(executable, data, **extra_env):
    """Runs the smoke test of an installed executable with its own data folder; returns its output."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVEK_")}
    env["ORVEK_APP_DATA"] = str(data)
    env.update(extra_env)
    result = run(executable, "--smoke-test", env=env, timeout=90, check=False)
    lines = result.stdout.splitlines()
    assert result.returncode == 0 and lines and lines[-1].startswith("PASS: "), (
        f"smoke test of {executable} exited {result.returncode}:\n{result.stdout}"
        + (Path(data, "node.log").read_text(errors="replace") if Path(data, "node.log").exists() else ""))
    return result.stdout


def exec_argv(desktop_entry):
    """The command a desktop would run for an entry, parsed by GLib as GNOME and Xfce do (an entry that
    GLib refuses fails here), with the field code %% made % as a launch makes it."""
    script = (
        "import sys, gi\n"
        "gi.require_version('Gio', '2.0')\n"
        "from gi.repository import Gio, GLib\n"
        "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
        "ok, argv = GLib.shell_parse_argv(info.get_commandline())\n"
        "print('\\0'.join(argv + [info.get_string('TryExec')]), end='')\n")
    *argv, try_exec = run("/usr/bin/python3", "-c", script, desktop_entry).stdout.split("\0")
    return [arg.replace("%%", "%") for arg in argv], try_exec


def unit_exec_start(unit):
    """ExecStart of a systemd unit, split into words as systemd splits the executable's (quotes, C
    escapes, specifiers; "$" stays as it is)."""
    (line,) = [l for l in unit.read_text().splitlines() if l.startswith("ExecStart=")]
    words, word, quoted, i, value = [], None, False, 0, line.removeprefix("ExecStart=")
    while i < len(value):
        c = value[i]
        if quoted and c == "\\":
            i += 1
            word += value[i]
        elif c == '"':
            quoted = not quoted
            word = word or ""
        elif c == " " and not quoted:
            if word is not None:
                words.append(word)
            word = None
        elif c == "%" and value[i + 1:i + 2] == c:
            word = (word or "") + c
            i += 1
        else:
            word = (word or "") + c
        i += 1
    if word is not None:
        words.append(word)
    return words


def verify_unit(test, unit):
    """systemd's own check of the unit, where systemd is installed (scripts/setup installs it). The
    manual page it names comes with the package only."""
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        return
    with tempfile.TemporaryDirectory(prefix="orvek-runtime-") as runtime:
        verify = subprocess.run([analyze, "--user", "verify", "--man=no", str(unit)], capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
    test.assertEqual((verify.returncode, verify.stderr), (0, ""), verify.stdout)


class InstallTree(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="orvek-install-"))
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_relocatable_tree(self):
        prefix = self.tmp / "prefix"
        cmake_install(prefix)
        self.assertEqual(files_below(prefix), TREE)
        for name in TREE:
            executable = bool(os.stat(prefix / name).st_mode & stat.S_IXUSR)
            self.assertEqual(executable, name in EXECUTABLES, name)

        for entry in ("share/applications/orvek-menu-node.desktop", "etc/xdg/autostart/orvek-menu-node.desktop"):
            run("desktop-file-validate", prefix / entry)
        metainfo = prefix / "share/metainfo/network.orvek.OrvekNode.metainfo.xml"
        run("appstreamcli", "validate", "--no-net", metainfo)
        component = ElementTree.parse(metainfo).getroot()
        self.assertEqual(component.findtext("launchable"), "orvek-menu-node.desktop")
        self.assertEqual(component.find("releases/release").get("version"), project_version(),
                         "the newest release in the metainfo is not the project's version")

        for n in ICON_SIZES:
            header = (prefix / f"share/icons/hicolor/{n}x{n}/apps/orvek-menu-node.png").read_bytes()[:24]
            self.assertEqual(struct.unpack(">II", header[16:24]), (n, n), f"icon in {n}x{n}")
        self.assertEqual(ElementTree.parse(prefix / SYMBOLIC_ICON).getroot().tag, "{http://www.w3.org/2000/svg}svg")

        # HTTP is the distribution's libcurl, so that its security fixes come with apt's upgrades; Qt
        # Network stays out of the application.
        linked = run("ldd", prefix / "bin/orvek-menu-node").stdout
        self.assertRegex(linked, r"libcurl\.so\.4 => /(usr/)?lib/[^ ]+/libcurl\.so\.4")
        self.assertNotIn("libQt6Network", linked)
        linked = run("ldd", prefix / RESOURCES / "orvek-menu-node-desktop.so").stdout
        self.assertNotIn("libQt6Network", linked)

    def test_system_prefix_puts_autostart_in_etc(self):
        root = self.tmp / "root"
        cmake_install("/usr", destdir=root)
        expected = {f"usr/{name}" for name in TREE if not name.startswith("etc/")}
        expected.add("etc/xdg/autostart/orvek-menu-node.desktop")
        self.assertEqual(files_below(root), expected)


class RelocatedTree(unittest.TestCase):
    def test_copied_tree_passes_smoke_test(self):
        tmp = Path(tempfile.mkdtemp(prefix="orvek-relocated-"))
        self.addCleanup(shutil.rmtree, tmp)
        cmake_install(tmp / "prefix")
        tree = tmp / AWKWARD
        shutil.copytree(tmp / "prefix", tree, symlinks=True)
        shutil.rmtree(tmp / "prefix")
        data = tmp / "data"
        data.mkdir(mode=0o700)

        smoke_test(tree / "bin/orvek-menu-node", data)
        rpc_path = str(tree / RESOURCES / "orvek-rpc").replace("\\", "\\\\").replace('"', '\\"')
        self.assertIn(f'rpc_path = "{rpc_path}"', (data / "config-node.toml").read_text())


def snapshot(folder):
    """Every entry below folder: a file's content digest, a link's target, or a folder's mark."""
    entries = {}
    for path in sorted(Path(folder).rglob("*")):
        name = str(path.relative_to(folder))
        if path.is_symlink():
            entries[name] = "link -> " + os.readlink(path)
        elif path.is_dir():
            entries[name] = "folder"
        else:
            entries[name] = hashlib.sha256(path.read_bytes()).hexdigest()
    return entries


class PerUserInstall(unittest.TestCase):
    maxDiff = None
    script = SOURCE / "scripts/install"

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="orvek-per-user-"))
        self.addCleanup(shutil.rmtree, self.tmp)

    def environment(self, home, **xdg):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVEK_", "XDG_DATA_HOME", "XDG_CONFIG_HOME"))}
        env.update(HOME=str(home), **xdg)
        return env

    def test_install_and_uninstall(self):
        # XDG folders count only when absolute; otherwise the defaults below HOME apply.
        # With XDG folders elsewhere, even ~/.local is created (and removed again) by the script.
        cases = [
            ("defaults", {}, ".local/share", ".config"),
            ("xdg folders", {"XDG_DATA_HOME": "{home}/xdg data", "XDG_CONFIG_HOME": "{home}/xdg config"},
             "xdg data", "xdg config"),
            ("relative xdg", {"XDG_DATA_HOME": "data", "XDG_CONFIG_HOME": "config"}, ".local/share", ".config"),
        ]
        for name, xdg, data_home, config_home in cases:
            with self.subTest(name):
                home = self.tmp / name / AWKWARD
                env = self.environment(home, **{k: v.format(home=home) for k, v in xdg.items()})
                data = home / data_home / "Orvek Menu Node"
                # A person's data and a neighbour's files, which must come through untouched.
                data.mkdir(parents=True)
                (data / "node.log").write_text("earlier run\n")
                if not xdg:
                    (home / ".local/bin").mkdir(parents=True)
                    (home / ".local/bin/other-tool").write_text("#!/bin/sh\n")
                (home / config_home / "autostart").mkdir(parents=True)
                (home / config_home / "autostart/other.desktop").write_text("[Desktop Entry]\n")
                before = snapshot(home)

                run(self.script, "--build-dir", BUILD, env=env)
                tree = home / ".local/opt/orvek-menu-node"
                executable = tree / "bin/orvek-menu-node"
                self.assertEqual(files_below(tree), TREE)
                self.assertEqual((home / ".local/bin/orvek-menu-node").resolve(), executable.resolve())
                entries = [home / data_home / "applications/orvek-menu-node.desktop",
                           home / config_home / "autostart/orvek-menu-node.desktop"]
                # GLib finds no program at a path holding a % (the %% of the entry stays in it until
                # the launch): env runs it from there.
                command = ["/usr/bin/env", str(executable)] if "%" in str(executable) else [str(executable)]
                for entry in entries:
                    run("desktop-file-validate", entry)
                    self.assertEqual(exec_argv(entry), (command, str(executable)), entry)
                # systemd cannot run a program whose path holds a quote or a backslash, as this one's does.
                self.assertFalse((home / data_home / "systemd/user/orvek-node.service").exists())
                for n in ICON_SIZES:
                    self.assertTrue((home / data_home / f"icons/hicolor/{n}x{n}/apps/orvek-menu-node.png").is_file())
                self.assertTrue((home / data_home / SYMBOLIC_ICON.removeprefix("share/")).is_file())
                if name == "defaults":
                    # The launcher link is how people start it from a terminal: resources must be
                    # found through it.
                    smoke_test(home / ".local/bin/orvek-menu-node", self.tmp / "smoke-data")

                # Installing again replaces the copy and still leaves one set of things to remove.
                run(self.script, "--build-dir", BUILD, env=env)
                run(self.script, "--uninstall", env=env)
                self.assertEqual(snapshot(home), before)
                self.assertIn("not installed", run(self.script, "--uninstall", env=env).stdout)

    def test_user_unit_runs_the_installed_tree_as_a_service(self):
        # As awkward as a path that systemd can run at all may be.
        home = self.tmp / "unit" / "home with $HOME, %h and `id`"
        env = self.environment(home)
        run(self.script, "--build-dir", BUILD, env=env)
        unit = home / ".local/share/systemd/user/orvek-node.service"
        executable = home / ".local/opt/orvek-menu-node/bin/orvek-menu-node"
        self.assertEqual(unit_exec_start(unit), [str(executable), "--service"])
        # The rest is the unit as shipped.
        shipped = (SOURCE / "packaging/orvek-node.service").read_text().splitlines()
        written = unit.read_text().splitlines()
        self.assertEqual([l for l in written if not l.startswith("ExecStart=")],
                         [l for l in shipped if not l.startswith("ExecStart=")])
        verify_unit(self, unit)
        run(self.script, "--uninstall", env=env)
        self.assertFalse(unit.exists())

    def test_installs_a_self_contained_release_tree(self):
        # As a person installs an unpacked release: the tree as it is, Qt and all, with the same
        # entries and the same clean removal.
        ready = self.tmp / "release/orvek-menu-node"
        # The system's Node.js in place of the pinned one the release tool would fetch: it runs where
        # the system has its own, and this test needs no network.
        run(SOURCE / "packaging/release", "--bundle", ready, "--build-dir", BUILD,
            env={**os.environ, "ORVEK_RELEASE_NODEJS": shutil.which("node")})
        home = self.tmp / "home"
        home.mkdir()
        env = self.environment(home)
        before = snapshot(home)
        run(self.script, "--tree", ready, env=env)
        tree = home / ".local/opt/orvek-menu-node"
        self.assertEqual(snapshot(tree), snapshot(ready))
        self.assertTrue((tree / "lib/libQt6Core.so.6").is_file())
        entry = home / ".local/share/applications/orvek-menu-node.desktop"
        run("desktop-file-validate", entry)
        # A plain home folder's entry runs the executable itself.
        self.assertEqual(exec_argv(entry)[0], [str(tree / "bin/orvek-menu-node")])
        smoke_test(home / ".local/bin/orvek-menu-node", self.tmp / "smoke-data")
        # The tree's libraries come before LD_LIBRARY_PATH's: a folder there holding other libraries
        # under the tree's names (as a Qt installed by its own installer leaves) changes nothing.
        libraries = sorted(p for p in (tree / "lib").iterdir() if ".so." in p.name)
        poisoned = self.tmp / "other-libraries"
        poisoned.mkdir()
        for library, impostor in zip(libraries, libraries[1:] + libraries[:1]):
            shutil.copy(impostor, poisoned / library.name)
        smoke_test(home / ".local/bin/orvek-menu-node", self.tmp / "smoke-data-poisoned", LD_LIBRARY_PATH=str(poisoned))
        # The connectivity runtime runs on the Node.js the tree carries, with the same protection, even
        # where the system has its own.
        script = self.tmp / "which-node.mjs"
        script.write_text("console.log(process.execPath)\n")
        runtime = run(tree / RESOURCES / "connectivity/orvek-network-runtime", script,
                      env={"PATH": "/usr/bin:/bin", "LD_LIBRARY_PATH": str(poisoned)})
        self.assertEqual(runtime.stdout.strip(), str(tree / RESOURCES / "connectivity/nodejs"))
        run(self.script, "--uninstall", env=env)
        self.assertEqual(snapshot(home), before)
        refused = run(self.script, "--tree", self.tmp / "release", env=env, check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("not an Orvek Node tree", refused.stdout)

    def test_refuses_a_tree_it_did_not_install(self):
        home = self.tmp / "home"
        tree = home / ".local/opt/orvek-menu-node"
        tree.mkdir(parents=True)
        (tree / "mine").write_text("x")
        before = snapshot(home)
        result = run(self.script, "--build-dir", BUILD, env=self.environment(home), check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("not installed by this script", result.stdout)
        self.assertEqual(snapshot(home), before)


class DesktopLaunch(unittest.TestCase):
    """The menu entry scripts/install writes, launched the way a desktop launches it, beside a real
    tray host: the application that comes up is the installed one and shows its tray item."""

    def test_menu_entry_starts_the_installed_application(self):
        import signal
        import sys
        sys.path.insert(0, str(SOURCE / "tests/desktop"))
        from desktop_session import DesktopSession, is_alive, wait_until

        with DesktopSession(name="install-launch") as session:
            home = Path(session.root) / AWKWARD
            home.mkdir()
            # No directory service is reachable from a test; a closed loopback port stands in.
            env = session.environment(HOME=home, ORVEK_DIRECTORY_URL="http://127.0.0.1:9")
            run(PerUserInstall.script, "--build-dir", BUILD, env=env)
            self.addCleanup(run, PerUserInstall.script, "--uninstall", env=env)
            entry = Path(env["XDG_DATA_HOME"], "applications/orvek-menu-node.desktop")

            self.assertEqual(session.spawn("gio", ["gio", "launch", entry], env=env).wait(timeout=30), 0)
            item = session.pump(lambda: next(iter(session.items()), None), 30, "the tray item of Orvek Node")
            self.assertEqual(os.readlink(f"/proc/{item.pid}/exe"),
                             str(home / ".local/opt/orvek-menu-node/bin/orvek-menu-node"))
            os.kill(item.pid, signal.SIGTERM)
            wait_until(lambda: not is_alive(item.pid), 30, "Orvek Node to quit")


class DebianPackage(unittest.TestCase):
    def test_package_builds_and_lintian_finds_no_error(self):
        out = Path(tempfile.mkdtemp(prefix="orvek-deb-"))
        self.addCleanup(shutil.rmtree, out)
        # The repository's public key, as a release hands it to build-deb.
        keys = out / "keys"
        keys.mkdir(mode=0o700)
        run(SOURCE / "packaging/release", "--new-repo-key", keys / "repository.asc")
        keyring = out / "keyring.gpg"
        keyring.write_bytes(subprocess.run([SOURCE / "packaging/release", "--repo-public-key", keys / "repository.asc"],
                                           check=True, stdout=subprocess.PIPE).stdout)
        # build-deb runs lintian and fails on any error it reports.
        result = run(SOURCE / "packaging/build-deb", "--build-dir", BUILD, "--output", out / "released",
                     "--apt-keyring", keyring, timeout=300)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ", "lintian: 0 errors and 0 warnings")
        (deb,) = (out / "released").glob("orvek-menu-node_*.deb")

        contents = {line.split()[-1].removeprefix("./") for line in run("dpkg-deb", "-c", deb).stdout.splitlines()
                    if not line.startswith("d")}
        expected = {f"usr/{name}" for name in TREE if not name.startswith("etc/")} | {
            "etc/xdg/autostart/orvek-menu-node.desktop",
            "usr/share/doc/orvek-menu-node/copyright",
            "usr/share/doc/orvek-menu-node/changelog.gz",
            "usr/share/man/man1/orvek-menu-node.1.gz",
            "usr/share/lintian/overrides/orvek-menu-node",
        }
        apt_files = {
            "etc/apt/sources.list.d/orvek-menu-node.sources",
            "usr/share/keyrings/orvek-menu-node-archive-keyring.gpg",
        }
        self.assertEqual(contents, expected | apt_files)
        unpacked = out / "unpacked"
        run("dpkg-deb", "-x", deb, unpacked)
        suite = next(line.split("=", 1)[1] for line in Path("/etc/os-release").read_text().splitlines()
                     if line.startswith("VERSION_CODENAME="))
        self.assertEqual((unpacked / "etc/apt/sources.list.d/orvek-menu-node.sources").read_text(),
                         "Types: deb\nURIs: https://updates.orvek.network/apt\nSuites: " + suite + "\n"
                         "Components: main\nSigned-By: /usr/share/keyrings/orvek-menu-node-archive-keyring.gpg\n")
        self.assertEqual((unpacked / "usr/share/keyrings/orvek-menu-node-archive-keyring.gpg").read_bytes(),
                         keyring.read_bytes())

        # A developer's package, without the repository's key, names no source apt could not verify.
        run(SOURCE / "packaging/build-deb", "--build-dir", BUILD, "--output", out / "developer", "--no-lintian",
            timeout=300)
        (developer,) = (out / "developer").glob("orvek-menu-node_*.deb")
        listed = run("dpkg-deb", "-c", developer).stdout
        self.assertNotIn("sources.list.d", listed)
        self.assertNotIn("keyrings", listed)

        depends = run("dpkg-deb", "-f", deb, "Depends").stdout
        # Debian 13 renamed some of these for 64-bit time (libcurl4t64, libqt6widgets6t64, …).
        for package in ("libqt6widgets6", "libcurl4", "libsodium23", "qt6-image-formats-plugins", "nodejs"):
            self.assertIn(package, depends)
        self.assertNotIn("libqt6network6", depends)
        # Each Debian has its own package, named by its release.
        debian = Path("/etc/debian_version").read_text().split(".")[0]
        self.assertEqual(run("dpkg-deb", "-f", deb, "Version").stdout.strip(), f"{project_version()}+deb{debian}")
        self.assertEqual(deb.name, f"orvek-menu-node_{project_version()}+deb{debian}_{run('dpkg', '--print-architecture').stdout.strip()}.deb")
        conffiles = run("dpkg-deb", "--info", deb, "conffiles").stdout.split()
        self.assertEqual(conffiles, ["/etc/apt/sources.list.d/orvek-menu-node.sources",
                                     "/etc/xdg/autostart/orvek-menu-node.desktop"])
        # The only maintainer scripts are debhelper's record of the user unit (enabled by nobody):
        # nothing that could touch a user's home or data folder.
        control = run("dpkg-deb", "--info", deb).stdout
        for script in ("preinst", "prerm"):
            self.assertNotIn(f" {script} ", control)
        scripts = out / "control"
        run("dpkg-deb", "--control", deb, scripts)
        for script in ("postinst", "postrm"):
            text = (scripts / script).read_text()
            commands = {line.split()[0] for line in text.splitlines()
                        if line.strip() and not line.lstrip().startswith(("#", "if", "fi", "then", "else"))}
            self.assertLessEqual(commands, {"set", "deb-systemd-helper"}, f"{script}:\n{text}")
            self.assertIn("Automatically added by dh_installsystemduser", text)
            for word in ("/home", "HOME", "rm ", "Orvek Menu Node"):
                self.assertNotIn(word, text)


if __name__ == "__main__":
    unittest.main()
