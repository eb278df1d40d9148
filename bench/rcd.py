"""Whether one `rclone rcd` per command could carry the small rclone calls of a backup run.

Measures, on a local path and on `rclone serve webdav`, what the calls other than the copy cost
as programs of their own (`rclone lsf`, `touch`, `deletefile`, `backend features`) and as remote
control calls to one `rclone rcd` (its start until it answers, then `operations/list`,
`operations/copyfile` of an empty file, `operations/deletefile`, `operations/fsinfo`). Then it
looks at what a user would no longer see or get: whether rcd listens on a private unix socket,
rclone's closing statistics of a copy, its exit status for a folder that is not there, and its
error texts. Prints a Markdown report; every call's result is checked.

    python3 bench/rcd.py [--rounds N]
"""

import argparse
import base64
import http.client
import json
import os
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("--rounds", type=int, default=20)
A = ap.parse_args()


def fail(message):
    sys.exit(f"rcd: {message}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what):
    for _ in range(200):
        if proc.poll() is not None:
            fail(f"{what} ended at once")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.01)
    fail(f"{what} did not listen on {port}")


def rclone(args, env, ok=(0,)):
    done = subprocess.run(["rclone", *args], env=env, capture_output=True, text=True)
    if done.returncode not in ok:
        fail(f"rclone {' '.join(args)} exited {done.returncode}: {done.stderr}")
    return done


def ms(values):
    return f"{statistics.median(values) * 1000:.1f}"


class Rcd:
    """One `rclone rcd` on 127.0.0.1 with a random login given through its environment."""

    def __init__(self, env, log):
        self.port = free_port()
        self.user, self.password = "skarvel", secrets.token_hex(16)
        child = dict(env, RCLONE_RC_USER=self.user, RCLONE_RC_PASS=self.password)
        started = time.monotonic()
        self.proc = subprocess.Popen(
            ["rclone", "rcd", "-v", f"--rc-addr=127.0.0.1:{self.port}"],
            env=child, stdout=subprocess.DEVNULL, stderr=log)
        wait_port(self.port, self.proc, "rclone rcd")
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)
        self.call("rc/noop", {})
        self.ready_after = time.monotonic() - started

    def call(self, path, params, want=200):
        token = base64.b64encode(f"{self.user}:{self.password}".encode()).decode()
        self.conn.request("POST", "/" + path, body=json.dumps(params),
                          headers={"Content-Type": "application/json",
                                   "Authorization": "Basic " + token})
        response = self.conn.getresponse()
        body = json.loads(response.read() or b"{}")
        if response.status != want:
            fail(f"{path} {params}: {response.status} {body}")
        return body

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def measure(label, root_remote, root_fs, env, work):
    """One row per call: as its own program, and as a call to rcd (median of the rounds)."""
    empty = os.path.join(work, "empty")
    open(empty, "w").close()
    rclone(["mkdir", root_remote], env)
    process = {"list": [], "touch": [], "deletefile": [], "features": []}
    for i in range(A.rounds):
        marker = f"{root_remote}/2027-01-01T00-00-{i:02}.incomplete"
        for key, args in (("list", ["lsf", root_remote]), ("touch", ["touch", marker]),
                          ("deletefile", ["deletefile", marker]),
                          ("features", ["backend", "features", root_fs])):
            started = time.monotonic()
            rclone(args, env)
            process[key].append(time.monotonic() - started)
    with open(os.path.join(work, f"rcd-{label}.log"), "w") as log:
        starts = []
        calls = {"list": [], "touch": [], "deletefile": [], "features": []}
        for i in range(A.rounds):
            started = time.monotonic()
            rcd = Rcd(env, log)
            starts.append(time.monotonic() - started)
            name = f"2027-01-01T00-01-{i:02}.incomplete"
            root_path = root_remote[len(root_fs):]
            for key, path, params in (
                    ("list", "operations/list", {"fs": root_fs, "remote": root_path}),
                    ("touch", "operations/copyfile",
                     {"srcFs": work, "srcRemote": "empty", "dstFs": root_fs,
                      "dstRemote": f"{root_path}/{name}".lstrip("/")}),
                    ("deletefile", "operations/deletefile",
                     {"fs": root_fs, "remote": f"{root_path}/{name}".lstrip("/")}),
                    ("features", "operations/fsinfo", {"fs": root_fs})):
                t = time.monotonic()
                rcd.call(path, params)
                calls[key].append(time.monotonic() - t)
            rcd.stop()
    rows = [f"| {label} | start until it answers | – | {ms(starts)} |"]
    for key, what in (("list", "listing (lsf / operations/list)"),
                      ("touch", "marker (touch / operations/copyfile)"),
                      ("deletefile", "marker removal (deletefile / operations/deletefile)"),
                      ("features", "features (backend features / operations/fsinfo)")):
        rows.append(f"| | {what} | {ms(process[key])} | {ms(calls[key])} |")
    four = sum(statistics.median(process[k]) for k in process)
    rc_total = statistics.median(starts) + sum(statistics.median(calls[k]) for k in calls)
    rows.append(f"| | the four calls of a run | {four * 1000:.1f} | {rc_total * 1000:.1f} |")
    return rows


