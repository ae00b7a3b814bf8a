"""The Debian package kept current by apt, from the signed repository the release tool makes.

In a Debian root bootstrapped for the test (the release this machine runs, so that the package's
libraries are there), apt installs the package by name from a repository served on the loopback,
upgrades it when the release tool adds a newer version, and refuses the repository when its
signature is broken, made with another key or missing. Run by CTest as `python3 apt_repository_test.py
-v` with ORVEK_BUILD_DIR and ORVEK_SOURCE_DIR set; it needs root, debootstrap and Debian's archive.

Both versions are packages of the one build tree (build-deb --version makes the older), so the
program in each says the build's own version; the repository side is the release tool's own code.
"""

import base64
import functools
import glob
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

BUILD = Path(os.environ["ORVEK_BUILD_DIR"])
SOURCE = Path(os.environ["ORVEK_SOURCE_DIR"])
REPOSITORY_TOOL = SOURCE / "packaging/apt-repository"
RELEASE = SOURCE / "packaging/release"
KEYRING = "/usr/share/keyrings/orvek-menu-node-archive-keyring.gpg"
SOURCES = "/etc/apt/sources.list.d/orvek-menu-node.sources"


def run(*command, timeout=600, check=True, env=None):
    result = subprocess.run([str(c) for c in command], timeout=timeout, text=True, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check and result.returncode != 0:
        raise AssertionError(f"{command} exited {result.returncode}:\n{result.stdout[-6000:]}")
    return result


def os_release(field):
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith(field + "="):
            return line.split("=", 1)[1].strip('"')
    raise AssertionError(f"no {field} in /etc/os-release")


def debian_mirror():
    """The Debian archive apt uses here, as scripts/in-fresh-debian finds it."""
    texts = [Path(p).read_text() for p in glob.glob("/etc/apt/sources.list.d/*.sources") + ["/etc/apt/sources.list"]
             if Path(p).is_file()]
    for text in texts:
        match = re.search(r"^URIs:\s*(http\S*/debian/?)\s*$", text, re.M) or \
                re.search(r"^deb\s+(http\S*/debian/?)\s+[a-z]+\s", text, re.M)
        if match:
            return match.group(1)
    return "http://deb.debian.org/debian"


def project_version():
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_PROJECT_VERSION:"):
            return line.split("=", 1)[1]
    raise AssertionError("no CMAKE_PROJECT_VERSION in the build's cache")


def crc24(data):
    """The checksum of OpenPGP's ASCII armour."""
    crc = 0xB704CE
    for byte in data:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def break_signature(in_release):
    """The signed text intact and the signature's value changed in its last byte, under a well-formed
    armour with its checksum made anew: only the check of the signature itself can refuse it."""
    lines = in_release.read_text().split("\n")
    start = lines.index("", lines.index("-----BEGIN PGP SIGNATURE-----")) + 1
    end = next(i for i in range(start, len(lines)) if lines[i].startswith(("=", "-----END")))
    packet = bytearray(base64.b64decode("".join(lines[start:end])))
    packet[-1] ^= 0x01
    text = base64.b64encode(packet).decode()
    armour = [text[i:i + 64] for i in range(0, len(text), 64)]
    armour.append("=" + base64.b64encode(crc24(packet).to_bytes(3, "big")).decode())
    lines[start:end + lines[end].startswith("=")] = armour
    in_release.write_text("\n".join(lines))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class FreshRoot:
    """A minimal Debian root of this machine's release; commands run in it through chroot, with /proc
    and /dev mounted in a mount namespace of their own that goes with the command."""

    def __init__(self, path, suite):
        self.path = Path(path)
        mirror = debian_mirror()
        run("debootstrap", "--variant=minbase", suite, self.path, mirror, timeout=1200)
        # The same Debian as the build machine, its updates and security fixes included, so that the
        # package's dependencies are satisfied at the versions it was built against.
        sources = self.path / "etc/apt/sources.list.d/debian.sources"
        (self.path / "etc/apt/sources.list").unlink(missing_ok=True)
        sources.write_text(
            f"Types: deb\nURIs: {mirror}\nSuites: {suite} {suite}-updates\nComponents: main\n"
            "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
            f"Types: deb\nURIs: {re.sub(r'/debian/?$', '', mirror)}/debian-security\nSuites: {suite}-security\n"
            "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
        # This machine's own apt settings (a proxy, say), but never a proxy for the loopback.
        for conf in glob.glob("/etc/apt/apt.conf.d/*"):
            if run("dpkg", "-S", conf, check=False).returncode != 0:
                shutil.copy(conf, self.path / "etc/apt/apt.conf.d/")
        (self.path / "etc/apt/apt.conf.d/99loopback").write_text(
            'Acquire::http::Proxy::127.0.0.1 "DIRECT";\n')
        shutil.copy("/etc/resolv.conf", self.path / "etc/resolv.conf")

    def sh(self, script, check=True, timeout=900):
        inner = ('set -e; r=$1; mount -t proc proc "$r/proc"; mount --rbind /dev "$r/dev"; '
                 'mount --make-rslave "$r/dev"; exec chroot "$r" /usr/bin/env -i HOME=/root LC_ALL=C '
                 'DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin bash -ec "$2"')
        return run("unshare", "--mount", "--propagation", "private", "--", "bash", "-c", inner, "bash",
                   self.path, script, check=check, timeout=timeout)

    def file(self, path):
        return self.path / path.lstrip("/")


class AptRepository(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: it bootstraps a Debian root with debootstrap and runs apt in it")
        for tool, package in (("debootstrap", "debootstrap"), ("apt-ftparchive", "apt-utils"), ("gpg", "gnupg"),
                              ("unshare", "util-linux")):
            self.assertTrue(shutil.which(tool), f"{tool} is missing (scripts/setup installs {package})")
        self.tmp = Path(tempfile.mkdtemp(prefix="orvek-apt-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.site = self.tmp / "site"
        self.site.mkdir()
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(self.site)))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.url = f"http://127.0.0.1:{server.server_address[1]}"

    def package(self, version, keyring, url):
        out = self.tmp / f"deb-{version}"
        run(SOURCE / "packaging/build-deb", "--build-dir", BUILD, "--output", out, "--no-lintian",
            "--version", version, "--apt-keyring", keyring, "--apt-url", url)
        (deb,) = out.glob("*.deb")
        return deb

    @staticmethod
    def owners(root, *paths):
        """The package dpkg says each path belongs to."""
        listed = root.sh("dpkg-query -S " + " ".join(paths)).stdout
        return {path: package for package, path in (line.split(": ", 1) for line in listed.splitlines())}

    def test_apt_installs_and_upgrades_from_the_signed_repository_and_refuses_a_forged_one(self):
        suite = os_release("VERSION_CODENAME")
        debian = os_release("VERSION_ID")
        keys = self.tmp / "keys"
        keys.mkdir(mode=0o700)
        repo_key = keys / "repository.asc"
        run(RELEASE, "--new-repo-key", repo_key)
        self.assertEqual(repo_key.stat().st_mode & 0o777, 0o600)
        keyring = self.tmp / "archive-keyring.gpg"
        keyring.write_bytes(subprocess.run([RELEASE, "--repo-public-key", repo_key], check=True,
                                           stdout=subprocess.PIPE).stdout)

        # The packages name this loopback repository, so that the source the package installs is the
        # one the upgrade comes through.
        apt_url = f"{self.url}/apt"
        version_b = project_version()
        version_a = f"{version_b}~earlier"
        deb_a = self.package(version_a, keyring, apt_url)
        deb_b = self.package(version_b, keyring, apt_url)
        repository = self.site / "apt"
        run(RELEASE, "--add-debs", repository, "--repo-key", repo_key, deb_a)
        self.assertEqual((repository / "orvek-menu-node-archive-keyring.gpg").read_bytes(), keyring.read_bytes())

        root = FreshRoot(self.tmp / "root", suite)
        # What the README tells a person to do by hand: the keyring, then the source.
        shutil.copy(keyring, root.file(KEYRING))
        source_text = (f"Types: deb\nURIs: {apt_url}\nSuites: {suite}\nComponents: main\n"
                       f"Signed-By: {KEYRING}\n")
        root.file(SOURCES).write_text(source_text)
        root.sh("apt-get update -q && apt-get install -y -q --no-install-recommends orvek-menu-node", timeout=1500)
        installed = root.sh("dpkg-query -W -f '${Version}' orvek-menu-node").stdout
        self.assertEqual(installed, f"{version_a}+deb{debian}")
        # The package's own source took over the one written by hand: the same file, now its conffile.
        self.assertEqual(root.file(SOURCES).read_text(), source_text)
        self.assertIn(SOURCES, root.sh("dpkg-query -W -f '${Conffiles}' orvek-menu-node").stdout)
        self.assertEqual(root.file(KEYRING).read_bytes(), keyring.read_bytes())
        self.assertEqual(self.owners(root, SOURCES, KEYRING), {SOURCES: "orvek-menu-node", KEYRING: "orvek-menu-node"})

        # A newer release added to the same repository reaches the installed package through its source.
        run(RELEASE, "--add-debs", repository, "--repo-key", repo_key, deb_b)
        policy = root.sh("apt-get update -q && apt-cache policy orvek-menu-node").stdout
        self.assertIn(f"Installed: {version_a}+deb{debian}", policy)
        self.assertIn(f"Candidate: {version_b}+deb{debian}", policy)
        root.sh("apt-get upgrade -y -q")
        self.assertEqual(root.sh("dpkg-query -W -f '${Version}' orvek-menu-node").stdout, f"{version_b}+deb{debian}")
        self.assertEqual(root.sh("orvek-menu-node --version").stdout.strip().split()[-1], version_b)

        # A repository whose signature does not hold is refused: nothing of it reaches apt's lists.
        other_key = keys / "other.asc"
        run(RELEASE, "--new-repo-key", other_key)
        # apt words each refusal after its verifier (gpgv on Debian 12, sqv on 13); an error naming the
        # repository is what both say.
        for name in ("tampered", "broken-signature", "other-key", "unsigned"):
            with self.subTest(name):
                forged = self.site / name / "apt"
                if name == "other-key":
                    run(RELEASE, "--add-debs", forged, "--repo-key", other_key, deb_b)
                else:
                    shutil.copytree(repository, forged)
                for in_release in forged.glob("dists/*/InRelease"):
                    if name == "tampered":
                        # The signed text changed after signing, as a mirror that alters the indices would.
                        text = in_release.read_text()
                        in_release.write_text(text.replace("Label: Orvek Node", "Label: Orvek Nodf", 1))
                    if name == "broken-signature":
                        break_signature(in_release)
                    if name == "unsigned":
                        in_release.unlink()
                        (in_release.parent / "Release.gpg").unlink()
                parts = root.file(f"/etc/apt/forged/{name}")
                parts.mkdir(parents=True)
                (parts / "forged.sources").write_text(source_text.replace(apt_url, f"{self.url}/{name}/apt"))
                result = root.sh(f"apt-get update -q -o Dir::Etc::SourceList=/dev/null "
                                 f"-o Dir::Etc::SourceParts=/etc/apt/forged/{name}", check=False)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertRegex(result.stdout, rf"(?m)^E: .*{re.escape(self.url)}/{name}/apt")
                self.assertEqual(glob.glob(str(root.file(f"/var/lib/apt/lists/*_{name}_apt_*Packages*"))), [])

        # A Release past its Valid-Until is refused, as a copy served on by a mirror or a cache would
        # be; signed again as it is, it is accepted.
        expired = self.site / "expired" / "apt"
        run(RELEASE, "--add-debs", expired, "--repo-key", repo_key, "--valid-for", "2s", deb_b)
        self.assertRegex((expired / f"dists/{suite}/Release").read_text(), r"(?m)^Valid-Until: ")
        parts = root.file("/etc/apt/forged/expired")
        parts.mkdir(parents=True)
        (parts / "expired.sources").write_text(source_text.replace(apt_url, f"{self.url}/expired/apt"))
        # apt checks Valid-Until by default; a machine's own settings copied into the root (a lab's
        # mirror of old snapshots, say) may turn that off, and users' systems do not.
        update = ("apt-get update -q -o Acquire::Check-Valid-Until=true -o Acquire::Check-Date=true "
                  "-o Dir::Etc::SourceList=/dev/null "
                  "-o Dir::Etc::SourceParts=/etc/apt/forged/expired")
        time.sleep(3)
        result = root.sh(update, check=False)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertRegex(result.stdout, r"(?m)^E: .*expired")
        run(REPOSITORY_TOOL, "refresh", repo_key, expired)
        self.assertEqual(root.sh(update, check=False).returncode, 0)
        # That update knew no other source and dropped their lists; the next steps rely on them.
        root.sh("apt-get update -q")

        # Removing keeps the source, so that installing again finds the repository; purging removes it.
        # The keyring, outside /etc, goes with the package, and the package brings it back.
        root.sh("apt-get remove -y -q orvek-menu-node")
        self.assertEqual(root.file(SOURCES).read_text(), source_text)
        self.assertFalse(root.file(KEYRING).exists())
        root.sh("apt-get update -q && apt-get install -y -q --no-install-recommends orvek-menu-node")
        self.assertEqual(root.file(SOURCES).read_text(), source_text)
        self.assertEqual(root.file(KEYRING).read_bytes(), keyring.read_bytes())
        root.sh("apt-get purge -y -q orvek-menu-node")
        self.assertFalse(root.file(SOURCES).exists())
        self.assertFalse(root.file(KEYRING).exists())

    def test_piuparts_installs_upgrades_and_purges_a_release_style_package(self):
        """Debian's own check of a package's life: installed and purged in a minimal Debian, and
        upgraded from the previous version (from a repository) to this one, with nothing of it left
        behind and nothing of the system changed."""
        if not shutil.which("piuparts"):
            self.fail("piuparts is missing (scripts/setup installs it)")
        suite = os_release("VERSION_CODENAME")
        keys = self.tmp / "keys"
        keys.mkdir(mode=0o700)
        repo_key = keys / "repository.asc"
        run(RELEASE, "--new-repo-key", repo_key)
        keyring = self.tmp / "archive-keyring.gpg"
        keyring.write_bytes(subprocess.run([RELEASE, "--repo-public-key", repo_key], check=True,
                                           stdout=subprocess.PIPE).stdout)
        apt_url = f"{self.url}/apt"
        earlier = self.package(f"{project_version()}~earlier", keyring, apt_url)
        current = self.package(project_version(), keyring, apt_url)
        run(RELEASE, "--add-debs", self.site / "apt", "--repo-key", repo_key, earlier)
        # piuparts reads the earlier version through a path of its own: the package's own source, for
        # the repository's own path, names the keyring the chroot does not have before it is installed.
        (self.site / "piuparts").mkdir()
        (self.site / "piuparts/apt").symlink_to(self.site / "apt")
        result = run("piuparts", "--distribution", suite, "--mirror", f"{debian_mirror()} main",
                     "--extra-repo", f"deb [trusted=yes] {self.url}/piuparts/apt {suite} main",
                     "--tmpdir", self.tmp, "--log-file", self.tmp / "piuparts.log", current,
                     timeout=2400, check=False)
        log = (self.tmp / "piuparts.log").read_text() if (self.tmp / "piuparts.log").exists() else result.stdout
        self.assertEqual(result.returncode, 0, log[-8000:])
        self.assertIn("PASS: Installation and purging test.", log)
        self.assertIn("PASS: Installation, upgrade and purging tests.", log)


if __name__ == "__main__":
    unittest.main()
