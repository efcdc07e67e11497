"""Many runs of one program spread over worker processes, each in mount and
UTS namespaces of its own, so that runs on different fixtures go at once on
every core."""

import base64
import json
import os
import subprocess
import sys

from kit import namespaces
from kit.runner import Program


def _encode(data):
    return None if data is None else base64.b64encode(data).decode()


def _decode(text):
    return None if text is None else base64.b64decode(text)


def job(args, files, collect=()):
    """One run: the fixture files (path -> bytes), the arguments (str or
    bytes), and the paths whose content to report."""
    return {"args": [_encode(a.encode() if isinstance(a, str) else a) for a in args],
            "files": {path: _encode(data) for path, data in files.items()},
            "collect": list(collect)}


def run_batch(program, jobs, workers=None):
    """Runs the jobs; returns, in order, dicts with status, stdout, stderr,
    hostname (raw bytes) and files (path -> bytes, None when absent)."""
    workers = workers or max(1, min(len(jobs), os.cpu_count() or 1))
    shares = [jobs[i::workers] for i in range(workers)]
    header = {"program": program.path, "emulator": program.emulator, "name": program.name,
              "wrapper": program.wrapper}
    procs = []
    for share in shares:
        cmd = ["unshare", "--mount", "--uts", "--propagation", "private", "--fork",
               sys.executable, "-m", "kit.batch", "--worker"]
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        procs.append((p, json.dumps({"program": header, "jobs": share}).encode()))
    for p, request in procs:
        # Each worker reads its whole request before it runs anything.
        p.stdin.write(request)
        p.stdin.close()
    outputs = []
    for p, _ in procs:
        out = p.stdout.read()
        if p.wait() != 0:
            raise RuntimeError("batch worker failed with status %d" % p.returncode)
        outputs.append(json.loads(out))
    results = [None] * len(jobs)
    for w, share_results in enumerate(outputs):
        for i, r in enumerate(share_results):
            results[w + i * workers] = {
                "status": r["status"], "stdout": _decode(r["stdout"]), "stderr": _decode(r["stderr"]),
                "hostname": _decode(r["hostname"]),
                "files": {path: _decode(data) for path, data in r["files"].items()}}
    return results


def _worker():
    request = json.loads(sys.stdin.buffer.read())
    namespaces.prepare(namespaces.FIXTURE_MOUNTS)
    header = request["program"]
    program = Program(header["program"], header["emulator"], header["name"], header["wrapper"])
    results = []
    for j in request["jobs"]:
        namespaces.reset(namespaces.FIXTURE_MOUNTS)
        for path, data in j["files"].items():
            namespaces.write_file(path, _decode(data), 0o444 if path.startswith("/sys/") else 0o644)
        status, out, err = program.run([_decode(a) for a in j["args"]])
        results.append({"status": status, "stdout": _encode(out), "stderr": _encode(err),
                        "hostname": _encode(namespaces.hostname()),
                        "files": {path: _encode(namespaces.read_file(path)) for path in j["collect"]}})
    sys.stdout.write(json.dumps(results))


if __name__ == "__main__" and sys.argv[1:] == ["--worker"]:
    _worker()