def differences(env, work):
    """What rcd cannot give as the programs do, each seen here rather than assumed."""
    found = []
    # A private unix socket for the remote control.
    sock_dir = tempfile.mkdtemp(dir=work)
    os.chmod(sock_dir, 0o700)
    try:
        done = subprocess.run(["rclone", "rcd", f"--rc-addr=unix://{sock_dir}/rc.sock"],
                              env=env, capture_output=True, text=True, timeout=10)
        said = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ""
        found.append(f"- `rclone rcd --rc-addr unix://DIR/rc.sock` exits {done.returncode}: "
                     f"`{said.split(' ', 2)[-1]}`")
    except subprocess.TimeoutExpired:
        found.append("- `rclone rcd` listens on a unix socket")
    # The closing statistics of a copy, which skarvel shows and reads for its summary line.
    src = os.path.join(work, "src")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "a.txt"), "w") as f:
        f.write("alpha\n")
    plain = rclone(["copy", "-v", src, os.path.join(work, "copy-cli")], env)
    cli_stats = any(line.startswith("Transferred:") for line in plain.stderr.splitlines())
    log_path = os.path.join(work, "rcd-copy.log")
    with open(log_path, "w") as log:
        rcd = Rcd(env, log)
        rcd.call("sync/copy", {"srcFs": src, "dstFs": os.path.join(work, "copy-rc")})
        rcd.stop()
    with open(log_path) as f:
        rc_stats = any(line.startswith("Transferred:") for line in f.read().splitlines())
    found.append(f"- closing statistics (`Transferred: …`) of a copy: `rclone copy -v` "
                 f"{'prints them' if cli_stats else 'prints none'}, rcd's `sync/copy` "
                 f"{'prints them' if rc_stats else 'prints none'} (its result is `{{}}`)")
    # A root never written to, and a remote that is not configured.
    missing = os.path.join(work, "never-written")
    listed = rclone(["lsf", missing], env, ok=(3,))
    with open(os.devnull, "w") as log:
        rcd = Rcd(env, log)
        body = rcd.call("operations/list", {"fs": missing, "remote": ""}, want=404)
        unknown = rcd.call("operations/list", {"fs": "nowhere:", "remote": "x"}, want=500)
        rcd.stop()
    found.append(f"- a folder that is not there: `rclone lsf` exits {listed.returncode}, "
                 f"rcd answers HTTP 404 `{body['error']}`")
    cli_unknown = rclone(["lsf", "nowhere:x"], env, ok=(1,)).stderr.strip().splitlines()[-1]
    found.append(f"- a remote that is not configured: `rclone lsf` ends with "
                 f"`{cli_unknown.split(' ', 2)[-1]}`, rcd answers `{unknown['error']}`")
    # A server that is down.
    down = dict(env, RCLONE_CONFIG_DOWN_TYPE="webdav",
                RCLONE_CONFIG_DOWN_URL=f"http://127.0.0.1:{free_port()}")
    cli_down = rclone(["lsf", "down:backups/x"], down, ok=(1,)).stderr.strip().splitlines()[-1]
    with open(os.devnull, "w") as log:
        rcd = Rcd(down, log)
        rc_down = rcd.call("operations/list", {"fs": "down:", "remote": "backups/x"}, want=500)
        rcd.stop()
    found.append(f"- a server that is down: `rclone lsf` ends with "
                 f"`{cli_down.split(' ', 2)[-1]}`, rcd answers `{rc_down['error']}`")
    found.append("- `--progress` (rclone's own meter, shown by `run --progress`) is a flag of the "
                 "programs; rcd has no meter for a job")
    return found


def main():
    if shutil.which("rclone") is None:
        fail("rclone is not installed")
    work = tempfile.mkdtemp(prefix="skarvel-rcd.")
    os.chmod(work, 0o700)
    conf = os.path.join(work, "rclone.conf")
    open(conf, "w").close()
    env = {k: v for k, v in os.environ.items() if not k.startswith("RCLONE_")}
    env["RCLONE_CONFIG"] = conf
    dav_port = free_port()
    dav_dir = os.path.join(work, "dav")
    os.makedirs(dav_dir)
    dav = subprocess.Popen(["rclone", "serve", "webdav", dav_dir, f"--addr=127.0.0.1:{dav_port}"],
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(dav_port, dav, "rclone serve webdav")
        dav_env = dict(env, RCLONE_CONFIG_DAV_TYPE="webdav",
                       RCLONE_CONFIG_DAV_URL=f"http://127.0.0.1:{dav_port}")
        local_root = os.path.join(work, "local", "target")
        rows = measure("local path", local_root, os.path.join(work, "local") + "/", env, work)
        rows += measure("WebDAV", "dav:backups/target", "dav:", dav_env, work)
        found = differences(env, work)
    finally:
        dav.terminate()
        dav.wait()
        shutil.rmtree(work, ignore_errors=True)
    version = subprocess.run(["rclone", "version"], capture_output=True, text=True).stdout
    print(f"rclone {version.splitlines()[0].split()[-1]}, {A.rounds} rounds, median ms; "
          f"load {open('/proc/loadavg').read().split()[0]}\n")
    print("| remote | call | own program | rcd call |")
    print("| --- | --- | ---: | ---: |")
    print("\n".join(rows))
    print("\nWhat rcd would change:\n")
    print("\n".join(found))


main()
