"""The measuring half of bench/e2e.sh, which starts the servers and hands their addresses here.

Every tool backs up the same data into a destination of its own. A "floor" replays the tool
lines that skarvel showed ("$ rsync ...", "$ rclone ...") with its own names and paths, and
does the rest of the work with the fewest programs it can: what skarvel costs on top of the
tools it drives. Counts (children, logins) and skarvel's own peak RSS come from separate runs
under strace, before the timed ones, so that tracing never shows in a time.
"""

import argparse
import os
import re
import shlex
import statistics
import subprocess
import sys
import time

ap = argparse.ArgumentParser()
for flag in ("--work", "--skarvel", "--rev", "--ssh-host", "--ssh-port", "--key", "--sshd-log",
             "--dav-root", "--out"):
    ap.add_argument(flag, required=True)
ap.add_argument("--dav-files", type=int, default=300)
A = ap.parse_args()

W = A.work
R = os.path.join(W, "run")
LOGS = os.path.join(R, "logs")
os.makedirs(LOGS, exist_ok=True)
SERVER = os.path.join(R, "server")  # the SSH destinations and rsnapshot's snapshot roots
LOCAL = os.path.join(R, "rclone-local")  # rclone on a local path
USERHOST = f"root@{A.ssh_host}"
NAME = "e2e"  # the target's name, and so the folder of its snapshots under dest
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d$")
DONE = re.compile(r"snapshot (\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d) complete")


def fail(message):
    sys.exit(f"e2e: {message}")


def log(message):
    print(f"e2e: {message}", file=sys.stderr, flush=True)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ── Data sets ───────────────────────────────────────────────────────────────────────────────

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_data import LARGE_FILES, QUICK, SMALL_FILES, DataSet  # noqa: E402

SMALL = DataSet("small", "20,000 files, 165 MiB", SMALL_FILES, W)
LARGE = DataSet("large", "20 files, 1 GiB", LARGE_FILES, W)
DAV_SMALL = DataSet("davsmall", f"{A.dav_files:,} files of the 20,000", A.dav_files, W)


# ── Running and counting ────────────────────────────────────────────────────────────────────

def sshd_logins():
    with open(A.sshd_log, errors="replace") as f:
        return sum(1 for line in f if "Accepted publickey" in line)


def count_execs(trace):
    """{kind: count} of the successful execve calls in an strace -f log, by the executed file's
    basename; also {rclone subcommand: count}. The first exec is the traced program itself."""
    kinds, subs, pending, first = {}, {}, {}, True

    def done(line):
        nonlocal first
        m = re.search(r'execve\("((?:[^"\\]|\\.)*)", \[((?:"(?:[^"\\]|\\.)*"(?:, )?)*)', line)
        if not m:
            return
        if first:
            first = False
            return
        kind = os.path.basename(m.group(1))
        kinds[kind] = kinds.get(kind, 0) + 1
        argv = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))
        if kind == "rclone" and len(argv) > 1:
            subs[argv[1]] = subs.get(argv[1], 0) + 1

    with open(trace, errors="replace") as f:
        for line in f:
            pid, _, rest = line.partition(" ")
            rest = rest.lstrip()
            if rest.startswith("execve("):
                if rest.rstrip().endswith("<unfinished ...>"):
                    pending[pid] = rest
                elif rest.rstrip().endswith("= 0"):
                    done(rest)
            elif rest.startswith("<... execve resumed>"):
                start = pending.pop(pid, None)
                if start is not None and rest.rstrip().endswith("= 0"):
                    done(start)
    return kinds, subs


def merge(into, more):
    for k, v in more.items():
        into[k] = into.get(k, 0) + v


class Outcome:
    def __init__(self, seconds, out, tree_rss=0, own_rss=0):
        self.seconds, self.out, self.tree_rss, self.own_rss = seconds, out, tree_rss, own_rss


def descendant(pid, exe):
    """A process below `pid` that is executing `exe` now, or None."""
    todo = [str(pid)]
    while todo:
        p = todo.pop()
        try:
            if p != str(pid) and os.readlink(f"/proc/{p}/exe") == exe:
                return p
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(f.read().split())
        except OSError:
            pass
    return None


