"""A one-node Slurm cluster on loopback for a test: munged, slurmctld and slurmd, each started
here in the foreground as a child whose PID is kept, configured only through files in a
temporary folder (its own munge key and socket, slurm.conf through SLURM_CONF, its own ports,
state and spool folders), in a network namespace whose only interface is the loopback. Nothing
system-wide is read or changed: no /etc, no systemd, not the machine's own munge socket.

    isolate_network()
    with Cluster() as cluster:
        cluster.sbatch(["--array=0-3", "job.sh"], cwd=folder)

Every daemon is stopped by its PID when the `with` block ends, however it ends; each one also
gets a signal from the kernel if this process dies first (the parent-death signal), and slurmd
runs as the first process of a PID namespace of its own, so the job steps and the jobs it
starts end with it. Needs root (slurmd starts jobs as their user; the namespace needs it too).
"""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

# SlurmctldPort, SlurmdPort. They are the private network's own (isolate_network), so checkouts
# testing at the same time do not meet.
PORTS = (18700, 18701)
NODE = "localhost"
CPUS = 4

_PR_SET_PDEATHSIG = 1
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def missing_tools():
    """The programs the cluster needs that are not installed, by name."""
    needed = ["munged", "slurmctld", "slurmd", "sbatch", "sinfo", "scontrol", "scancel",
              "unshare", "ip", "ss"]
    return [name for name in needed if _tool(name) is None]


def _tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def _die_with_parent(sig):
    def preexec():
        # The kernel sends sig to the child when this process ends, so that a test killed by
        # its runner leaves no daemon behind.
        if _libc.prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
    return preexec


def network_interfaces():
    out = subprocess.run([_tool("ip"), "-o", "link", "show"], capture_output=True, text=True,
                         check=True)
    return [line.split(":")[1].strip() for line in out.stdout.splitlines() if ":" in line]


