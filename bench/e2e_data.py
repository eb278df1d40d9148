"""The data sets of the end-to-end benchmarks (bench/e2e.py and the sections beside it): made
here deterministically, so that every run of a harness backs up the same bytes."""

import os
import random
import shutil

# ── Data sets ───────────────────────────────────────────────────────────────────────────────
# Every byte comes from a generator seeded by the file's number, so each run of the harness
# backs up the same data; a change round writes bytes seeded by the round as well.

GENERATOR = "1"  # bump when the layout or the bytes below change: kept data sets are remade
# SKARVEL_E2E_QUICK=1 shrinks everything, to check the harness itself in a minute; its figures
# mean nothing.
QUICK = os.environ.get("SKARVEL_E2E_QUICK") == "1"
SMALL_FILES = 400 if QUICK else 20_000
LARGE_FILES, LARGE_SIZE = 20, (1 << 20 if QUICK else (1 << 30) // 20)
LARGE_CHANGE = LARGE_SIZE // 5  # rewritten inside one large file: 1 % of the set


def small_size(i):  # 1 KiB to 16 KiB, 8.4 KiB on average: 165 MiB in all
    return 1024 + (i * 7919) % 15253


def small_rel(i):  # 20 top folders of 10 each, every 7th file one level deeper
    rel = f"d{i % 20:02d}/s{(i // 20) % 10}"
    if i % 7 == 0:
        rel += f"/t{(i // 200) % 5}"
    return f"{rel}/f{i:05d}.bin"


def large_rel(i):
    return f"part{i // 10}/blob{i:02d}.bin"


def write(path, seed, size, in_place=False):
    """Writes `size` bytes seeded by `seed`: a new file, or over the start of an existing one."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "r+b" if in_place else "wb") as f:
        f.write(random.Random(seed).randbytes(size))


class DataSet:
    def __init__(self, key, label, files, work):
        self.key, self.label, self.files = key, label, files
        self.work = work
        self.src = os.path.join(work, "data", key, "src")
        self.large = key == "large"

    def rel(self, i):
        return large_rel(i) if self.large else small_rel(i)

    def size(self, i):
        return LARGE_SIZE if self.large else small_size(i)

    def make(self):
        stamp = os.path.join(self.work, "data", self.key, "complete")
        want = f"{GENERATOR} {self.files}\n"
        if os.path.exists(stamp) and open(stamp).read() == want:
            self.reset()
            return
        shutil.rmtree(os.path.dirname(stamp), ignore_errors=True)
        for i in range(self.files):
            write(os.path.join(self.src, self.rel(i)), f"{self.key}{i}", self.size(i))
        with open(stamp, "w") as f:
            f.write(want)

    def changed(self, k):
        """The files that change round k rewrites."""
        if self.large:
            return [k - 1]
        return list(range(0, self.files, 100))

    def change(self, k):
        """Rewrites 1 % of the set with new bytes, the same sizes: every 100th small file, or
        a fifth of one large file (a different one in every round)."""
        for i in self.changed(k):
            path = os.path.join(self.src, self.rel(i))
            if self.large:
                write(path, f"change{k}-{i}", LARGE_CHANGE, in_place=True)
            else:
                write(path, f"change{k}-{i}", self.size(i))

    def reset(self):
        """Writes back the original bytes of every file a change round touches."""
        for k in (1, 2, 3):
            for i in self.changed(k):
                write(os.path.join(self.src, self.rel(i)), f"{self.key}{i}", self.size(i))
