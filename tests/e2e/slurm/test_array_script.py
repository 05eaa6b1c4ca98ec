#!/usr/bin/python3
"""The job-array script tools/slurm/pyravert-array.sbatch on its own, outside Slurm: a table of
arguments and environments (as Slurm would set them for a task), each run against a stand-in
pyravert that records the arguments it was given. What it does inside a real cluster is
test_slurm.py's part.
"""
import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get(
    "PYRAVERT_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
SCRIPT = os.path.join(SOURCE_DIR, "tools", "slurm", "pyravert-array.sbatch")

FAKE = """#!/bin/sh
printf '%s\\n' "$@" >"$FAKE_ARGS"
exit "${FAKE_STATUS:-0}"
"""

TASK = {"SLURM_ARRAY_TASK_ID": "3", "SLURM_ARRAY_TASK_COUNT": "4", "SLURM_ARRAY_TASK_MIN": "0",
        "SLURM_ARRAY_JOB_ID": "41"}

# name, arguments, environment ("fake" stands for the stand-in's path), exit status, the
# stand-in's arguments (None: it must not run), text standard error must hold.
CASES = [
    ("a task of an array gets --shard slurm after the caller's arguments",
     ["S", "D", "--mode", "svs"], dict(TASK, PYRAVERT="fake"), 0,
     ["S", "D", "--mode", "svs", "--shard", "slurm"], "task 3 of job 41"),
    ("a --shard of the caller's replaces --shard slurm",
     ["S", "D", "--shard", "2/4", "--mode", "tif"], dict(TASK, PYRAVERT="fake"), 0,
     ["S", "D", "--shard", "2/4", "--mode", "tif"], ""),
    ("a task with CPUs of its own passes them on as --threads",
     ["S", "D"], dict(TASK, PYRAVERT="fake", SLURM_CPUS_PER_TASK="6"), 0,
     ["S", "D", "--shard", "slurm", "--threads", "6"], ""),
    ("a --threads of the caller's wins over the task's CPUs",
     ["S", "D", "--threads", "2"], dict(TASK, PYRAVERT="fake", SLURM_CPUS_PER_TASK="6"), 0,
     ["S", "D", "--threads", "2", "--shard", "slurm"], ""),
    ("a --shard of the caller's runs outside an array too",
     ["S", "D", "--shard", "1/2"], {"PYRAVERT": "fake"}, 0, ["S", "D", "--shard", "1/2"], ""),
    ("pyravert's status is the task's", ["S", "D"], dict(TASK, PYRAVERT="fake", FAKE_STATUS="1"),
     1, ["S", "D", "--shard", "slurm"], ""),
    ("pyravert found on PATH when PYRAVERT is unset", ["S", "D"], dict(TASK, PATH="fakebin"), 0,
     ["S", "D", "--shard", "slurm"], ""),
    ("not a task of an array and no --shard", ["S", "D"], {"PYRAVERT": "fake"}, 2, None,
     "not a task of a job array"),
    ("SOURCE without DEST", ["S"], dict(TASK, PYRAVERT="fake"), 2, None, "usage:"),
    ("no arguments", [], dict(TASK, PYRAVERT="fake"), 2, None, "usage:"),
    ("PYRAVERT names no program", ["S", "D"], dict(TASK, PYRAVERT="/nonexistent/pyravert"), 2,
     None, "/nonexistent/pyravert is not an executable"),
    ("no pyravert on PATH", ["S", "D"], dict(TASK, PATH="emptybin"), 2, None,
     "pyravert is not on PATH"),
]


class ArrayScriptTest(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory(prefix="pyravert-array-script-") as work:
            fakebin = os.path.join(work, "fakebin")
            os.mkdir(fakebin)
            os.mkdir(os.path.join(work, "emptybin"))
            fake = os.path.join(fakebin, "pyravert")
            with open(fake, "w") as out:
                out.write(FAKE)
            os.chmod(fake, 0o755)
            for name, args, env, status, passed, stderr in CASES:
                with self.subTest(name):
                    recorded = os.path.join(work, "args")
                    if os.path.exists(recorded):
                        os.remove(recorded)
                    full = dict(env, FAKE_ARGS=recorded)
                    full["PATH"] = {"fakebin": f"{fakebin}:/usr/bin:/bin",
                                    "emptybin": os.path.join(work, "emptybin"),
                                    None: "/usr/bin:/bin"}[env.get("PATH")]
                    if full.get("PYRAVERT") == "fake":
                        full["PYRAVERT"] = fake
                    done = subprocess.run(["/bin/bash", SCRIPT, *args], env=full, cwd=work,
                                          capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn(stderr, done.stderr)
                    if passed is None:
                        self.assertFalse(os.path.exists(recorded), "pyravert ran")
                    else:
                        with open(recorded) as f:
                            self.assertEqual(f.read().splitlines(), passed)

    def test_script_is_executable_and_clean_bash(self):
        self.assertTrue(os.access(SCRIPT, os.X_OK))
        done = subprocess.run(["/bin/bash", "-n", SCRIPT], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
