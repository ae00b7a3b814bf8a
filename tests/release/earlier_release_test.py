#!/usr/bin/python3
"""Installations of the releases made before feeds carried the signed architecture and expiry must
still update, to the first release that carries them: the updater of such a release (its own code,
orvek-release-check as built from that commit) takes a feed and archive that today's release tool
writes, and still refuses one whose statement for it was tampered with."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ["ORVEK_SOURCE_DIR"])
BUILD = Path(os.environ["ORVEK_BUILD_DIR"])
TOOL = SOURCE / "packaging/release"
# The last commit whose updater reads only the statement of version, size and SHA-256.
EARLIER = "8e4e70c"


def run(*args, check=True, cwd=None, timeout=900):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=check, cwd=cwd,
                          timeout=timeout)


class AnEarlierRelease(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if run("git", "-C", SOURCE, "cat-file", "-e", f"{EARLIER}^{{commit}}", check=False).returncode != 0:
            raise unittest.SkipTest(f"this checkout has no history back to {EARLIER} (a shallow clone)")
        cls.work = Path(tempfile.mkdtemp(prefix="orvek-earlier-release-"))
        source = cls.work / "source"
        source.mkdir()
        archive = subprocess.run(["git", "-C", str(SOURCE), "archive", EARLIER], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
        build = cls.work / "build"
        run("cmake", "-G", "Ninja", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DORVEK_BUILD_TESTS=OFF")
        # A few jobs only: the suite runs its desktop tests beside this, and they need the processor.
        run("cmake", "--build", build, "--target", "orvek-release-check", "-j", str(max(2, (os.cpu_count() or 2) // 4)))
        cls.earlier_check = build / "packaging/release-check/orvek-release-check"

        cls.key = cls.work / "keys/release.pem"
        cls.key.parent.mkdir()
        cls.public = run(TOOL, "--new-key", cls.key).stdout.splitlines()[0].removeprefix("public key ")
        cls.tree = cls.work / "tree"
        (cls.tree / "bin").mkdir(parents=True)
        (cls.tree / "lib/orvek-menu-node").mkdir(parents=True)
        (cls.tree / "bin/orvek-menu-node").write_text("#!/bin/sh\n")
        (cls.tree / "bin/orvek-menu-node").chmod(0o755)
        (cls.tree / "lib/orvek-menu-node/orvek-menu-node-desktop.so").write_bytes(b"\x7fELF")
        (cls.tree / "lib/orvek-menu-node/orvek-alpha.json").write_text("{}\n")
        cls.out = cls.work / "out"
        run(TOOL, "--pack", cls.tree, "--version", "0.2.0", "--key", cls.key, "--output", cls.out, "--build-dir", BUILD,
            "--arch-name", "x86_64", "--base-url", "https://updates.example.org/linux/x86_64")
        cls.archive = cls.out / "orvek-menu-node-0.2.0-x86_64.tar.zst"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def checked(self, feed):
        return run(self.earlier_check, "--key", self.public, "--feed", feed, "--archive", self.archive,
                   "--version", "0.2.0", check=False)

    def test_its_updater_takes_the_new_feed_and_refuses_a_tampered_one(self):
        accepted = self.checked(self.out / "feed.json")
        self.assertEqual(accepted.returncode, 0, accepted.stdout + accepted.stderr)
        self.assertTrue(accepted.stdout.startswith("PASS: version 0.2.0"), accepted.stdout)

        feed = json.loads((self.out / "feed.json").read_text())
        tampered = dict(feed, signature=("0" if feed["signature"][0] != "0" else "1") + feed["signature"][1:])
        (self.work / "tampered.json").write_text(json.dumps(tampered))
        refused = self.checked(self.work / "tampered.json")
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertIn("not signed by the Orvek release key", refused.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
