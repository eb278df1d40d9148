"""The measuring half of bench/e2e_s3.sh: skarvel backing up to a bucket of a private Ceph
gateway, next to its floor, the same rclone lines replayed with names of their own (marker,
copy with --copy-dest from the previous snapshot, marker) and one purge of the snapshot that
keep_last = 2 drops. The rclone of both reaches the gateway through the RCLONE_S3_* variables
of this process's environment.
"""

import argparse
import os
import re
import shlex
import statistics
import subprocess
import sys
import time

from e2e_data import LARGE_FILES, DataSet

ap = argparse.ArgumentParser()
for flag in ("--work", "--skarvel", "--rev", "--endpoint", "--access-key", "--out"):
    ap.add_argument(flag, required=True)
ap.add_argument("--small-files", type=int, default=2000)
A = ap.parse_args()

R = os.path.join(A.work, "run", "s3")
LOGS = os.path.join(R, "logs")
os.makedirs(LOGS, exist_ok=True)
NAME = "e2e"
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d$")
DONE = re.compile(r"snapshot (\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d) complete")
ENV = dict(os.environ)
for var in ("DISPLAY", "SSH_AUTH_SOCK", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
    ENV.pop(var, None)


def fail(message):
    sys.exit(f"e2e s3: {message}")


def log(message):
    print(f"e2e s3: {message}", file=sys.stderr, flush=True)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def timed(argv, logname, env):
    """Runs argv with both streams to a log; (seconds, output). Fails the harness when it fails."""
    path = os.path.join(LOGS, logname)
    with open(path, "wb") as out:
        out.write(("$ " + shlex.join(argv) + "\n").encode())
        out.flush()
        start = time.perf_counter()
        rc = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT, env=env).returncode
        seconds = time.perf_counter() - start
    with open(path, errors="replace") as f:
        text = f.read()
    if rc != 0:
        fail(f"{shlex.join(argv)} exited {rc}; its output:\n{text[-4000:]}")
    return seconds, text


def snapshots_in(root):
    out = subprocess.run(["rclone", "lsf", "--dirs-only", root], env=ENV, capture_output=True,
                         text=True).stdout
    return sorted(n.rstrip("/") for n in out.split() if STAMP.match(n.rstrip("/")))


class Tool:
    def __init__(self, kind, ds, tag):
        self.kind, self.ds = kind, ds
        self.root = f":s3:{kind}-{ds.key}-{tag}/{NAME}"
        self.made = []
        self.last_second = None

    def wait_second(self):
        # Snapshot names have one-second resolution: every run in a second of its own.
        while self.last_second == int(time.time()):
            time.sleep(0.01)
        self.last_second = int(time.time())


TEMPLATE = {}  # "first"/"next" -> what skarvel showed: its rclone lines and their names


class Skarvel(Tool):
    def __init__(self, ds, tag):
        super().__init__("skarvel", ds, tag)
        folder = os.path.join(R, "config", f"{ds.key}-{tag}")
        self.home = os.path.join(folder, "home")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(os.path.join(folder, "runtime"), mode=0o700, exist_ok=True)
        self.config = os.path.join(folder, "skarvel.toml")
        with open(self.config, "w") as f:
            f.write(f'notify = false\n\n[[target]]\nname = "{NAME}"\nbackend = "s3"\n'
                    f'host = "{A.endpoint}"\nuser = "{A.access_key}"\n'
                    f'password = "env:SKARVEL_BENCH_S3_SECRET"\n'
                    f'dest = "{self.root[len(":s3:"):-len(NAME) - 1]}"\n'
                    f'sources = ["{ds.src}"]\n\n[target.retention]\nkeep_last = 2\n')
        self.env = dict(ENV, HOME=self.home, XDG_RUNTIME_DIR=os.path.join(folder, "runtime"))

    def run(self, logname):
        self.wait_second()
        seconds, out = timed([A.skarvel, "-c", self.config, "run", "-t", NAME], logname, self.env)
        m = DONE.search(out)
        if not m:
            fail(f"skarvel printed no completed snapshot; see {logname}")
        calls = []
        for line in out.splitlines():
            if DONE.search(line):
                break
            if line.startswith("$ rclone "):
                calls.append(shlex.split(line[2:]))
        TEMPLATE["next" if self.made else "first"] = {
            "calls": calls, "root": self.root, "name": m.group(1),
            "prev": self.made[-1] if self.made else None}
        self.made.append(m.group(1))
        return seconds


