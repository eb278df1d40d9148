#!/usr/bin/env bash
# Backups to a local disk, three ways, on two data sets made here deterministically (20,000
# files of about 165 MiB; 20 files of 1 GiB), each with an initial, an unchanged and a
# 1 %-changed run:
#   - skarvel's local backend (`skarvel run`, backend = "local");
#   - the bare rsync line that skarvel runs, followed by the same finalize done by the harness
#     itself (syncfs, rename, a new link renamed over `latest`): what skarvel costs on top of
#     the tool it drives;
#   - skarvel's rclone backend on a local path (backend = "rclone", host = ""), the way to back
#     up to a disk before the local backend.
# Prints a Markdown table of median wall times, skarvel's own time outside its rsync, the space
# each snapshot adds (du -sxk over all snapshots of the sequence, hard links counted once) and
# skarvel's own peak resident set (VmHWM of its process, polled; rsync not counted).
#
#   bash bench/local_disk.sh [PATH/TO/skarvel]
#
# Without an argument skarvel is built (Release, -j 6) in a temporary directory from the
# repository this script lives in. Needs root (the disk is an ext4 image mounted through a loop
# device), rsync, rclone, python3 and mkfs.ext4; the data and the image (about 5 GiB at most)
# are kept in /dev/shm when it has room. LOCAL_DISK_ROUNDS=N repeats every sequence N
# times (default 5); LOCAL_DISK_KEEP=DIR keeps the run logs there. Exits non-zero when a run
# fails or a snapshot does not match its sources. About five minutes with the build.
set -euo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
repo="$(dirname "$(dirname "$self")")"
rounds=${LOCAL_DISK_ROUNDS:-5}

if [[ "$(id -u)" -ne 0 ]]; then
  echo "local_disk: run as root (the disk is a mounted ext4 image)" >&2
  exit 1
fi
for tool in rsync rclone python3 mkfs.ext4 mount umount du sync; do
  command -v "$tool" >/dev/null || {
    echo "local_disk: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  }
done

T="$(mktemp -d /tmp/skarvel-local-disk.XXXXXX)"
chmod 700 "$T"
# The data sets and the disk image live in memory when there is room: this machine's own disk
# (a VM's, with throughput limits) would otherwise decide the figures, not the work measured.
M="$T"
if [[ -d /dev/shm ]] && (($(df --output=avail -k /dev/shm | tail -1) > 6 * 1024 * 1024)); then
  M="$(mktemp -d /dev/shm/skarvel-local-disk.XXXXXX)"
  chmod 700 "$M"
fi
mounted=""
cleanup() {
  if [[ -n "$mounted" ]]; then
    umount "$mounted" 2>/dev/null || umount -l "$mounted" 2>/dev/null || true
  fi
  if [[ -n "${LOCAL_DISK_KEEP:-}" && -d "$T/logs" ]]; then
    mkdir -p "$LOCAL_DISK_KEEP"
    cp -r "$T/logs/." "$LOCAL_DISK_KEEP"/ 2>/dev/null || true
  fi
  rm -rf "$M" "$T"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bench_name=local_disk
jobs=6
# shellcheck source=bench/build_skarvel.sh
source "$repo/bench/build_skarvel.sh"
bench_skarvel "$@"

# The disk: ext4 on a sparse image, with discard so that deleted runs give their space back.
truncate -s 8G "$M/disk.img"
mkfs.ext4 -q -F "$M/disk.img"
mkdir -p "$M/disk"
mount -o loop,discard "$M/disk.img" "$M/disk"
mounted="$M/disk"

echo "local_disk: making the data sets in $M ..." >&2
python3 - "$T" "$M" "$skarvel" "$rounds" <<'PYTHON'
import ctypes, os, random, shutil, statistics, subprocess, sys, time

T, M, SKARVEL, ROUNDS = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
DISK = os.path.join(M, "disk")
LOGS = os.path.join(T, "logs")
os.makedirs(LOGS)

# ── Data sets ────────────────────────────────────────────────────────────────────────────────
# Every byte comes from a generator seeded by the file's number, so each run of the script
# backs up the same data, and a change can be undone by writing the file again.

SMALL_FILES, SMALL_DIRS = 20_000, 200
LARGE_FILES, LARGE_SIZE = 20, (1 << 30) // 20
CHANGE = 10 << 20  # bytes rewritten inside one large file: 1 % of the set

def small_size(i):  # 1 KiB to 16 KiB, 8.4 KiB on average
    return 1024 + (i * 7919) % 15253

def small_path(src, i):
    return os.path.join(src, f"d{i % SMALL_DIRS:03d}", f"f{i:05d}.bin")

def write(path, seed, size):
    with open(path, "wb") as f:
        f.write(random.Random(seed).randbytes(size))

def make(name):
    src = os.path.join(M, "data", name, "src")
    if name == "small":
        for d in range(SMALL_DIRS):
            os.makedirs(os.path.join(src, f"d{d:03d}"))
        for i in range(SMALL_FILES):
            write(small_path(src, i), i, small_size(i))
    else:
        os.makedirs(src)
        for i in range(LARGE_FILES):
            write(os.path.join(src, f"part{i:02d}.bin"), 1_000_000 + i, LARGE_SIZE)
    return src

def change(name, src, undo):
    """Rewrites 1 % of the data set: every 100th small file, or 10 MiB inside one large file.
    With `undo`, writes the original bytes back."""
    if name == "small":
        for i in range(0, SMALL_FILES, 100):
            write(small_path(src, i), i if undo else -1 - i, small_size(i))
    else:
        path = os.path.join(src, "part00.bin")
        data = random.Random(1_000_000 if undo else -1).randbytes(LARGE_SIZE if undo else CHANGE)
        with open(path, "r+b") as f:
            f.write(data)

SETS = {"small": make("small"), "large": make("large")}

def du_kib(paths):
    out = subprocess.run(["du", "-sxk", *paths], check=True, capture_output=True, text=True).stdout
    return [int(line.split("\t")[0]) for line in out.splitlines()]

# ── Runs ─────────────────────────────────────────────────────────────────────────────────────

def settle():
    """Writes back whatever earlier steps left dirty, so that it is not timed with the next run."""
    subprocess.run(["sync"], check=True)

def next_second():
    now = int(time.time())
    while int(time.time()) == now:
        time.sleep(0.01)

def timestamp():
    return time.strftime("%Y-%m-%dT%H-%M-%S", time.localtime())

def measured(argv, log, env=None):
    """Runs `argv`: its wall time, the peak resident set (VmHWM, KiB) of that process alone and
    the time while it had a child (its rsync or rclone), all read from /proc while it runs."""
    with open(log, "ab") as out:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
        peak, first, last = 0, None, None
        status = f"/proc/{child.pid}/status"
        children = f"/proc/{child.pid}/task/{child.pid}/children"
        while child.poll() is None:
            try:
                with open(status) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]))
                            break
                with open(children) as f:
                    if f.read().strip():
                        now = time.perf_counter()
                        first = now if first is None else first
                        last = now
            except OSError:
                pass
            time.sleep(0.0005)
        elapsed = time.perf_counter() - start
    if child.returncode != 0:
        sys.exit(f"local_disk: {' '.join(argv)} exited {child.returncode}; see {log}")
    return elapsed, peak, (last - first if first is not None else 0.0)

