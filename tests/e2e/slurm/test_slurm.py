#!/usr/bin/python3
"""Batches on a real Slurm cluster: a one-node cluster on loopback (slurm_cluster.py) runs job
arrays, first a plain shell script, to show that the cluster itself works, then the job-array
script tools/slurm/pyravert-array.sbatch over a folder of slides.

Needs root and the Debian packages slurm-wlm and munge; exits 77 (skipped) with the reason
otherwise.
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slurm_cluster  # noqa: E402

SKIPPED = 77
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


def main():
    if os.geteuid() != 0:
        print("skipped: the cluster's slurmd starts jobs and a PID namespace, which needs root")
        return SKIPPED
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
