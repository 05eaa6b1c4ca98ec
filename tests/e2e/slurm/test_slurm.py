#!/usr/bin/python3
"""Batches on a real Slurm cluster: a one-node cluster on loopback (slurm_cluster.py) runs job
arrays, first a plain shell script, to show that the cluster itself works, then the job-array
script tools/slurm/pyravert-array.sbatch over a folder of slides.

Needs root and the Debian packages slurm-wlm and munge; exits 77 (skipped) with the reason
otherwise.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import openslide

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slurm_cluster  # noqa: E402

SKIPPED = 77
BIN = os.environ.get("PYRAVERT_BIN", "")
SOURCE_DIR = os.environ.get(
    "PYRAVERT_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
ARRAY_SCRIPT = os.path.join(SOURCE_DIR, "tools", "slurm", "pyravert-array.sbatch")
cluster = None


def setUpModule():
    global cluster
    started = slurm_cluster.Cluster()
    try:
        started.__enter__()  # stops what it started if it fails
    except BaseException:
        started.remove()
        raise
    cluster = started


def tearDownModule():
    global cluster
    if cluster is not None:
        try:
            cluster.stop()
        finally:
            cluster.remove()
            cluster = None


def write_script(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o755)


class ClusterTest(unittest.TestCase):
    def test_daemons_are_reachable_on_loopback_only(self):
        # The daemons take the wildcard address, so the cluster lives in a network whose only
        # interface is the loopback.
        self.assertEqual(slurm_cluster.network_interfaces(), ["lo"])
        listening = cluster.listening()
        self.assertEqual(sorted(port for _, port in listening), sorted(cluster.ports),
                         listening)

    def test_array_runs_each_task_once_and_reports_each_status(self):
        with tempfile.TemporaryDirectory(prefix="pyravert-slurm-job-") as folder:
            # Task 2 fails on purpose: its status must reach sbatch and the job's record. Task
            # 1 leaves a process behind in a session of its own, which must not outlive the
            # cluster (tearDownModule checks that no process of the cluster is left).
            write_script(os.path.join(folder, "job.sh"), """#!/bin/bash
set -eu
out="$1/task-$SLURM_ARRAY_TASK_ID"
echo "$SLURM_ARRAY_JOB_ID $SLURM_ARRAY_TASK_ID" \
     "$SLURM_ARRAY_TASK_COUNT $SLURM_ARRAY_TASK_MIN" >>"$out"