def run(argv, logname, env=None, traced=False, poll_own=False):
    """Runs argv with both streams to a log. Timed unless traced; traced runs are wrapped in
    strace and their children counted. With poll_own the traced program's VmHWM is read every
    0.5 ms, and GNU time around strace gives the largest RSS of the whole tree. Returns an
    Outcome (plus .kinds, .subs for traced runs)."""
    path = os.path.join(LOGS, logname)
    trace, rss_file = path + ".trace", path + ".rss"
    full = argv
    if traced:
        full = ["strace", "-f", "-qq", "-e", "trace=execve", "-o", trace, *argv]
        if poll_own:
            full = ["/usr/bin/time", "-f", "%M", "-o", rss_file, *full]
    with open(path, "wb") as out:
        out.write(("$ " + shlex.join(argv) + "\n").encode())
        out.flush()
        exe = os.path.realpath(shutil.which(argv[0]) or argv[0])
        start = time.perf_counter()
        child = subprocess.Popen(full, stdout=out, stderr=subprocess.STDOUT, env=env)
        own, target = 0, None
        while poll_own and child.poll() is None:
            try:
                if target is None:
                    # strace's own fork until it has executed the program.
                    target = descendant(child.pid, exe)
                else:
                    with open(f"/proc/{target}/status") as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                own = max(own, int(line.split()[1]))
                                break
            except OSError:
                pass
            time.sleep(0.0005)
        rc = child.wait()
        seconds = time.perf_counter() - start
    with open(path, errors="replace") as f:
        text = f.read()
    if rc != 0:
        fail(f"{' '.join(argv)} exited {rc}; its output:\n{text[-4000:]}")
    tree = 0
    if traced and poll_own:
        with open(rss_file) as f:
            tree = int(f.read().split()[-1])
    o = Outcome(seconds, text, tree, own)
    if traced:
        o.kinds, o.subs = count_execs(trace)
    return o


def settle():
    """Writes back what earlier steps left dirty, so that it is not timed with the next run."""
    subprocess.run(["sync"], check=True)


def du_kib(path):
    if not os.path.exists(path):
        return 0
    out = subprocess.run(["du", "-sk", path], check=True, capture_output=True, text=True).stdout
    return int(out.split()[0])


def stamp_now():
    return time.strftime("%Y-%m-%dT%H-%M-%S", time.localtime())


def shown(out, tool):
    """The "$ TOOL ..." lines skarvel printed before its "snapshot ... complete", split into
    argument vectors as rsync and rclone received them."""
    lines = []
    for line in out.splitlines():
        if DONE.search(line):
            break
        if line.startswith(f"$ {tool} "):
            lines.append(shlex.split(line[2:]))
    return lines


def swap(args, pairs):
    result = []
    for arg in args:
        for old, new in pairs:
            arg = arg.replace(old, new)
        result.append(arg)
    return result


# ── The tools ───────────────────────────────────────────────────────────────────────────────