class Skarvel:
    def __init__(self, backend, dest):
        self.dest, self.backend = dest, backend
        self.dir = os.path.join(T, "config", backend)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home, exist_ok=True)
        self.config = os.path.join(self.dir, "skarvel.toml")

    def start(self, src):
        os.makedirs(self.dest)
        with open(self.config, "w") as f:
            f.write(f'notify = false\n\n[[target]]\nname = "laptop"\nbackend = "{self.backend}"\n'
                    f'host = ""\ndest = "{self.dest}"\nsources = ["{src}"]\n')
        self.root = os.path.join(self.dest, "laptop")

    def run(self, log):
        next_second()
        settle()
        env = dict(os.environ, HOME=self.home)
        env.pop("XDG_RUNTIME_DIR", None)
        seconds, peak, tool = measured([SKARVEL, "-c", self.config, "run"], log, env)
        if self.backend == "rclone":
            # rclone does not flush what it wrote; the other two end with the data on the disk.
            start = time.perf_counter()
            syncfs(self.dest)
            seconds += time.perf_counter() - start
        return seconds, peak, seconds - tool

libc = ctypes.CDLL(None, use_errno=True)

def syncfs(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs", path)
    finally:
        os.close(fd)

class BareRsync:
    """The rsync line of the local backend, then the finalize done here, in this process: the
    cheapest it can be (no program started for it)."""

    def __init__(self, dest):
        self.dest = dest

    def start(self, src):
        os.makedirs(self.dest)
        self.src = src
        self.root = os.path.join(self.dest, "laptop")

    def run(self, log):
        next_second()
        settle()
        name = timestamp()
        work = os.path.join(self.root, ".incomplete-" + name)
        start = time.perf_counter()
        measured(["rsync", "-aAX", "--delete", "--mkpath", "--protect-args", "--human-readable",
                  "--timeout=300", "--stats", "--link-dest=../latest", "--", self.src,
                  work + "/"], log)
        syncfs(self.root)
        os.rename(work, os.path.join(self.root, name))
        link = os.path.join(self.root, ".latest.new")
        os.symlink(name, link)
        os.replace(link, os.path.join(self.root, "latest"))
        return time.perf_counter() - start, 0, 0.0

def snapshots(root):
    return sorted(n for n in os.listdir(root) if n[:1].isdigit())

def check_latest(root, src):
    """The newest snapshot holds exactly the sources."""
    latest = os.path.join(root, "latest", os.path.basename(src))
    if os.path.islink(os.path.join(root, "latest")):
        diff = subprocess.run(["diff", "-rq", src, latest], capture_output=True, text=True)
    else:  # rclone keeps no `latest`: the newest folder
        newest = os.path.join(root, snapshots(root)[-1], os.path.basename(src))
        diff = subprocess.run(["diff", "-rq", src, newest], capture_output=True, text=True)
    if diff.returncode != 0:
        sys.exit(f"local_disk: the newest snapshot in {root} differs from {src}:\n{diff.stdout}")

TOOLS = ["rsync", "local", "rclone"]
RUNS = ["initial", "unchanged", "1 % changed"]
times = {}   # (set, tool, run) -> [seconds]
added = {}   # (set, tool, run) -> [KiB added by that snapshot]
firsts = {}  # (set, tool) -> [KiB of the first snapshot]
peaks = {}   # (set, run) -> [KiB]
owns = {}    # (set, run) -> [seconds of skarvel's own, outside its rsync]

for name, src in SETS.items():
    for r in range(ROUNDS):
        # A different order in each round, so no tool always runs on the coldest cache.
        order = TOOLS[r % 3:] + TOOLS[:r % 3]
        for tool in order:
            dest = os.path.join(DISK, tool)
            runner = BareRsync(dest) if tool == "rsync" else Skarvel(tool, dest)
            runner.start(src)
            log = os.path.join(LOGS, f"{name}-{tool}-{r}.log")
            for k, run in enumerate(RUNS):
                if k == 2:
                    change(name, src, undo=False)
                seconds, peak, own = runner.run(log)
                times.setdefault((name, tool, run), []).append(seconds)
                if tool == "local":
                    peaks.setdefault((name, run), []).append(peak)
                    owns.setdefault((name, run), []).append(own)
                made = snapshots(runner.root)
                if len(made) != k + 1:
                    sys.exit(f"local_disk: {tool} has {len(made)} snapshots after run {k + 1}")
                sizes = du_kib([os.path.join(runner.root, s) for s in made])
                if k == 0:
                    firsts.setdefault((name, tool), []).append(sizes[0])
                added.setdefault((name, tool, run), []).append(sizes[-1])
            check_latest(runner.root, src)
            change(name, src, undo=True)
            shutil.rmtree(dest)
        print(f"local_disk: {name}, round {r + 1} of {ROUNDS} done", file=sys.stderr)

# ── Report ───────────────────────────────────────────────────────────────────────────────────

def med(values):
    return statistics.median(values)

def space(name, tool, run):
    kib = med(added[(name, tool, run)])
    if run == "initial":
        return f"{kib / 1024:.0f} MiB"
    return f"{kib / 1024:.1f} MiB ({100 * kib / med(firsts[(name, tool)]):.2f} %)"

print(f"Median of {ROUNDS} rounds; wall times in seconds. \"local ÷ rsync\" is the median of "
      "the rounds' ratios; \"skarvel's own\" is its wall time outside the rsync it ran; peak "
      "RSS is skarvel's alone, median (largest).\n")
print("| data set | run | bare rsync + finalize | skarvel local | local ÷ rsync | skarvel's own |"
      " skarvel rclone, local path | space added: local | space added: rclone |"
      " skarvel peak RSS |")
print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
labels = {"small": "20,000 files, 165 MiB", "large": "20 files, 1 GiB"}
for name in SETS:
    for run in RUNS:
        bare = times[(name, "rsync", run)]
        local = times[(name, "local", run)]
        ratio = med([l / b for l, b in zip(local, bare)])
        rclone = med(times[(name, "rclone", run)])
        own = med(owns[(name, run)]) * 1000
        peak = peaks[(name, run)]
        print(f"| {labels[name]} | {run} | {med(bare):.2f} | {med(local):.2f} | {ratio:.3f} | "
              f"{own:.0f} ms | {rclone:.2f} | {space(name, 'local', run)} | "
              f"{space(name, 'rclone', run)} | {med(peak) / 1024:.1f} MiB "
              f"({max(peak) / 1024:.1f}) |")
PYTHON
