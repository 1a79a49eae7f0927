"""The FUSE tool the slow- and hung-directory tests stand on: if it stopped
hanging, failing or counting, those tests would pass without proving
anything."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import delayfs


class Listing(subprocess.Popen):
    """ls of one directory, its output kept."""

    def __init__(self, path: str):
        super().__init__(["ls", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def __del__(self):
        for stream in (self.stdout, self.stderr):
            stream.close()
        super().__del__()


class DelayFsTool(unittest.TestCase):
    def setUp(self):
        delayfs.skip_unless_available(self)
        self.backing = tempfile.mkdtemp(prefix="zarvelin-backing-")
        self.addCleanup(shutil.rmtree, self.backing)
        for name in ("hung", "hard", "slow", "broken", "plain"):
            os.mkdir(os.path.join(self.backing, name))
            with open(os.path.join(self.backing, name, "thumbs.db"), "w") as f:
                f.write("x")

    def test_a_hung_directory_answers_only_when_released(self):
        with delayfs.DelayFs(self.backing, "--hang", "hung") as share:
            waiting = Listing(os.path.join(share.path, "hung"))
            with self.assertRaises(subprocess.TimeoutExpired):
                waiting.wait(timeout=1)
            self.assertEqual(sorted(os.listdir(os.path.join(share.path, "plain"))), ["thumbs.db"])
            share.release()
            self.assertEqual(waiting.wait(timeout=10), 0)
            self.assertEqual(waiting.stdout.read(), b"thumbs.db\n")

    def test_a_soft_hang_lets_a_killed_process_go_and_a_hard_one_does_not(self):
        with delayfs.DelayFs(self.backing, "--hang", "hung", "--hang-hard", "hard") as share:
            soft = Listing(os.path.join(share.path, "hung"))
            hard = Listing(os.path.join(share.path, "hard"))
            time.sleep(0.5)
            soft.kill()
            hard.kill()
            self.assertIsNotNone(soft.wait(timeout=10))
            with self.assertRaises(subprocess.TimeoutExpired):
                hard.wait(timeout=1)
            share.abort()
            self.assertIsNotNone(hard.wait(timeout=10))

    def test_failures_slowness_and_counts(self):
        with delayfs.DelayFs(self.backing, "--fail", "broken:readdir:EIO",
                             "--slow", "slow:readdir:1500") as share:
            broken = Listing(os.path.join(share.path, "broken"))
            self.assertNotEqual(broken.wait(timeout=10), 0)
            self.assertIn(b"Input/output error", broken.stderr.read())
            before = share.counts()
            slow = Listing(os.path.join(share.path, "slow"))
            with self.assertRaises(subprocess.TimeoutExpired):
                slow.wait(timeout=0.5)
            self.assertEqual(slow.wait(timeout=10), 0)
            after = share.counts()
            self.assertEqual(after["opendir"] - before["opendir"], 1)
            self.assertGreaterEqual(after["readdir"] - before["readdir"], 1)


if __name__ == "__main__":
    unittest.main()