BASE_ENV = dict(os.environ)
for var in ("DISPLAY", "SSH_AUTH_SOCK", "SSH_ASKPASS", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
    BASE_ENV.pop(var, None)

# What skarvel showed, per backend: {"first": [argv...], "next": [argv...]} from its runs
# without and with a previous snapshot, and the paths to swap for the floor's own.
TEMPLATES = {}


class Tool:
    """One way of backing up one data set into a destination of its own."""
    logins_known = True

    def __init__(self, kind, backend, ds, tag):
        self.kind, self.backend, self.ds, self.tag = kind, backend, ds, tag
        self.last_second = None
        self.snapshots_made = []

    def wait_second(self):
        # Snapshot names have one-second resolution: every run of a tool in a second of its own.
        while self.last_second == int(time.time()):
            time.sleep(0.01)
        self.last_second = int(time.time())


class Skarvel(Tool):
    def __init__(self, backend, ds, tag):
        super().__init__("skarvel", backend, ds, tag)
        self.dir = os.path.join(R, "config", f"skarvel-{backend}-{ds.key}-{tag}")
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "runtime")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.config = os.path.join(self.dir, "skarvel.toml")
        dest_dir = f"skarvel-{ds.key}-{tag}"
        if backend == "ssh":
            self.dest = os.path.join(SERVER, dest_dir)
            self.root = f"{self.dest}/{NAME}"
            self.store = self.root
            target = (f'backend = "ssh"\nhost = "{A.ssh_host}"\nuser = "root"\n'
                      f'port = {A.ssh_port}\nkey = "{A.key}"\n')
        elif backend == "local":
            self.dest = os.path.join(LOCAL, dest_dir)
            self.root = f"{self.dest}/{NAME}"
            self.store = self.root
            target = 'backend = "rclone"\nhost = ""\n'
        else:
            self.dest = dest_dir
            self.root = f"dav:{dest_dir}/{NAME}"
            self.store = os.path.join(A.dav_root, dest_dir, NAME)
            target = 'backend = "rclone"\nhost = "dav"\n'
        with open(self.config, "w") as f:
            f.write(f'notify = false\n\n[[target]]\nname = "{NAME}"\n{target}'
                    f'dest = "{self.dest}"\nsources = ["{ds.src}"]\n\n'
                    f'[target.retention]\nkeep_last = 2\n')
        self.env = dict(BASE_ENV, HOME=self.home, XDG_RUNTIME_DIR=self.runtime)

    def argv(self, *command):
        return [A.skarvel, "-c", self.config, *command, "-t", NAME]

    def run(self, logname, traced=False):
        self.wait_second()
        o = run(self.argv("run"), logname, self.env, traced=traced, poll_own=traced)
        m = DONE.search(o.out)
        if not m:
            fail(f"skarvel printed no completed snapshot; see {logname}")
        previous = self.snapshots_made[-1] if self.snapshots_made else None
        self.snapshots_made.append(m.group(1))
        tool = "rsync" if self.backend == "ssh" else "rclone"
        calls = shown(o.out, tool)
        if not calls:
            fail(f"skarvel showed no {tool} line; see {logname}")
        TEMPLATES.setdefault(self.backend, {})["next" if previous else "first"] = {
            "calls": calls, "root": self.root, "name": m.group(1), "prev": previous,
            "src": self.ds.src}
        return o


class SshFloor(Tool):
    """skarvel's rsync line with a name of its own, then one ssh that renames the work folder,
    moves `latest` and removes every snapshot but the newest two (keep_last = 2)."""

    def __init__(self, ds, tag):
        super().__init__("floor", "ssh", ds, tag)
        self.root = os.path.join(SERVER, f"floor-{ds.key}-{tag}", NAME)
        self.store = self.root

    def commands(self):
        t = TEMPLATES["ssh"]["next" if self.snapshots_made else "first"]
        if len(t["calls"]) != 1:
            fail(f"skarvel showed {len(t['calls'])} rsync lines; the floor expects one")
        name = stamp_now()
        rsync = ["rsync", *swap(t["calls"][0][1:], [(f"{t['root']}/", f"{self.root}/"),
                                                      (t["name"], name), (t["src"], self.ds.src)])]
        work = os.path.basename(rsync[-1].rstrip("/"))
        transport = rsync[rsync.index("-e") + 1]
        keep = (f"cd {shlex.quote(self.root)} && mv -- {shlex.quote(work)} {name} && "
                f"ln -sfn -- {name} latest && "
                "ls -1 | grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2}T' | sort | head -n -2 | "
                "xargs -r rm -rf --")
        return name, [rsync, [*shlex.split(transport), USERHOST, keep]]

    def run(self, logname, traced=False):
        self.wait_second()
        name, commands = self.commands()
        return run_sequence(commands, logname, traced, self, name)


