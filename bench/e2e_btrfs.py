"""The btrfs section of bench/e2e.sh: skarvel's copy-on-write snapshots beside its hard-link
snapshots and restic, all on one btrfs file system (a loop image that bench/e2e_btrfs.sh
mounts), locally and over SSH to the private sshd, on the data sets of the core rows.

For each way, in turn: an initial run, three unchanged runs (the median is given), one run
after a change (1 % of the small files rewritten; 1 MiB rewritten inside one file of the
1 GiB set), and what that change added on the destination, measured twice: the bytes that
`btrfs filesystem du` counts once under the destination folder, and the file system's used
space (`df`, data and metadata) after a sync. restic keeps a local repository on the same
file system, or one reached over sftp through the same sshd.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_data import LARGE_FILES, QUICK, SMALL_FILES, DataSet, write  # noqa: E402

ap = argparse.ArgumentParser()
for flag in ("--work", "--mount", "--skarvel", "--ssh-host", "--ssh-port", "--key", "--out"):
    ap.add_argument(flag, required=True)
A = ap.parse_args()

W = A.work
M = A.mount
LOGS = os.path.join(W, "run", "logs", "btrfs")
CONF = os.path.join(W, "run", "config-btrfs")
os.makedirs(LOGS, exist_ok=True)
os.makedirs(CONF, exist_ok=True)
NAME = "e2e"
SMALL = DataSet(W, "small", "20,000 files, 165 MiB", SMALL_FILES)
LARGE = DataSet(W, "large", "20 files, 1 GiB", LARGE_FILES)
INSIDE = 1 << 20  # the change inside one large file
ENV = dict(os.environ)
for var in ("DISPLAY", "SSH_AUTH_SOCK", "SSH_ASKPASS", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
    ENV.pop(var, None)
LAST_END = 0
SSH = (f"ssh -p {A.ssh_port} -i {A.key} -o BatchMode=yes -o StrictHostKeyChecking=no "
       f"-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR")


def fail(message):
    sys.exit(f"e2e btrfs: {message}")


def log(message):
    print(f"e2e btrfs: {message}", file=sys.stderr, flush=True)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def timed(argv, logname, env):
    # Snapshot names have one-second resolution: every run starts in a second after the one
    # the run before it ended in.
    global LAST_END
    while int(time.time()) <= LAST_END:
        time.sleep(0.01)
    start = time.monotonic()
    with open(os.path.join(LOGS, logname), "wb") as out:
        out.write(("$ " + " ".join(argv) + "\n").encode())
        out.flush()
        code = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT, env=env).returncode
    seconds = time.monotonic() - start
    LAST_END = int(time.time())
    if code != 0:
        fail(f"{argv[0]} exited {code}; see {os.path.join(LOGS, logname)}")
    return seconds


def du_bytes(path):
    """The bytes below `path` that btrfs counts once (exclusive and shared extents)."""
    subprocess.run(["sync", "-f", M], check=True)
    out = subprocess.run(["btrfs", "filesystem", "du", "-s", "--raw", path], check=True,
                         capture_output=True, text=True).stdout.splitlines()[-1].split()
    return int(out[1]) + int(out[2])


def df_used():
    subprocess.run(["sync", "-f", M], check=True)
    out = subprocess.run(["df", "-B1", "--output=used", M], check=True, capture_output=True,
                         text=True).stdout.split()
    return int(out[-1])


class Way:
    def __init__(self, label, ds, key):
        self.label, self.ds = label, ds
        self.dest = os.path.join(M, f"{key}-{ds.key}")


class Skarvel(Way):
    def __init__(self, label, ds, key, backend, snapshots):
        super().__init__(label, ds, key)
        os.makedirs(self.dest)
        home = os.path.join(CONF, f"{key}-{ds.key}")
        os.makedirs(os.path.join(home, "runtime"), mode=0o700)
        self.config = os.path.join(home, "skarvel.toml")
        reach = ('backend = "local"\n' if backend == "local" else
                 f'backend = "ssh"\nhost = "{A.ssh_host}"\nuser = "root"\nport = {A.ssh_port}\n'
                 f'key = "{A.key}"\n')
        with open(self.config, "w") as f:
            f.write(f'notify = false\n\n[[target]]\nname = "{NAME}"\n{reach}dest = "{self.dest}"\n'
                    f'sources = ["{ds.src}"]\nsnapshots = "{snapshots}"\n')
        self.env = dict(ENV, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "runtime"))

    def run(self, logname):
        return timed([A.skarvel, "-c", self.config, "run", "-t", NAME], logname, self.env)


class Restic(Way):
    def __init__(self, label, ds, key, sftp):
        super().__init__(label, ds, key)
        self.repo = f"sftp:root@{A.ssh_host}:{self.dest}" if sftp else self.dest
        self.options = ["-o", f"sftp.command={SSH} root@{A.ssh_host} -s sftp"] if sftp else []
        self.env = dict(ENV, RESTIC_PASSWORD="e2e-btrfs",
                        RESTIC_CACHE_DIR=os.path.join(CONF, f"restic-cache-{key}-{ds.key}"))
        timed(["restic", "-r", self.repo, *self.options, "init"], f"{key}-{ds.key}-init.log",
              self.env)

    def run(self, logname):
        return timed(["restic", "-r", self.repo, *self.options, "backup", "--quiet", self.ds.src],
                     logname, self.env)


def change(ds):
    if ds.large:
        # 1 MiB in the middle of the first file, new bytes of the same length.
        path = os.path.join(ds.src, ds.rel(0))
        with open(path, "r+b") as f:
            f.seek(ds.size(0) // 2)
            f.write(os.urandom(INSIDE))
    else:
        ds.change(1)


def measure(way):
    ds = way.ds
    base = f"{way.dest.rsplit('/', 1)[1]}"
    row = {"initial": way.run(f"{base}-initial.log")}
    row["unchanged"] = statistics.median(way.run(f"{base}-unchanged-{k}.log") for k in (1, 2, 3))
    change(ds)
    du_before, df_before = du_bytes(way.dest), df_used()
    row["changed"] = way.run(f"{base}-changed.log")
    row["du_added"] = du_bytes(way.dest) - du_before
    row["df_added"] = df_used() - df_before
    ds.reset()
    log(f"{way.label} on {ds.label}: {row}")
    return row


def mib(n):
    return f"{n / (1 << 20):.1f} MiB"


def main():
    for ds in (SMALL, LARGE):
        log(f"making {ds.label} ...")
        ds.make()
        # The large set's first file gets its original bytes back, whatever a run before left.
        write(os.path.join(ds.src, ds.rel(0)), f"{ds.key}0", ds.size(0))
    loads = [load()]
    rows = {}
    for ds in (SMALL, LARGE):
        ways = [
            ("local", Skarvel("skarvel, hard links", ds, "local-hardlinks", "local", "hardlinks")),
            ("local", Skarvel("skarvel, btrfs subvolumes", ds, "local-btrfs", "local", "btrfs")),
            ("local", Restic("restic, local repository", ds, "local-restic", sftp=False)),
            ("ssh", Skarvel("skarvel, hard links", ds, "ssh-hardlinks", "ssh", "hardlinks")),
            ("ssh", Skarvel("skarvel, btrfs subvolumes", ds, "ssh-btrfs", "ssh", "btrfs")),
            ("ssh", Restic("restic, sftp", ds, "ssh-restic", sftp=True)),
        ]
        for where, way in ways:
            rows[(ds.key, where, way.label)] = measure(way)
            loads.append(load())

    change_label = {"small": "1 % changed", "large": "1 MiB changed inside one file"}
    lines = [
        "",
        "## btrfs: copy-on-write snapshots beside hard links and restic",
        "",
        f"One btrfs file system (a loop image) holds every destination; SSH goes to the private "
        f"sshd on loopback as root. Times in seconds, the unchanged run the median of three. "
        f"\"added\" is what the change run added on the destination: the bytes "
        f"`btrfs filesystem du` counts once under it, and the file system's used space (`df`, "
        f"data and metadata) after a sync. Load average (1, 5, 15 min) before and after: "
        f"{loads[0]} → {loads[-1]}.{' QUICK: the figures mean nothing.' if QUICK else ''}",
        "",
    ]
    for ds in (SMALL, LARGE):
        lines += [f"### {ds.label}", "",
                  f"| via | way | initial | unchanged | {change_label[ds.key]} | added (du) "
                  f"| added (df) |",
                  "| --- | --- | ---: | ---: | ---: | ---: | ---: |"]
        for (key, where, label), r in rows.items():
            if key == ds.key:
                lines.append(f"| {where} | {label} | {r['initial']:.2f} | {r['unchanged']:.2f} | "
                             f"{r['changed']:.2f} | {mib(r['du_added'])} | {mib(r['df_added'])} |")
        lines.append("")
    lines += ["### Goals", ""]
    for where, restic in (("local", "restic, local repository"), ("ssh", "restic, sftp")):
        cow = rows[("small", where, "skarvel, btrfs subvolumes")]["unchanged"]
        other = rows[("small", where, restic)]["unchanged"]
        added = rows[("large", where, "skarvel, btrfs subvolumes")]
        lines.append(f"- {where}: 20,000 files unchanged, btrfs {cow:.2f} s against restic "
                     f"{other:.2f} s = {cow / other:.2f}× (goal ≤ 0.6×); 1 MiB changed inside a "
                     f"1 GiB set added {mib(added['du_added'])} by btrfs's count, "
                     f"{mib(added['df_added'])} by df (goal ≤ 2 MiB)")
    lines.append("")
    report = "\n".join(lines)
    with open(A.out, "a") as f:
        f.write(report)
    print(report)


main()
