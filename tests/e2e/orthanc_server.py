"""Debian's Orthanc as the e2e tests start it: a temporary storage and configuration of its
own, its own ports on loopback, no authentication (the tests run it in a network namespace that
nothing else reaches), stopped by its PID and killed with the test process (PR_SET_PDEATHSIG)."""
import ctypes
import json
import os
import signal
import subprocess
import time
import urllib.request

ORTHANC = "/usr/sbin/Orthanc"
START_SECONDS = 30
STOP_SECONDS = 15


def die_with_parent():
    """For subprocess.Popen(preexec_fn=...): the child gets SIGKILL when the test dies."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Orthanc:
    """One server: `plugins` are the plug-ins' library paths, `settings` further configuration
    entries (a plug-in's own section, say)."""

    def __init__(self, scratch, name, http_port, dicom_port, plugins, settings=None):
        storage = os.path.join(scratch, "storage")
        os.makedirs(storage)
        configuration = os.path.join(scratch, "orthanc.json")
        with open(configuration, "w") as out:
            json.dump({"Name": name, "StorageDirectory": storage, "IndexDirectory": storage,
                       "HttpPort": http_port, "DicomPort": dicom_port,
                       "RemoteAccessAllowed": False, "AuthenticationEnabled": False,
                       "Plugins": plugins, "HttpTimeout": 10, **(settings or {})}, out)
        self.url = f"http://127.0.0.1:{http_port}"
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        self.log_path = os.path.join(scratch, "orthanc.log")
        with open(self.log_path, "w") as log:
            self.server = subprocess.Popen([ORTHANC, configuration], stdout=log,
                                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                           preexec_fn=die_with_parent)

    def wait_until_answering(self):
        deadline = time.monotonic() + START_SECONDS
        while True:
            try:
                return self.get("/system")
            except OSError:
                if self.server.poll() is not None:
                    raise RuntimeError(f"Orthanc exited with {self.server.returncode}:\n"
                                       f"{self.log()}")
                if time.monotonic() > deadline:
                    raise RuntimeError(f"Orthanc did not answer in {START_SECONDS} s")
                # The server gives no other sign of being ready than answering.
                time.sleep(0.1)

    def request(self, path, data=None, headers=None, method=None):
        """(headers, body) of the answer."""
        request = urllib.request.Request(self.url + path, data=data, headers=headers or {},
                                         method=method)
        with self.opener.open(request, timeout=30) as answer:
            return answer.headers, answer.read()

    def raw(self, path, data=None, method=None):
        return self.request(path, data, method=method)[1]

    def get(self, path, data=None):
        return json.loads(self.raw(path, data) or b"null")

    def store(self, folder):
        """POST every file of the folder to /instances; Orthanc's answers by file name."""
        answers = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as data:
                answers[name] = self.get("/instances", data.read())
        return answers

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def stop(self):
        """SIGTERM by its PID, then SIGKILL after STOP_SECONDS."""
        if self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