def isolate_network():
    """Moves this process into a network namespace of its own, whose only interface is the
    loopback, and brings that up. slurmctld listens on every address of its network whatever
    slurm.conf says; here every address is 127.0.0.1 (or ::1), reachable from this process and
    its children only. Call it before any thread starts."""
    if _libc.unshare(_CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run([_tool("ip"), "link", "set", "lo", "up"], check=True)
    # Slurm resolves addresses with AI_ADDRCONFIG, for which a host whose only IPv4 address is
    # 127.0.0.1 has no IPv4 at all, so nothing resolves; a second loopback address counts.
    subprocess.run([_tool("ip"), "addr", "add", "127.0.0.2/8", "dev", "lo"], check=True)


class ClusterError(RuntimeError):
    pass


class Cluster:
    def __init__(self, cpus=CPUS, start_timeout=60):
        self.cpus = cpus
        self.start_timeout = start_timeout
        self.root = None
        self.ports = None
        self.env = None
        self.conf = None
        self.daemons = []  # (name, Popen), in the order started

    # ---- lifetime ----
    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _start(self):
        self.root = tempfile.mkdtemp(prefix="pyravert-slurm-")
        for sub in ("munge", "state", "spool", "log", "run"):
            os.mkdir(os.path.join(self.root, sub), 0o700)
        if network_interfaces() != ["lo"]:
            raise ClusterError("call isolate_network() first: slurmctld listens on every "
                               "address of the network it is in")
        self.ports = PORTS
        self.munge_socket = os.path.join(self.root, "munge", "socket")
        self._write_conf()
        # Daemons and clients must not pick up a cluster from the calling environment.
        self.env = dict(os.environ, SLURM_CONF=self.conf)
        for key in list(self.env):
            if key.startswith(("SLURM_", "SBATCH_", "SQUEUE_", "SINFO_")) and key != "SLURM_CONF":
                del self.env[key]
        self._start_munge()
        self._spawn("slurmctld", [_tool("slurmctld"), "-D", "-i"], signal.SIGTERM)
        # slurmd is the first process of its own PID namespace (with /proc mounted for it, as
        # proctrack/linuxproc reads it): when it ends, every step and job it started ends too.
        # unshare ignores SIGTERM while it waits, so it gets SIGKILL if this process dies, and
        # passes SIGKILL on to slurmd (--kill-child).
        self._spawn("slurmd", [_tool("unshare"), "--pid", "--fork", "--mount-proc",
                               "--kill-child", "--", _tool("slurmd"), "-D", "-N", NODE],
                    signal.SIGKILL)
        self._wait_idle()

    def _start_munge(self):
        munge = os.path.join(self.root, "munge")
        key = os.path.join(munge, "key")
        with open(key, "wb", opener=lambda p, f: os.open(p, f, 0o400)) as out:
            out.write(os.urandom(1024))
        # munged refuses folders that other users can reach or write; --force accepts the
        # temporary folder's parents, which are not root's alone.
        self._spawn("munged", [_tool("munged"), "--foreground", "--force",
                               f"--socket={self.munge_socket}", f"--key-file={key}",
                               f"--pid-file={os.path.join(munge, 'munged.pid')}",
                               f"--seed-file={os.path.join(munge, 'seed')}",
                               f"--log-file={os.path.join(self.root, 'log', 'munged.log')}"],
                    signal.SIGTERM)
        self._wait_for(lambda: os.path.exists(self.munge_socket), "munged's socket")

    def _write_conf(self):
        r = self.root
        self.conf = os.path.join(r, "slurm.conf")
        lines = [
            "ClusterName=pyravert-test",
            f"SlurmctldHost={NODE}(127.0.0.1)",
            f"SlurmctldPort={self.ports[0]}",
            f"SlurmdPort={self.ports[1]}",
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            f"AuthInfo=socket={self.munge_socket}",
            f"StateSaveLocation={r}/state",
            f"SlurmdSpoolDir={r}/spool",
            # The daemons' own PID files; the test keeps the PIDs it started and never reads
            # these (slurmd's would hold its PID inside its namespace).
            f"SlurmctldPidFile={r}/run/slurmctld.pid",
            f"SlurmdPidFile={r}/run/slurmd.pid",
            f"SlurmctldLogFile={r}/log/slurmctld.log",
            f"SlurmdLogFile={r}/log/slurmd.log",
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core",
            "SchedulerType=sched/backfill",
            "MpiDefault=none",
            "SwitchType=switch/none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "JobCompType=jobcomp/none",
            "MailProg=/bin/true",
            "ReturnToService=2",
            "SlurmctldTimeout=30",
            "SlurmdTimeout=30",
            "InactiveLimit=0",
            "MinJobAge=600",
            "KillWait=5",
            "Waittime=0",
            f"NodeName={NODE} NodeAddr=127.0.0.1 CPUs={self.cpus} State=UNKNOWN",
            f"PartitionName=test Nodes={NODE} Default=YES MaxTime=INFINITE State=UP",
        ]
        with open(self.conf, "w") as out:
            out.write("\n".join(lines) + "\n")

    def _spawn(self, name, args, death_signal):
        log = open(os.path.join(self.root, "log", f"{name}.out"), "wb")
        # SLURM_CONF marks every process of this cluster (leftovers() looks for it).
        try:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, env=self.env,
                                    start_new_session=True,
                                    preexec_fn=_die_with_parent(death_signal))
        finally:
            log.close()
        self.daemons.append((name, proc))

    def _check_alive(self):
        for name, proc in self.daemons:
            if proc.poll() is not None:
                raise ClusterError(f"{name} exited with status {proc.returncode}\n"
                                   + self.logs())

    def _wait_for(self, ready, what):
        # Waits on daemons this process does not control: a check every quarter second.
        deadline = time.monotonic() + self.start_timeout
        while not ready():
            self._check_alive()
            if time.monotonic() > deadline:
                raise ClusterError(f"{what} not ready after {self.start_timeout} s\n"
                                   + self.logs())
            time.sleep(0.25)

    def _wait_idle(self):
        def idle():
            out = self.run(["sinfo", "--noheader", "--nodes", NODE, "--format", "%T"],
                           check=False)
            return out.returncode == 0 and out.stdout.strip() == "idle"
        self._wait_for(idle, f"node {NODE}")

    def stop(self):
        """Stops every daemon by its PID, newest first: SIGTERM, then SIGKILL after 15 s. Raises
        if one is still there afterwards."""
        survivors = []
        for name, proc in reversed(self.daemons):
            if proc.poll() is None:
                target = proc.pid
                if name == "slurmd":
                    # SIGTERM goes to slurmd itself, unshare's only child; unshare then exits
                    # with it. SIGKILL to unshare reaches slurmd through --kill-child.
                    target = self._only_child(proc.pid) or proc.pid
                try:
                    os.kill(target, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    try:
                        proc.wait(timeout=15)
                    except subprocess.TimeoutExpired:
                        survivors.append(f"{name} (PID {proc.pid})")
        self.daemons = []
        if survivors:
            raise ClusterError("still running after SIGKILL: " + ", ".join(survivors))
        left = self.leftovers()
        if left:
            raise ClusterError("processes of this cluster outlived it: " + ", ".join(left))

    def leftovers(self):
        """Processes that still carry this cluster's SLURM_CONF in their environment (its
        daemons, job steps and jobs all do): each as "PID command". Only reads /proc."""
        if not self.conf:
            return []
        marker = b"\0" + f"SLURM_CONF={self.conf}".encode() + b"\0"
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    environ = b"\0" + f.read() + b"\0"
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
                with open(f"/proc/{entry}/stat", "rb") as f:
                    zombie = f.read().rpartition(b")")[2].split()[0] == b"Z"
            except OSError:
                continue  # gone meanwhile, or not ours to read
            if marker in environ and not zombie:
                found.append(f"{entry} {command}")
        return found

    @staticmethod
    def _only_child(pid):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            return None
        return children[0] if len(children) == 1 else None

    def remove(self):
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)

    # ---- use ----
    def run(self, args, check=True, timeout=60, **kwargs):
        """Runs a Slurm client command against this cluster."""
        out = subprocess.run([_tool(args[0])] + list(args[1:]), env=self.env, timeout=timeout,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             preexec_fn=_die_with_parent(signal.SIGTERM), **kwargs)
        if check and out.returncode != 0:
            raise ClusterError(f"{' '.join(args)}: status {out.returncode}\n{out.stderr}")
        return out

    def sbatch(self, args, timeout=170, env=None, cwd=None):
        """Submits with --wait and returns (job id, exit status of sbatch, stderr). sbatch's
        status is the highest exit status of the job's tasks. A job still running at the
        timeout is cancelled and ClusterError raised."""
        full = [_tool("sbatch"), "--parsable", "--wait"] + list(args)
        proc = subprocess.Popen(full, env=dict(self.env, **(env or {})), cwd=cwd,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True,
                                preexec_fn=_die_with_parent(signal.SIGTERM))
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            job = out.strip().split(";")[0]
            if job:
                self.run(["scancel", job], check=False)
            raise ClusterError(f"job {job or '?'} not done after {timeout} s\n{err}\n"
                               + self.logs())
        job = out.strip().split(";")[0]
        return job, proc.returncode, err

    def job_records(self, job):
        """`scontrol show job` of every task of an array job, one dict per task."""
        out = self.run(["scontrol", "--oneliner", "show", "job", job])
        records = []
        for line in out.stdout.splitlines():
            fields = {}
            for item in line.split():
                key, sep, value = item.partition("=")
                if sep:
                    fields[key] = value
            if fields:
                records.append(fields)
        return records

    def listening(self):
        """The local addresses the cluster's ports are listened on (from ss)."""
        out = subprocess.run(["ss", "-Htln"], capture_output=True, text=True, check=True)
        found = []
        for line in out.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 4:
                address, _, port = parts[3].rpartition(":")
                if port.isdigit() and int(port) in self.ports:
                    found.append((address, int(port)))
        return found

    def logs(self):
        text = []
        for name in sorted(os.listdir(os.path.join(self.root, "log"))):
            path = os.path.join(self.root, "log", name)
            with open(path, "rb") as f:
                f.seek(max(0, os.path.getsize(path) - 3000))
                text.append(f"--- {name} (end) ---\n" + f.read().decode("utf-8", "replace"))
        return "\n".join(text)