class RcloneFloor(Tool):
    """skarvel's rclone lines (marker, copy with --copy-dest when skarvel used it, marker) with
    names of its own, then one purge of the snapshot that keep_last = 2 drops."""

    def __init__(self, backend, ds, tag):
        super().__init__("floor", backend, ds, tag)
        dest_dir = f"floor-{ds.key}-{tag}"
        if backend == "local":
            self.root = os.path.join(LOCAL, dest_dir, NAME)
            self.store = self.root
        else:
            self.root = f"dav:{dest_dir}/{NAME}"
            self.store = os.path.join(A.dav_root, dest_dir, NAME)
        self.env = dict(BASE_ENV)

    def run(self, logname, traced=False):
        self.wait_second()
        t = TEMPLATES[self.backend]["next" if self.snapshots_made else "first"]
        name = stamp_now()
        pairs = [(t["src"], self.ds.src)]
        if t["prev"]:
            pairs.append((f"{t['root']}/{t['prev']}", f"{self.root}/{self.snapshots_made[-1]}"))
        pairs += [(f"{t['root']}/{t['name']}", f"{self.root}/{name}"), (t["root"], self.root)]
        commands = [swap(call, pairs) for call in t["calls"]]
        if len(self.snapshots_made) >= 2:
            commands.append(["rclone", "purge", f"{self.root}/{self.snapshots_made[-2]}"])
        return run_sequence(commands, logname, traced, self, name, self.env)


def run_sequence(commands, logname, traced, tool, name, env=BASE_ENV):
    """Runs the floor's commands one after the other, timed as one run; traced, every
    command is counted, itself included."""
    seconds, kinds, subs, outs = 0.0, {}, {}, []
    for k, argv in enumerate(commands):
        o = run(argv, f"{logname}.{k}", env, traced=traced)
        seconds += o.seconds
        outs.append(o.out)
        if traced:
            merge(kinds, o.kinds)
            merge(subs, o.subs)
            prog = os.path.basename(argv[0])
            kinds[prog] = kinds.get(prog, 0) + 1
            if prog == "rclone":
                subs[argv[1]] = subs.get(argv[1], 0) + 1
    o = Outcome(seconds, "\n".join(outs))
    o.kinds, o.subs = kinds, subs
    tool.snapshots_made.append(name)
    return o


class Rsnapshot(Tool):
    """rsnapshot on the server side, pulling the data set from the client over the same sshd
    and key, with `retain alpha 2`, link_dest on and skarvel's own rsync options."""

    def __init__(self, ds, tag):
        super().__init__("rsnapshot", "ssh", ds, tag)
        self.store = os.path.join(SERVER, f"rsnapshot-{ds.key}-{tag}")
        self.config = os.path.join(R, "config", f"rsnapshot-{ds.key}-{tag}.conf")

    def write_config(self):
        t = TEMPLATES["ssh"]["first"]["calls"][0][1:]
        dashes = t.index("--")
        options = t[:dashes]
        transport = options[options.index("-e") + 1]
        del options[options.index("-e"):options.index("-e") + 2]
        short = [o for o in options if re.fullmatch(r"-[A-Za-z]+", o)]
        long = [o for o in options if o.startswith("--") and not o.startswith("--link-dest")]
        ssh_args = shlex.split(transport)[1:]
        lines = [
            ("config_version", "1.2"), ("snapshot_root", self.store + "/"),
            ("cmd_cp", "/bin/cp"), ("cmd_rm", "/bin/rm"), ("cmd_rsync", "/usr/bin/rsync"),
            ("cmd_ssh", "/usr/bin/ssh"), ("retain", "alpha\t2"), ("verbose", "2"),
            ("loglevel", "3"), ("lockfile", self.config + ".pid"), ("link_dest", "1"),
            ("rsync_short_args", " ".join(short)), ("rsync_long_args", " ".join(long)),
            ("ssh_args", " ".join(ssh_args)),
            ("backup", f"{USERHOST}:{self.ds.src}/\t{os.path.basename(self.ds.src)}/"),
        ]
        with open(self.config, "w") as f:
            for key, value in lines:
                f.write(f"{key}\t{value}\n")

    def run(self, logname, traced=False):
        if not os.path.exists(self.config):
            self.write_config()
        self.wait_second()
        o = run(["rsnapshot", "-c", self.config, "alpha"], logname, BASE_ENV, traced=traced)
        self.snapshots_made.append(stamp_now())
        return o