[ "$SLURM_ARRAY_TASK_ID" != 1 ] || setsid sleep 600 </dev/null >/dev/null 2>&1 &
[ "$SLURM_ARRAY_TASK_ID" != 2 ] || exit 3
""")
            job, status, err = cluster.sbatch(
                ["--array=0-3", f"--output={folder}/slurm-%A_%a.out", "job.sh", folder],
                cwd=folder)
            self.assertEqual(status, 3, err)
            self.assertTrue(job.isdigit(), job)
            for task in range(4):
                with open(os.path.join(folder, f"task-{task}")) as f:
                    self.assertEqual(f.read().split(), [job, str(task), "4", "0"])
            self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith("task-")),
                             [f"task-{t}" for t in range(4)])
            states = {int(r["ArrayTaskId"]): (r["JobState"], r["ExitCode"])
                      for r in cluster.job_records(job)}
            self.assertEqual(states, {0: ("COMPLETED", "0:0"), 1: ("COMPLETED", "0:0"),
                                      2: ("FAILED", "3:0"), 3: ("COMPLETED", "0:0")})


def make_slide(path, width, height):
    done = subprocess.run([os.path.join(BIN, "mvxslide"), "synth", path, "--width", str(width),
                           "--height", str(height), "--tile", "256"],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"mvxslide synth {path}: {done.stderr}")


def damage_header(path):
    # The magic is gone: the slide SDK refuses to open the file.
    with open(path, "r+b") as f:
        f.write(b"NOTASLID")


class ArrayScriptTest(unittest.TestCase):
    """sbatch --array=0-3 pyravert-array.sbatch over 12 slides, one of them damaged: every good
    slide is converted once by one task, the damaged one fails in its task with the reason,
    and after the damaged slide is replaced, running its shard again completes the batch."""

    SLIDES = 12
    TASKS = 4
    BAD = "slide-05.mvx"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pyravert-slurm-array-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.source = os.path.join(self.work, "slides")
        self.dest = os.path.join(self.work, "out")
        os.mkdir(self.source)
        os.mkdir(self.dest)
        # Each slide a size of its own, so that every output can be told from the others.
        self.sizes = {}
        for i in range(self.SLIDES):
            name = f"slide-{i:02d}.mvx"
            self.sizes[name] = (520 + 40 * i, 300 + 30 * i)
            make_slide(os.path.join(self.source, name), *self.sizes[name])
        damage_header(os.path.join(self.source, self.BAD))

    def submit(self, array, *extra, slurm_options=()):
        return cluster.sbatch([f"--array={array}", *slurm_options, ARRAY_SCRIPT, self.source,
                               self.dest, "--mode", "svs", *extra],
                              env={"PYRAVERT": os.path.join(BIN, "pyravert")}, cwd=self.work)

    def task_outputs(self):
        """What the tasks printed (the script's --output files), for failure messages."""
        text = []
        for name in sorted(os.listdir(self.work)):
            if name.startswith("pyravert-") and name.endswith(".out"):
                with open(os.path.join(self.work, name), errors="replace") as f:
                    text.append(f"--- {name} ---\n{f.read()[-2000:]}")
        return "\n".join(text)

    def results(self):
        """The results file of each shard, by shard index."""
        found = {}
        for index in range(self.TASKS):
            path = os.path.join(self.dest, f"MVXTIFF.shard-{index}-of-{self.TASKS}.json")
            with open(path) as f:
                found[index] = json.load(f)
        return found

    def report(self, *extra):
        done = subprocess.run([os.path.join(BIN, "pyravert"), "report", self.source, self.dest,
                               *extra], capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def check_outputs(self, names):
        """DEST holds one SVS per slide of names, readable by OpenSlide at the slide's size,
        each shard's log and results file, and nothing else."""
        expected = {n[:-len(".mvx")] + ".svs" for n in names}
        for index in range(self.TASKS):
            expected |= {f"MVXTIFF.shard-{index}-of-{self.TASKS}.txt",
                         f"MVXTIFF.shard-{index}-of-{self.TASKS}.json"}
        self.assertEqual(sorted(os.listdir(self.dest)), sorted(expected | {".pyravert-claims"}))
        # One claim per output, each naming the slide it was made from.
        claims = os.path.join(self.dest, ".pyravert-claims")
        self.assertEqual(sorted(os.listdir(claims)), sorted(n[:-len(".mvx")] + ".svs" for n in names))
        for name in names:
            with open(os.path.join(claims, name[:-len(".mvx")] + ".svs")) as f:
                self.assertEqual(f.read(), f"slide {name}\n")
        for name in names:
            with openslide.OpenSlide(os.path.join(self.dest, name[:-4] + ".svs")) as slide:
                self.assertEqual(slide.dimensions, self.sizes[name], name)

    def test_array_converts_each_slide_once_and_reports_the_damaged_one(self):
        self.check_report(converted=0, failed=[], reason=None, not_converted=self.SLIDES)
        # The CPUs Slurm gives a task reach pyravert as --threads.
        job, status, err = self.submit(f"0-{self.TASKS - 1}", slurm_options=["--cpus-per-task=1"])
        # sbatch's status is the highest of the tasks': 1, as one slide failed.
        self.assertEqual(status, 1, err + self.task_outputs())
        good = sorted(n for n in self.sizes if n != self.BAD)
        self.check_outputs(good)

        # Every slide is in exactly one shard's results, the shares are even, and each shard's
        # log names exactly the slides of its results file.
        results = self.results()
        owner = {}
        for index, doc in results.items():
            self.assertEqual(doc["format"], "pyravert-batch-results")
            self.assertEqual(doc["shard"], {"index": index, "count": self.TASKS})
            self.assertTrue(doc["complete"], index)
            self.assertEqual(os.path.realpath(doc["source"]), os.path.realpath(self.source))
            names = [slide["name"] for slide in doc["slides"]]
            self.assertEqual(len(names), self.SLIDES // self.TASKS, (index, names))
            for name in names:
                self.assertNotIn(name, owner, f"{name} in shards {owner.get(name)} and {index}")
                owner[name] = index
            with open(os.path.join(self.dest, f"MVXTIFF.shard-{index}-of-{self.TASKS}.txt"),
                      encoding="utf-8", errors="replace") as f:
                log = f.read()
            for name in self.sizes:
                self.assertEqual(
                    log.count(os.path.join(self.source, name) + " to "),
                    1 if name in names else 0, (index, name))
        self.assertEqual(sorted(owner), sorted(self.sizes))

        entries = {s["name"]: s for doc in results.values() for s in doc["slides"]}
        for name in good:
            entry = entries[name]
            self.assertEqual((entry["status"], entry["code"], entry["reason"]),
                             ("converted", 0, ""), name)
            [output] = entry["outputs"]
            self.assertEqual(output["path"], os.path.join(self.dest, name[:-4] + ".svs"))
            self.assertEqual(output["bytes"], os.path.getsize(output["path"]))
        bad = entries[self.BAD]
        self.assertEqual(bad["status"], "failed")
        self.assertNotEqual(bad["code"], 0)
        self.assertIn("did not open", bad["reason"])
        self.assertEqual(bad["outputs"], [])

        # Slurm's record agrees: only the task that had the damaged slide failed.
        states = {int(r["ArrayTaskId"]): (r["JobState"], r["ExitCode"])
                  for r in cluster.job_records(job)}
        self.assertEqual(states, {i: ("FAILED", "1:0") if i == owner[self.BAD]
                                  else ("COMPLETED", "0:0") for i in range(self.TASKS)})
        # Each task's own output file, named by the script's default, tells what it ran: its
        # shard from the array, its threads from the CPUs it was given.
        for index in range(self.TASKS):
            with open(os.path.join(self.work, f"pyravert-{job}_{index}.out")) as f:
                self.assertRegex(f.read(), r"--mode svs --shard slurm --threads 1\n")

        self.check_report(converted=len(good), failed=[self.BAD], reason=bad["reason"],
                          owner=owner)

        # Replace the damaged slide and run its shard again on its own: the batch is complete.
        bad_shard = owner[self.BAD]
        os.remove(os.path.join(self.source, self.BAD))
        make_slide(os.path.join(self.source, self.BAD), *self.sizes[self.BAD])
        job, status, err = self.submit(str(bad_shard), "--shard", f"{bad_shard}/{self.TASKS}")
        self.assertEqual(status, 0, err + self.task_outputs())
        self.check_outputs(sorted(self.sizes))
        rerun = self.results()[bad_shard]
        self.assertEqual(sorted(s["name"] for s in rerun["slides"]),
                         sorted(n for n, i in owner.items() if i == bad_shard))
        self.assertTrue(all(s["status"] == "converted" for s in rerun["slides"]), rerun)
        self.check_report(converted=self.SLIDES, failed=[], reason=None, owner=owner)

    def check_report(self, converted, failed, reason, not_converted=0, owner=None):
        """pyravert report's text and JSON over SOURCE and DEST, and its exit status: 0 only
        when every slide is converted. owner: the shard whose results name each slide."""
        done = converted == self.SLIDES
        status, text, err = self.report()
        self.assertEqual(status, 0 if done else 1, text + err)
        for figure in (f"{converted} converted", f"{len(failed)} failed",
                       f"{not_converted} not converted"):
            self.assertRegex(text, rf"\b{figure}\b", text)
        for name in failed:
            self.assertRegex(text, rf"FAILED\s+{re.escape(name)}: {re.escape(reason)}", text)

        status, out, err = self.report("--json")
        self.assertEqual(status, 0 if done else 1, out + err)
        doc = json.loads(out)
        self.assertEqual(doc["format"], "pyravert-report")
        self.assertEqual(doc.get("problems"), [], doc.get("problems"))
        self.assertEqual(doc.get("incomplete"), [], doc.get("incomplete"))
        totals = doc["totals"]
        self.assertEqual((totals["slides"], totals["converted"], totals["failed"],
                          totals["notConverted"]),
                         (self.SLIDES, converted, len(failed), not_converted))
        by_name = {s["name"]: s for s in doc["slides"]}
        self.assertEqual(sorted(by_name), sorted(self.sizes))
        self.assertEqual(sorted(n for n, s in by_name.items() if s["status"] == "failed"),
                         failed)
        for name in failed:
            self.assertEqual(by_name[name]["reason"], reason)
        for name, index in (owner or {}).items():
            self.assertEqual(os.path.basename(by_name[name]["resultsFile"]),
                             f"MVXTIFF.shard-{index}-of-{self.TASKS}.json", name)

def main():
    if os.geteuid() != 0:
        print("skipped: the cluster's slurmd starts jobs and a PID namespace, which needs root")
        return SKIPPED
    if not os.path.isfile(os.path.join(BIN, "pyravert")):
        print("usage: PYRAVERT_BIN=build/bin test_slurm.py (ctest sets it)", file=sys.stderr)
        return 2
    missing = slurm_cluster.missing_tools()
    if missing:
        print("skipped: not installed: " + ", ".join(missing)
              + " (Debian packages slurm-wlm, munge, util-linux)")
        return SKIPPED
    slurm_cluster.isolate_network()
    result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