class Floor(Tool):
    def __init__(self, ds, tag):
        super().__init__("floor", ds, tag)

    def run(self, logname):
        self.wait_second()
        t = TEMPLATE["next" if self.made else "first"]
        name = time.strftime("%Y-%m-%dT%H-%M-%S", time.localtime())
        pairs = []
        if t["prev"]:
            pairs.append((f"{t['root']}/{t['prev']}", f"{self.root}/{self.made[-1]}"))
        pairs += [(f"{t['root']}/{t['name']}", f"{self.root}/{name}"), (t["root"], self.root)]
        commands = []
        for call in t["calls"]:
            swapped = []
            for arg in call:
                for old, new in pairs:
                    arg = arg.replace(old, new)
                swapped.append(arg)
            commands.append(swapped)
        if len(self.made) >= 2:
            commands.append(["rclone", "purge", f"{self.root}/{self.made[-2]}"])
        seconds = sum(timed(argv, f"{logname}.{k}", ENV)[0] for k, argv in enumerate(commands))
        self.made.append(name)
        return seconds


def check_newest(tool):
    """The newest snapshot holds exactly the sources, read back byte for byte."""
    newest = f"{tool.root}/{snapshots_in(tool.root)[-1]}/{os.path.basename(tool.ds.src)}"
    check = subprocess.run(["rclone", "check", "--download", "--one-way", tool.ds.src, newest],
                           env=ENV, capture_output=True, text=True)
    if check.returncode != 0:
        fail(f"{tool.kind}: {newest} differs from {tool.ds.src}:\n{check.stderr[-2000:]}")


RUNS = ["initial", "unchanged", "1 % changed"]
ROUNDS = [("initial", 0), ("unchanged", 1), ("unchanged", 2), ("unchanged", 3),
          ("1 % changed", 1), ("1 % changed", 2), ("1 % changed", 3)]

SLICE = DataSet(A.work, "s3small", f"{A.small_files:,} files of the 20,000", A.small_files)
LARGE = DataSet(A.work, "large", "20 files, 1 GiB", LARGE_FILES)

log(f"making the data sets in {A.work}/data ...")
for ds in (SLICE, LARGE):
    ds.make()
started = time.time()
load_start = load()
times, ratios = {}, {}
for ds in (SLICE, LARGE):
    log(f"timing: {ds.label} (load {load()}) ...")
    tools = [Skarvel(ds, "timed"), Floor(ds, "timed")]
    for r, (run_kind, k) in enumerate(ROUNDS):
        if run_kind == "1 % changed":
            ds.change(k)
        # skarvel's lines are the floor's template, so it runs first in every round.
        spent = {tool.kind: tool.run(f"{ds.key}-{tool.kind}-{r}") for tool in tools}
        for tool in tools:
            times.setdefault((ds.key, tool.kind, run_kind), []).append(spent[tool.kind])
            want = min(r + 1, 2)
            if len(snapshots_in(tool.root)) != want:
                fail(f"{tool.kind} {ds.key} round {r}: {len(snapshots_in(tool.root))} "
                     f"snapshots, not {want}")
        ratios.setdefault((ds.key, run_kind), []).append(spent["skarvel"] / spent["floor"])
        log(f"  {ds.key}: round {r + 1} of {len(ROUNDS)} done")
    for tool in tools:
        check_newest(tool)
        subprocess.run(["rclone", "purge", tool.root.rsplit("/", 1)[0]], env=ENV, check=True,
                       capture_output=True)
    ds.reset()

L = []
if not os.path.exists(A.out):
    L.append(f"# End-to-end benchmark, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
             f"{A.rev}\n")
rclone_version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "rclone"],
                                capture_output=True, text=True).stdout or "?"
ceph_version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "radosgw"],
                              capture_output=True, text=True).stdout or "?"
L.append("## S3 (rclone's s3 backend to a private Ceph RADOS Gateway on loopback)\n")
L.append(f"`bash bench/e2e_s3.sh` (from `bash bench/e2e.sh`); rclone {rclone_version}, radosgw "
         f"{ceph_version} with one OSD on memstore; load average {load_start} at the start, "
         f"{load()} at the end; {(time.time() - started) / 60:.1f} minutes. The floor replays "
         "skarvel's rclone lines (marker, `copy --copy-dest` of the previous snapshot, marker) "
         "and purges the snapshot keep_last = 2 drops. Unchanged files are copied on the server "
         "by both. Wall times in seconds: the initial run once, the unchanged and the 1 %-changed "
         "runs the median of 3; \"÷ floor\" the median of the rounds' ratios.\n")
L.append("| data set | run | floor | skarvel | ÷ floor |")
L.append("| --- | --- | ---: | ---: | ---: |")
for ds in (SLICE, LARGE):
    for rk in RUNS:
        floor = statistics.median(times[(ds.key, "floor", rk)])
        own = statistics.median(times[(ds.key, "skarvel", rk)])
        L.append(f"| {ds.label} | {rk} | {floor:.2f} | {own:.2f} | "
                 f"{statistics.median(ratios[(ds.key, rk)]):.2f} |")
L.append("")
section = "\n".join(L) + "\n"
with open(A.out, "a") as f:
    f.write(section)
print(section)