def snapshots_on(tool):
    """The snapshot folders the tool's destination holds now."""
    if not os.path.isdir(tool.store):
        return []
    if isinstance(tool, Rsnapshot):
        return sorted(n for n in os.listdir(tool.store) if re.fullmatch(r"alpha\.\d+", n))
    return sorted(n for n in os.listdir(tool.store) if STAMP.match(n))


def check_newest(tool):
    """The newest snapshot holds exactly the sources."""
    names = snapshots_on(tool)
    if isinstance(tool, Rsnapshot):
        newest = os.path.join(tool.store, "alpha.0", os.path.basename(tool.ds.src))
    else:
        newest = os.path.join(tool.store, names[-1], os.path.basename(tool.ds.src))
    diff = subprocess.run(["diff", "-rq", tool.ds.src, newest], capture_output=True, text=True)
    if diff.returncode != 0:
        fail(f"{tool.kind} {tool.backend}: {newest} differs from {tool.ds.src}:\n"
             f"{diff.stdout[:2000]}{diff.stderr[:2000]}")


def remove_dest(tool):
    shutil.rmtree(os.path.dirname(tool.store) if not isinstance(tool, Rsnapshot) else tool.store,
                  ignore_errors=True)


RUNS = ["initial", "unchanged", "1 % changed"]
ROUNDS = [("initial", 0), ("unchanged", 1), ("unchanged", 2), ("unchanged", 3),
          ("1 % changed", 1), ("1 % changed", 2), ("1 % changed", 3)]


def tools_for(ds, dav_ds, tag):
    """Per backend, in a fixed order: skarvel first (its lines are the floor's template)."""
    return {
        "ssh": [Skarvel("ssh", ds, tag), SshFloor(ds, tag), Rsnapshot(ds, tag)],
        "local": [Skarvel("local", ds, tag), RcloneFloor("local", ds, tag)],
        "dav": [Skarvel("dav", dav_ds, tag), RcloneFloor("dav", dav_ds, tag)],
    }


# ── Phase 1: counts and skarvel's own peak RSS, one traced run of each kind ─────────────────
# On the large set: the counts do not depend on the number of files, and it is the quick one.

log(f"making the data sets in {W}/data ...")
for ds in (SMALL, LARGE, DAV_SMALL):
    ds.make()

started = time.time()
load_start = load()
counts = {}  # (backend, kind, run) -> (logins, kinds, subs, own rss)
log("counting children and logins (traced runs, not timed) ...")
phase1 = tools_for(LARGE, LARGE, "count")
for backend, tools in phase1.items():
    for k, run_kind in enumerate(RUNS):
        if k == 2:
            LARGE.change(1)
        for tool in tools:
            settle()
            before = sshd_logins()
            o = tool.run(f"count-{backend}-{tool.kind}-{k}", traced=True)
            logins = sshd_logins() - before
            counts[(backend, tool.kind, run_kind)] = (logins, o.kinds, o.subs, o.own_rss,
                                                      o.tree_rss)
    for tool in tools:
        check_newest(tool)
        if len(snapshots_on(tool)) != 2:
            fail(f"{tool.kind} {backend} holds {len(snapshots_on(tool))} snapshots, not 2")
        remove_dest(tool)
    LARGE.reset()

# ── Phase 2: timed runs ─────────────────────────────────────────────────────────────────────

times = {}  # (ds, backend, kind, run) -> [seconds]
ratios = {}  # (ds, backend, kind, run) -> [seconds / the floor's of the same round]
space = {}  # (ds, backend, kind) -> (first KiB, added by the second KiB)

