#!/usr/bin/python3
"""packaging/release: its release keys, and its packing and signing, read back by orvek-release-check
(the application's own feed and archive checks) the way an installed application reads an update."""

import datetime
import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

BUILD = Path(os.environ["ORVEK_BUILD_DIR"])
SOURCE = Path(os.environ["ORVEK_SOURCE_DIR"])
CHECK = Path(os.environ["ORVEK_RELEASE_CHECK"])
TOOL = SOURCE / "packaging/release"


def run(*args, check=True, cwd=None):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=check, cwd=cwd)


class ReleaseTool(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="orvek-release-tool-"))
        cls.key = cls.work / "keys/release.pem"
        cls.key.parent.mkdir()
        made = run(TOOL, "--new-key", cls.key)
        cls.public = made.stdout.splitlines()[0].removeprefix("public key ")
        # The smallest tree that the checks take for an installation.
        cls.tree = cls.work / "tree"
        (cls.tree / "bin").mkdir(parents=True)
        (cls.tree / "lib/orvek-menu-node").mkdir(parents=True)
        (cls.tree / "bin/orvek-menu-node").write_text("#!/bin/sh\n")
        (cls.tree / "bin/orvek-menu-node").chmod(0o755)
        (cls.tree / "lib/orvek-menu-node/orvek-menu-node-desktop.so").write_bytes(b"\x7fELF")
        (cls.tree / "lib/orvek-menu-node/orvek-alpha.json").write_text("{}\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def pack(self, out, key=None, version="1.2.3", tree=None, check=True, valid_for=None):
        return run(TOOL, "--pack", tree or self.tree, "--version", version, "--key", key or self.key,
                   "--output", out, "--build-dir", BUILD, "--arch-name", "x86_64",
                   "--base-url", "https://updates.example.org/linux/x86_64",
                   *(["--valid-for", valid_for] if valid_for else []), check=check)

    def checked(self, folder, key=None, archive=None, architecture="x86_64"):
        archive = archive or folder / "orvek-menu-node-1.2.3-x86_64.tar.zst"
        return run(CHECK, "--key", key or self.public, "--feed", folder / "feed.json", "--archive", archive,
                   "--architecture", architecture, check=False)

    def verifies(self, statement, signature_hex):
        """Whether the release key signed `statement`, checked by openssl rather than our own code."""
        scratch = Path(tempfile.mkdtemp(dir=self.work))
        (scratch / "statement").write_bytes(statement)
        (scratch / "signature").write_bytes(bytes.fromhex(signature_hex))
        run("openssl", "pkey", "-in", self.key, "-pubout", "-out", scratch / "public.pem")
        return run("openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", scratch / "public.pem",
                   "-in", scratch / "statement", "-sigfile", scratch / "signature", check=False).returncode == 0

    def test_new_key(self):
        self.assertEqual(stat.S_IMODE(self.key.stat().st_mode), 0o600)
        self.assertRegex(self.public, "^[0-9a-f]{64}$")
        self.assertEqual(run(TOOL, "--public-key", self.key).stdout.strip(), self.public)
        second = run(TOOL, "--new-key", self.work / "k2").stdout
        self.assertNotIn(self.public, second)
        self.assertIn(f"-DORVEK_UPDATE_PUBLIC_KEY={run(TOOL, '--public-key', self.work / 'k2').stdout.strip()}", second)
        for where, why in ((self.key, "exists already"), (SOURCE / "release-key.pem", "inside the repository"),
                           (SOURCE / "build/release-key.pem", "inside the repository")):
            with self.subTest(where=str(where)):
                refused = run(TOOL, "--new-key", where, check=False)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn(why, refused.stderr)
        self.assertFalse((SOURCE / "release-key.pem").exists())

    def test_a_key_others_can_read_is_not_used(self):
        loose = self.work / "loose.pem"
        shutil.copy(self.key, loose)
        loose.chmod(0o640)
        refused = self.pack(self.work / "loose-out", key=loose, check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("can be read by others", refused.stderr)
        self.assertFalse((self.work / "loose-out").exists())

    def test_the_release_is_what_the_application_accepts(self):
        out = self.work / "out"
        self.pack(out)
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["feed.json", "orvek-menu-node-1.2.3-x86_64.tar.zst"])
        feed = json.loads((out / "feed.json").read_text())
        self.assertEqual(feed["url"], "https://updates.example.org/linux/x86_64/orvek-menu-node-1.2.3-x86_64.tar.zst")
        self.assertEqual(feed["size"], (out / "orvek-menu-node-1.2.3-x86_64.tar.zst").stat().st_size)
        self.assertEqual((out / "orvek-menu-node-1.2.3-x86_64.tar.zst").read_bytes()[:4], b"\x28\xb5\x2f\xfd",
                         "compressed with zstd")
        accepted = self.checked(out)
        self.assertEqual(accepted.returncode, 0, accepted.stdout)
        self.assertTrue(accepted.stdout.startswith("PASS: version 1.2.3 for x86_64"))
        self.assertEqual((feed["product"], feed["architecture"]), ("orvek-menu-node", "x86_64"))
        # Signed for two weeks by default, from now.
        signed = datetime.datetime.strptime(feed["signed"], "%Y-%m-%dT%H:%M:%SZ")
        expires = datetime.datetime.strptime(feed["expires"], "%Y-%m-%dT%H:%M:%SZ")
        self.assertEqual(expires - signed, datetime.timedelta(days=14))
        self.assertLess(abs(signed - datetime.datetime.utcnow()), datetime.timedelta(minutes=2))
        # Releases made before the signed architecture and expiry read only the first statement, in
        # exactly these bytes: through it they update to this release and so to the checks above.
        legacy = f"orvek-menu-node release\nversion 1.2.3\nsize {feed['size']}\nsha256 {feed['sha256']}\n"
        self.assertTrue(self.verifies(legacy.encode(), feed["signature"]))
        self.assertFalse(self.verifies(legacy.replace("1.2.3", "1.2.4").encode(), feed["signature"]))
        # The same tree packs to the same bytes.
        again = self.work / "again"
        self.pack(again)
        self.assertEqual((out / "orvek-menu-node-1.2.3-x86_64.tar.zst").read_bytes(),
                         (again / "orvek-menu-node-1.2.3-x86_64.tar.zst").read_bytes())

    def test_tampered_copies_are_refused(self):
        out = self.work / "tamper"
        self.pack(out)
        archive = (out / "orvek-menu-node-1.2.3-x86_64.tar.zst").read_bytes()
        feed = json.loads((out / "feed.json").read_text())
        other = self.work / "keys/other.pem"
        run(TOOL, "--new-key", other)
        other_public = run(TOOL, "--public-key", other).stdout.strip()

        def flipped(data, at):
            return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]

        cases = [
            ("a byte of the archive", dict(archive=flipped(archive, len(archive) // 2)), "SHA-256"),
            ("the archive grown", dict(archive=archive + b"\0" * 512), "bytes where"),
            ("the version raised", dict(feed={**feed, "version": "9.9.9"}), "not signed"),
            ("the size and hash of another archive", dict(archive=archive + b"\0" * 512, feed={
                **feed, "size": len(archive) + 512}), "not signed"),
            ("a byte of the signature", dict(feed={**feed, "signature_v2": (
                "0" if feed["signature_v2"][0] != "0" else "1") + feed["signature_v2"][1:]}), "not signed"),
            ("another architecture claimed", dict(feed={**feed, "architecture": "aarch64"}), "not signed"),
            ("a later expiry claimed", dict(feed={**feed, "expires": "2099-01-01T00:00:00Z"}), "not signed"),
            ("only the statement older releases read", dict(feed={
                k: v for k, v in feed.items() if k in ("version", "url", "size", "sha256", "signature")}),
             "names no product"),
            ("a plain http address", dict(feed={**feed, "url": feed["url"].replace("https:", "http:")}), "neither https"),
            ("another key expected", dict(key=other_public), "not signed"),
        ]
        for name, change, why in cases:
            with self.subTest(name):
                folder = self.work / f"tampered-{name.replace(' ', '-')}"
                folder.mkdir()
                (folder / "orvek-menu-node-1.2.3-x86_64.tar.zst").write_bytes(change.get("archive", archive))
                (folder / "feed.json").write_text(json.dumps(change.get("feed", feed)))
                refused = self.checked(folder, key=change.get("key"))
                self.assertEqual(refused.returncode, 1, refused.stdout)
                self.assertTrue(refused.stdout.startswith("FAIL: "), refused.stdout)
                self.assertIn(why, refused.stdout)

    def test_a_feed_for_another_architecture_or_past_its_expiry_is_refused(self):
        out = self.work / "short"
        self.pack(out, valid_for="3s")
        self.assertEqual(self.checked(out).returncode, 0)
        other = self.checked(out, architecture="aarch64")
        self.assertIn("FAIL: the feed is for x86_64, not aarch64", other.stdout)
        time.sleep(4)
        expired = self.checked(out)
        self.assertEqual(expired.returncode, 1, expired.stdout)
        self.assertIn("FAIL: the feed expired at", expired.stdout)

        # Signed again for the same archive, it is current once more; SHA256SUMS follows it.
        archive = (out / "orvek-menu-node-1.2.3-x86_64.tar.zst").read_bytes()
        published = self.work / "published"
        (published / "linux").mkdir(parents=True)
        shutil.copytree(out, published / "linux/x86_64")
        refreshed = run(TOOL, "--refresh-feed", "--key", self.key, "--output", published, "--valid-for", "1h")
        self.assertIn("until", refreshed.stderr)
        self.assertEqual(self.checked(published / "linux/x86_64").returncode, 0)
        self.assertEqual((published / "linux/x86_64/orvek-menu-node-1.2.3-x86_64.tar.zst").read_bytes(), archive)
        sums = (published / "SHA256SUMS").read_text()
        self.assertEqual(sorted(line.split("  ", 1)[1] for line in sums.splitlines()),
                         ["linux/x86_64/feed.json", "linux/x86_64/orvek-menu-node-1.2.3-x86_64.tar.zst"])
        self.assertEqual(run("sha256sum", "--check", "--quiet", "SHA256SUMS", cwd=published).returncode, 0)
        self.assertTrue(self.verifies(sums.encode(), (published / "SHA256SUMS.sig").read_bytes().hex()))

        # Never a statement about an archive that is not the one beside it.
        (published / "linux/x86_64/orvek-menu-node-1.2.3-x86_64.tar.zst").write_bytes(archive + b"\0")
        refused = run(TOOL, "--refresh-feed", "--key", self.key, "--output", published, check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("which is not the archive beside it", refused.stderr)

    def test_each_release_comes_with_deltas_from_the_ones_before_it(self):
        out = self.work / "deltas"
        library = os.urandom(2 << 20)
        trees = {}
        for minor in range(5):
            version = f"1.{minor}.0"
            tree = trees[version] = self.work / f"delta-tree-{version}"
            shutil.copytree(self.tree, tree)
            (tree / "lib/libbig.so.1").write_bytes(library)
            (tree / "bin/orvek-menu-node").write_text(f"#!/bin/sh\n# {version}\n")
            self.pack(out, version=version, tree=tree)
        feed = json.loads((out / "feed.json").read_text())
        archive = out / "orvek-menu-node-1.4.0-x86_64.tar.zst"
        # The newest three earlier releases, each signed with the feed's times over what releases check.
        self.assertEqual([d["from"] for d in feed["deltas"]], ["1.1.0", "1.2.0", "1.3.0"])
        for delta in feed["deltas"]:
            with self.subTest(delta["from"]):
                name = f"orvek-menu-node-{delta['from']}-to-1.4.0-x86_64.delta"
                self.assertEqual(delta["url"], f"https://updates.example.org/linux/x86_64/{name}")
                data = (out / name).read_bytes()
                self.assertEqual(delta["size"], len(data))
                self.assertLess(len(data) * 20, archive.stat().st_size)
                statement = (f"orvek-menu-node delta 1\nproduct orvek-menu-node\narchitecture x86_64\nversion 1.4.0\n"
                             f"contents {delta['contents']}\nfrom {delta['from']}\nfrom-contents {delta['from_contents']}\n"
                             f"size {delta['size']}\nsha256 {delta['sha256']}\nsigned {feed['signed']}\n"
                             f"expires {feed['expires']}\n")
                self.assertTrue(self.verifies(statement.encode(), delta["signature"]))
        self.assertEqual(len({d["contents"] for d in feed["deltas"]}), 1, "every delta makes the same tree")
        self.assertEqual(self.checked(out, archive=archive).returncode, 0)

        # A damaged delta beside the archive is refused as the application would refuse it.
        damaged = self.work / "damaged-delta"
        shutil.copytree(out, damaged)
        delta = damaged / "orvek-menu-node-1.3.0-to-1.4.0-x86_64.delta"
        delta.write_bytes(delta.read_bytes()[:-1] + b"\0")
        refused = self.checked(damaged, archive=damaged / archive.name)
        self.assertIn("FAIL: the application would refuse the delta", refused.stdout)

        # Signed again, each delta too, as long as it is the file the feed signed.
        published = self.work / "published-deltas"
        (published / "linux").mkdir(parents=True)
        shutil.copytree(out, published / "linux/x86_64")
        run(TOOL, "--refresh-feed", "--key", self.key, "--output", published, "--valid-for", "1h")
        again = json.loads((published / "linux/x86_64/feed.json").read_text())
        self.assertEqual([d["sha256"] for d in again["deltas"]], [d["sha256"] for d in feed["deltas"]])
        self.assertNotEqual(again["expires"], feed["expires"])
        self.assertEqual(self.checked(published / "linux/x86_64", archive=published / "linux/x86_64" / archive.name).returncode, 0)
        (published / "linux/x86_64/orvek-menu-node-1.2.0-to-1.4.0-x86_64.delta").write_bytes(b"orvek-menu-node delta 1\n")
        refused = run(TOOL, "--refresh-feed", "--key", self.key, "--output", published, check=False)
        self.assertIn("which is not the file beside it", refused.stderr)

        # None on request; or from an archive given by its path.
        alone = self.work / "no-deltas"
        run(TOOL, "--pack", trees["1.4.0"], "--version", "1.4.0", "--key", self.key, "--output", alone,
            "--build-dir", BUILD, "--arch-name", "x86_64", "--deltas", "0",
            "--delta-from", out / "orvek-menu-node-1.0.0-x86_64.tar.zst")
        self.assertEqual([d["from"] for d in json.loads((alone / "feed.json").read_text())["deltas"]], ["1.0.0"])

    def test_a_release_the_application_would_refuse_is_not_written(self):
        # A tree with an entry the updater never unpacks (a link leading out of it).
        bad = self.work / "bad-tree"
        shutil.copytree(self.tree, bad)
        (bad / "lib/escape").symlink_to("../../../etc/passwd")
        out = self.work / "bad-out"
        refused = self.pack(out, tree=bad, check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("would refuse", refused.stderr)
        self.assertFalse(out.exists())
        # And a tree that cannot start.
        empty = self.work / "empty-tree"
        (empty / "bin").mkdir(parents=True)
        refused = self.pack(self.work / "empty-out", tree=empty, check=False)
        self.assertIn("no executable bin/orvek-menu-node", refused.stdout + refused.stderr)
        self.assertFalse((self.work / "empty-out").exists())

    def test_an_architecture_that_cannot_be_released_here_is_refused(self):
        cases = [
            ("no such architecture", ["--arch", "bogus"], "bogus is not a Debian architecture"),
            ("no cross toolchain file", ["--arch", "mips64el"], "no cross toolchain file cmake/mips64el-linux-gnuabi64.cmake"),
            # This machine's build offered as another architecture's.
            ("a build of another machine", ["--arch", "arm64", "--build-dir", BUILD], "not for arm64"),
        ]
        for name, args, why in cases:
            with self.subTest(name):
                if "--build-dir" in args and not shutil.which("aarch64-linux-gnu-g++"):
                    self.skipTest("the arm64 cross tools are not installed (scripts/setup --arm64)")
                out = self.work / f"arch-{name.replace(' ', '-')}"
                refused = run(TOOL, "--key", self.key, "--allow-dirty", "--no-deb", "--output", out, *args, check=False)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn(why, refused.stderr)
                self.assertFalse((out / "linux").exists())


def fake_package(folder, version, arch="amd64", description="test package"):
    """The smallest package the repository takes: its control fields are all that indexing reads."""
    root = folder / f"pkg-{version}-{arch}"
    (root / "DEBIAN").mkdir(parents=True, exist_ok=True)
    (root / "DEBIAN/control").write_text(
        f"Package: orvek-menu-node\nVersion: {version}\nArchitecture: {arch}\n"
        f"Maintainer: Orvek Node developers <packaging@orvek.network>\nDescription: {description}\n")
    deb = folder / f"{version}-{arch}.deb"
    run("dpkg-deb", "--root-owner-group", "--build", root, deb)
    return deb


def fields(packages_file, name):
    return [line.split(": ", 1)[1] for line in packages_file.read_text().splitlines() if line.startswith(name + ": ")]


class AptRepository(unittest.TestCase):
    """The signed APT repository beside the feed: its key kept as the release key is, and the packages
    of each release added to what earlier ones published."""

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="orvek-apt-repository-"))
        cls.keys = cls.work / "keys"
        cls.keys.mkdir(mode=0o700)
        cls.key = cls.keys / "repository.asc"
        run(TOOL, "--new-repo-key", cls.key)
        cls.keyring = cls.work / "keyring.gpg"
        cls.keyring.write_bytes(subprocess.run([TOOL, "--repo-public-key", cls.key], check=True,
                                               stdout=subprocess.PIPE).stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_the_repository_key_is_kept_as_the_release_key_is(self):
        self.assertEqual(stat.S_IMODE(self.key.stat().st_mode), 0o600)
        self.assertNotIn(b"PRIVATE", self.keyring.read_bytes())
        for where, why in ((self.key, "exists already"), (SOURCE / "repository.asc", "inside the repository"),
                           (SOURCE / "build/repository.asc", "inside the repository")):
            with self.subTest(where=str(where)):
                refused = run(TOOL, "--new-repo-key", where, check=False)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn(why, refused.stderr)
        self.assertFalse((SOURCE / "repository.asc").exists())

        deb = fake_package(self.work, "1.0.0+deb12")
        loose = self.keys / "loose.asc"
        shutil.copy(self.key, loose)
        loose.chmod(0o640)
        refused = run(TOOL, "--add-debs", self.work / "loose-repo", "--repo-key", loose, deb, check=False)
        self.assertIn("can be read by others", refused.stderr)
        self.assertFalse((self.work / "loose-repo").exists())
        # A release that makes packages signs their repository, so it needs the key before building.
        release_key = self.keys / "release.pem"
        run(TOOL, "--new-key", release_key)
        out = self.work / "no-repo-key"
        refused = run(TOOL, "--key", release_key, "--allow-dirty", "--output", out, check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("no repository key given", refused.stderr)
        self.assertFalse((out / "linux").exists())

        # Nor is a key used from inside what is published: the repository it signs, a release's output.
        published = self.work / "published"
        (published / "apt").mkdir(parents=True)
        inside = published / "apt/repository.asc"
        shutil.copy(self.key, inside)
        for name, args in (("repository", ("--add-debs", published / "apt", "--repo-key", inside, deb)),
                           # A built tree that is not there, so that nothing is built before the refusal.
                           ("release", ("--key", release_key, "--repo-key", inside, "--allow-dirty",
                                        "--build-dir", self.work / "no-build", "--output", published))):
            with self.subTest(name):
                refused = run(TOOL, *args, check=False)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn("which is published", refused.stderr)
                self.assertEqual(sorted(p.name for p in published.rglob("*")), ["apt", "repository.asc"])

    def test_each_release_adds_to_the_signed_repository(self):
        repository = self.work / "apt"
        first = [fake_package(self.work, "1.0.0+deb12"), fake_package(self.work, "1.0.0+deb13"),
                 fake_package(self.work, "1.0.0+deb12", "arm64")]
        run(TOOL, "--add-debs", repository, "--repo-key", self.key, *first)
        run(TOOL, "--add-debs", repository, "--repo-key", self.key, fake_package(self.work, "1.1.0+deb12"))

        # Each Debian's packages in its own suite, every version still there, so that users of the
        # older one see the newer.
        bookworm = repository / "dists/bookworm"
        self.assertEqual(fields(bookworm / "main/binary-amd64/Packages", "Version"), ["1.0.0+deb12", "1.1.0+deb12"])
        self.assertEqual(fields(bookworm / "main/binary-arm64/Packages", "Version"), ["1.0.0+deb12"])
        self.assertEqual(fields(repository / "dists/trixie/main/binary-amd64/Packages", "Version"), ["1.0.0+deb13"])
        for name in fields(bookworm / "main/binary-amd64/Packages", "Filename"):
            self.assertTrue((repository / name).is_file(), name)
        release = (bookworm / "Release").read_text()
        self.assertIn("Suite: bookworm\n", release)
        self.assertIn("Architectures: amd64 arm64\n", release)
        for index in ("Packages", "Packages.gz", "Packages.xz"):
            self.assertIn(f" main/binary-amd64/{index}\n", release)
        self.assertEqual((repository / "orvek-menu-node-archive-keyring.gpg").read_bytes(), self.keyring.read_bytes())
        # Signed as apt checks it, with the keyring the packages install.
        for suite in ("bookworm", "trixie"):
            folder = repository / "dists" / suite
            run("gpgv", "--keyring", self.keyring, folder / "InRelease")
            run("gpgv", "--keyring", self.keyring, folder / "Release.gpg", folder / "Release")
        self.assertFalse(any(p.name.startswith(".dists") for p in repository.iterdir()))

        # What would break installations is refused and leaves the repository as it was.
        before = (bookworm / "InRelease").read_bytes()
        other_key = self.keys / "other.asc"
        run(TOOL, "--new-repo-key", other_key)
        rebuilt = self.work / "rebuilt"
        rebuilt.mkdir()
        # Differs from the published 1.1.0 only in its description.
        cases = [
            ("another key", other_key, fake_package(self.work, "1.2.0+deb12"), "signed with another key"),
            ("a published version with other contents", self.key,
             fake_package(rebuilt, "1.1.0+deb12", description="rebuilt package"), "already has a different"),
            ("a package for no Debian served", self.key, fake_package(self.work, "1.2.0"), "names no Debian"),
        ]
        for name, key, deb, why in cases:
            with self.subTest(name):
                refused = run(TOOL, "--add-debs", repository, "--repo-key", key, deb, check=False)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn(why, refused.stderr)
                self.assertEqual((bookworm / "InRelease").read_bytes(), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