for ds, dav_ds in ((SMALL, DAV_SMALL), (LARGE, LARGE)):
    log(f"timing: {ds.label} (load {load()}) ...")
    groups = tools_for(ds, dav_ds, "timed")
    for r, (run_kind, k) in enumerate(ROUNDS):
        if run_kind == "1 % changed":
            ds.change(k)
            if dav_ds is not ds:
                dav_ds.change(k)
        for backend, tools in groups.items():
            # A different order in every round, so that no tool always comes first.
            order = tools[r % len(tools):] + tools[:r % len(tools)]
            round_times = {}
            for tool in order:
                before = du_kib(tool.store) if r == 1 else None
                settle()
                o = tool.run(f"{ds.key}-{backend}-{tool.kind}-{r}")
                round_times[tool.kind] = o.seconds
                times.setdefault((ds.key, backend, tool.kind, run_kind), []).append(o.seconds)
                if r == 0:
                    space[(ds.key, backend, tool.kind)] = [du_kib(tool.store), 0]
                if r == 1:
                    settle()
                    space[(ds.key, backend, tool.kind)][1] = du_kib(tool.store) - before
                want = min(r + 1, 2)
                if len(snapshots_on(tool)) != want:
                    fail(f"{tool.kind} {backend}, {ds.key} round {r}: "
                         f"{len(snapshots_on(tool))} snapshots, not {want}")
            for kind, seconds in round_times.items():
                if kind != "floor":
                    ratios.setdefault((ds.key, backend, kind, run_kind), []).append(
                        seconds / round_times["floor"])
        log(f"  {ds.key}: round {r + 1} of {len(ROUNDS)} done")
    for tools in groups.values():
        for tool in tools:
            check_newest(tool)
            remove_dest(tool)
    ds.reset()
    if dav_ds is not ds:
        dav_ds.reset()

# ── Phase 3: prune of 5,000 snapshots ───────────────────────────────────────────────────────

PRUNE = 50 if QUICK else 5000
log(f"pruning {PRUNE} snapshots (load {load()}) ...")


def plant(root):
    """PRUNE small snapshot folders, a minute apart, ending a day ago; `latest` to the newest."""
    os.makedirs(root)
    base = time.time() - 86400
    names = [time.strftime("%Y-%m-%dT%H-%M-%S", time.localtime(base - 60 * n))
             for n in range(PRUNE)]
    for name in names:
        os.makedirs(os.path.join(root, name, "src"))
        with open(os.path.join(root, name, "src", "note.txt"), "w") as f:
            f.write(f"snapshot {name}\n")
    os.symlink(max(names), os.path.join(root, "latest"))
    return sorted(names)


prune = {}  # (backend, kind) -> (seconds, logins, left)
for backend in ("ssh", "local"):
    sk = Skarvel(backend, SMALL, "prune")
    names = plant(sk.store)
    settle()
    before = sshd_logins()
    o = run(sk.argv("prune"), f"prune-{backend}-skarvel", sk.env)
    left = sorted(n for n in os.listdir(sk.store) if STAMP.match(n))
    if left != names[-2:]:
        fail(f"skarvel prune ({backend}) left {len(left)} snapshots, not the newest 2")
    prune[(backend, "skarvel")] = (o.seconds, sshd_logins() - before, len(left))

    floor_root = os.path.join(R, f"prune-floor-{backend}", NAME)
    names = plant(floor_root)
    settle()
    before = sshd_logins()
    if backend == "ssh":
        ssh = ["ssh", "-p", A.ssh_port, "-i", A.key, "-o", "StrictHostKeyChecking=accept-new",
               USERHOST, f"cd {shlex.quote(floor_root)} && ls -1 | grep -E '^[0-9]{{4}}-' | "
               "sort | head -n -2 | xargs -r rm -rf --"]
        o = run(ssh, "prune-ssh-floor", BASE_ENV)
    else:
        listing = os.path.join(R, "prune-floor.filter")
        with open(listing, "w") as f:
            f.writelines(f"/{n}/**\n" for n in names[:-2])
        o = run(["rclone", "delete", "--rmdirs", "--include-from", listing, floor_root],
                "prune-local-floor", BASE_ENV)
    left = sorted(n for n in os.listdir(floor_root) if STAMP.match(n))
    if left != names[-2:]:
        fail(f"the prune floor ({backend}) left {len(left)} snapshots, not the newest 2")
    prune[(backend, "floor")] = (o.seconds, sshd_logins() - before, len(left))
    shutil.rmtree(sk.store, ignore_errors=True)
    shutil.rmtree(floor_root, ignore_errors=True)

# ── Phase 4: skarvel --version ──────────────────────────────────────────────────────────────


def start_times(argv, n=100):
    spent = []
    for _ in range(n):
        start = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        spent.append(time.perf_counter() - start)
    return statistics.median(spent) * 1000, min(spent) * 1000


version_ms, version_min = start_times([A.skarvel, "--version"])
true_ms, true_min = start_times(["/bin/true"])
load_end = load()
elapsed = time.time() - started

# ── Report ──────────────────────────────────────────────────────────────────────────────────


def med(values):
    return statistics.median(values)


def tool_version(argv, pattern):
    try:
        out = subprocess.run(argv, capture_output=True, text=True).stdout
    except OSError:
        return "?"
    m = re.search(pattern, out)
    return m.group(1) if m else "?"


def pkg_version(pkg):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True,
                         text=True).stdout
    return out or "?"


sk_version = subprocess.run([A.skarvel, "--version"], capture_output=True, text=True).stdout.strip()
L = []
L.append(f"# End-to-end benchmark, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
         f"{A.rev}\n")
L.append(f"`bash bench/e2e.sh`; {sk_version} (Release), rsync {pkg_version('rsync')}, "
         f"rclone {pkg_version('rclone')}, rsnapshot {pkg_version('rsnapshot')}, OpenSSH "
         f"{pkg_version('openssh-server')}; {os.cpu_count()} CPUs; load average "
         f"{load_start} at the start, {load_end} at the end; "
         f"{elapsed / 60:.1f} minutes after the data sets were made.\n")
L.append("Wall times in seconds: the initial run once, the unchanged and the 1 %-changed runs "
         "the median of 3. \"÷ floor\" is the median of the rounds' ratios to the floor run of "
         "the same round.\n")

labels = {"small": SMALL.label, "large": LARGE.label}


def cell(ds, backend, kind, run_kind):
    return f"{med(times[(ds, backend, kind, run_kind)]):.2f}"


def ratio(ds, backend, kind, run_kind):
    return f"{med(ratios[(ds, backend, kind, run_kind)]):.2f}"


L.append("## SSH (rsync over ssh to a private sshd on loopback)\n")
L.append("| data set | run | floor | skarvel | ÷ floor | rsnapshot | ÷ floor |")
L.append("| --- | --- | ---: | ---: | ---: | ---: | ---: |")
for ds in ("small", "large"):
    for rk in RUNS:
        L.append(f"| {labels[ds]} | {rk} | {cell(ds, 'ssh', 'floor', rk)} | "
                 f"{cell(ds, 'ssh', 'skarvel', rk)} | {ratio(ds, 'ssh', 'skarvel', rk)} | "
                 f"{cell(ds, 'ssh', 'rsnapshot', rk)} | {ratio(ds, 'ssh', 'rsnapshot', rk)} |")
L.append("")
L.append("## rclone (a local path; WebDAV from `rclone serve webdav` on loopback)\n")
L.append("| data set | run | local: floor | local: skarvel | ÷ floor | WebDAV: floor | "
         "WebDAV: skarvel | ÷ floor |")
L.append("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
for ds in ("small", "large"):
    for rk in RUNS:
        label = labels[ds] + (f" (WebDAV: {DAV_SMALL.label})" if ds == "small" else "")
        L.append(f"| {label} | {rk} | {cell(ds, 'local', 'floor', rk)} | "
                 f"{cell(ds, 'local', 'skarvel', rk)} | {ratio(ds, 'local', 'skarvel', rk)} | "
                 f"{cell(ds, 'dav', 'floor', rk)} | {cell(ds, 'dav', 'skarvel', rk)} | "
                 f"{ratio(ds, 'dav', 'skarvel', rk)} |")
L.append("")


def space_cell(ds, backend, kind):
    first, added = space[(ds, backend, kind)]
    pct = 100 * added / first if first else 0
    return f"{added / 1024:.1f} MiB ({pct:.1f} %)"


L.append("## Space the second snapshot (the first unchanged run) adds\n")
L.append("`du -sk` of the destination before and after it, hard links counted once; in "
         "brackets, of the first snapshot's size.\n")
L.append("| data set | SSH: floor | SSH: skarvel | rsnapshot | local: floor | local: skarvel | "
         "WebDAV: floor | WebDAV: skarvel |")
L.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
for ds in ("small", "large"):
    L.append(f"| {labels[ds]} | {space_cell(ds, 'ssh', 'floor')} | "
             f"{space_cell(ds, 'ssh', 'skarvel')} | {space_cell(ds, 'ssh', 'rsnapshot')} | "
             f"{space_cell(ds, 'local', 'floor')} | {space_cell(ds, 'local', 'skarvel')} | "
             f"{space_cell(ds, 'dav', 'floor')} | {space_cell(ds, 'dav', 'skarvel')} |")
L.append("")

L.append("## Logins, children and skarvel's peak RSS per run\n")
L.append("From one traced run of each kind (`strace -f -e trace=execve`, on the 1 GiB set), "
         "separate from the timed runs. Logins: \"Accepted publickey\" lines the private sshd "
         "logged during the run. Children: every program started below the run, by kind "
         "(rsync's own ssh included; for a floor, every command it ran counts). Own RSS: "
         "skarvel's VmHWM, read every 0.5 ms: its process alone. Tree RSS: GNU time's maximum "
         "resident set (`/usr/bin/time -f %M`, as `-v` shows it) around the traced run: the "
         "largest single process of the tree, in practice rsync or rclone, not skarvel.\n")
L.append("| backend | tool | run | ssh logins | children | by kind | rclone subcommands | "
         "own RSS | tree RSS |")
L.append("| --- | --- | --- | ---: | ---: | --- | --- | ---: | ---: |")
for backend, title in (("ssh", "SSH"), ("local", "rclone, local path"), ("dav", "WebDAV")):
    for kind in ("skarvel", "floor", "rsnapshot"):
        for rk in RUNS:
            if (backend, kind, rk) not in counts:
                continue
            logins, kinds, subs, own, tree = counts[(backend, kind, rk)]
            by_kind = ", ".join(f"{k} {v}" for k, v in sorted(kinds.items()))
            by_sub = ", ".join(f"{k} {v}" for k, v in sorted(subs.items())) or "–"
            own_cell = f"{own / 1024:.1f} MiB" if kind == "skarvel" else "–"
            tree_cell = f"{tree / 1024:.1f} MiB" if kind == "skarvel" else "–"
            L.append(f"| {title} | {kind} | {rk} | {logins} | {sum(kinds.values())} | "
                     f"{by_kind} | {by_sub} | {own_cell} | {tree_cell} |")
L.append("")

L.append(f"## Prune of {PRUNE:,} snapshots (keep_last = 2)\n")
L.append("Small snapshot folders (one file each) made directly on the destination. The floor: "
         "one ssh running `rm -rf` over the listing (SSH), one `rclone delete --rmdirs` with "
         "the names as filters (local path).\n")
L.append("| destination | skarvel prune | ssh logins | floor | ssh logins | ÷ floor |")
L.append("| --- | ---: | ---: | ---: | ---: | ---: |")
for backend, title in (("ssh", "SSH"), ("local", "rclone, local path")):
    s, f_ = prune[(backend, "skarvel")], prune[(backend, "floor")]
    L.append(f"| {title} | {s[0]:.2f} | {s[1]} | {f_[0]:.2f} | {f_[1]} | {s[0] / f_[0]:.1f} |")
L.append("")
L.append(f"`skarvel --version`: {version_ms:.2f} ms median ({version_min:.2f} ms fastest); "
         f"`/bin/true`: {true_ms:.2f} ms ({true_min:.2f} ms); 100 runs each.\n")

report = "\n".join(L)
with open(A.out, "w") as f:
    f.write(report)
print(report)
