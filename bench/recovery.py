#!/usr/bin/env python3
"""How well the search finds planted groups of genes, and how long it takes.

Makes expression matrices from a seed (the same seed gives the same file on
every machine and Python version: the draws come from random.random() alone),
each a CSV with NA cells in the form a biologist would have it: genes of many
levels and spreads, a few groups of co-expressed genes planted among them.
Every matrix goes the documented way, `qorvex-convert --standardize` and then
`qorvex`, at several settings of the twelve numbers; for each run it prints
the best-match Jaccard index of every planted group with the clusters found,
the cluster sizes, the values of k the search went through and the wall time
of the qorvex run.

The planted groups (their genes scattered through the file):

  A  60 genes, noise 0.5    the tightest (pairwise correlation about 0.80);
                            a step between two sample groups (2/3 : 1/3)
  B  15 genes, noise 0.5    small but as tight (0.80); a pattern of its own
  C  40 genes, noise 0.75   (0.64); one cycle over the samples
  D  40 genes, noise 1.0    (0.50); up in a fifth of the samples
  E  40 genes, noise 1.5    (0.31); two cycles over the samples

A planted gene is level + spread x (profile + noise x e), e standard normal,
its group's profile having mean 0 and standard deviation 1 over the samples;
so its correlation with the profile is 1 / sqrt(1 + noise^2). Every other
gene is level + spread x e, a third of them with a weak share (0.35) of one
of six broad programmes that the groups do not follow. Levels are drawn from
4 to 12, spreads from 0.2 to 2; 2% of the cells are missing.

usage: recovery.py [--quick] [--threads N] [--qorvex PROGRAM] [--convert PROGRAM]
                   [--keep DIR] [--check] [--sizes ...] [--settings ...] [--seeds ...]

  (no mode)  the full run: 500 to 20,000 genes, 30 and 38 samples, every
             setting (about two hours on 8 threads of a shared 15-core machine)
  --quick    500 and 2,000 genes x 30 samples, two settings (seconds)
  --threads  the threads of every qorvex run without a thread count of its
             own (default 8)
  --qorvex, --convert   the programs (default: build/release of this checkout)
  --keep     write the matrices and results under DIR instead of a temporary
             directory, and keep them
  --check    exit with status 1 when a run misses group A (for the test)
  --sizes 2000x30,..., --settings NAME|TEN_NUMBERS_JOINED_BY_,..., --seeds 1,2,
  --thread-counts 1,4
             one block of chosen runs instead of the mode's blocks (what is
             not given is taken from the mode's first block)

The table's figures: J(X) is the Jaccard index |X n C| / |X u C| of planted
group X with the found cluster C that overlaps it most (0 when no cluster
holds any of its genes); "k values" counts the nclusters lines of the run,
every value of k that any search went through; "seconds" is the wall time of
the qorvex run alone (the conversion not included).
"""
import argparse
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The planted groups: name, genes, noise, profile shape.
GROUPS = [
    ("A", 60, 0.5, "step"),
    ("B", 15, 0.5, "pattern"),
    ("C", 40, 0.75, "wave"),
    ("D", 40, 1.0, "subset"),
    ("E", 40, 1.5, "wave2"),
]
BACKGROUND_PROGRAMMES = 6
BACKGROUND_SHARE = 0.35
MISSING = 0.02

# The settings: a name, the converter's options besides --standardize, the
# ten numbers after PREFIX and DATAFILE, and what the setting shows. In the
# numbers, {g/D,M} stands for the gene count divided by D, rounded, and at
# least M; {g/D,M+A} for that plus A.
README = "3 8 12 0.1 0.7 5 2 40 0.7 1"
WIDE = "3 10 20 0.1 0.7 5 3 100 0.7 1"
SETTINGS = [
    ("readme", [], README, "the README's worked example"),
    ("wide", [], WIDE, "k from 10 to 20, stableRunNeeded 3, 100 rounds"),
    ("scaled", [], "3 {g/200,8} {g/200,8+4} 0.1 0.7 5 2 40 0.7 1",
     "the README's numbers with k from genes / 200 (at least 8)"),
    ("scaled100", [], "3 {g/100,8} {g/100,8+4} 0.1 0.7 5 2 40 0.7 1",
     "the README's numbers with k from genes / 100 (at least 8)"),
    ("at", [], "5 {g/200,8} {g/200,8+4} 0.1 0.7 5 2 40 0.7 1", "wantedClusters at the planted count (5)"),
    ("above", [], "7 {g/200,8} {g/200,8+4} 0.1 0.7 5 2 40 0.7 1", "wantedClusters 2 above the planted count"),
    ("above-s3", [], "7 {g/200,8} {g/200,8+4} 0.1 0.7 5 3 40 0.7 1", "the same with stableRunNeeded 3"),
    ("rounds20", [], "5 {g/200,8} {g/200,8+4} 0.1 0.7 5 2 20 0.7 1", "resampleRounds 20"),
    ("rounds100", [], "5 {g/200,8} {g/200,8+4} 0.1 0.7 5 2 100 0.7 1", "resampleRounds 100"),
    ("k-planted", [], "5 3 7 0.1 0.7 5 2 40 0.7 1", "k from about the planted count"),
    ("k-half", [], "5 {g/400,4} {g/400,4+4} 0.1 0.7 5 2 40 0.7 1", "k from genes / 400"),
    ("k-double", [], "5 {g/100,8} {g/100,8+4} 0.1 0.7 5 2 40 0.7 1", "k from genes / 100"),
    ("k-quad", [], "5 {g/50,8} {g/50,8+4} 0.1 0.7 5 2 40 0.7 1", "k from genes / 50"),
    ("frac05", [], "5 {g/200,8} {g/200,8+4} 0.1 0.7 5 2 40 0.5 1", "subSampFraction 0.5"),
    ("frac09", [], "5 {g/200,8} {g/200,8+4} 0.1 0.7 5 2 40 0.9 1", "subSampFraction 0.9"),
    ("slack02", [], "5 {g/200,8} {g/200,8+4} 0.2 0.7 5 2 40 0.7 1", "togetherSlack 0.2"),
    ("passes3", [], "5 {g/200,8} {g/200,8+4} 0.1 0.7 5 2 40 0.7 3", "kmeansPasses 3"),
]


def resolve(numbers, genes):
    """The ten numbers of a setting for a matrix of `genes` genes."""
    def value(match):
        k = max(int(match.group(2)), int(round(genes / int(match.group(1)))))
        return str(k + int(match.group(3) or 0))
    return re.sub(r"\{g/(\d+),(\d+)(?:\+(\d+))?\}", value, numbers)


# A mode is a list of blocks: a title, the sizes (genes, samples), the
# matrix seeds, the settings, the thread counts (None: --threads).
QUICK = [
    ("Quick run", [(500, 30), (2000, 30)], [1], ["readme", "above"], None),
]
FULL = [
    ("Recovery and time by matrix size",
     [(500, 30), (1000, 30), (2000, 30), (5000, 30), (10000, 30), (20000, 30),
      (2000, 38), (10000, 38), (20000, 38)],
     [1, 2], ["readme", "wide", "scaled", "scaled100"], None),
    ("The numbers varied one at a time",
     [(2000, 30), (10000, 30), (20000, 30)], [1],
     ["at", "above", "above-s3", "rounds20", "rounds100", "k-planted", "k-half", "k-double", "k-quad", "frac05", "frac09",
      "slack02", "passes3"], None),
    ("Run time by thread count",
     [(500, 30), (2000, 30), (5000, 30), (10000, 30), (20000, 30)], [1], ["scaled", "scaled100"], [1, 4]),
]


class Draws:
    """Uniform and normal draws from random.random() alone, whose sequence
    for a seed Python keeps from version to version."""

    def __init__(self, seed):
        self.source = random.Random(seed)
        self.spare = None

    def uniform(self, low, high):
        return low + (high - low) * self.source.random()

    def below(self, n):
        return min(int(self.source.random() * n), n - 1)

    def normal(self):
        # Box-Muller, both values used.
        if self.spare is not None:
            value, self.spare = self.spare, None
            return value
        u = 1.0 - self.source.random()  # in (0, 1]
        v = self.source.random()
        r = math.sqrt(-2.0 * math.log(u))
        self.spare = r * math.sin(2.0 * math.pi * v)
        return r * math.cos(2.0 * math.pi * v)

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]


def unit(profile):
    """The profile moved to mean 0 and scaled to standard deviation 1."""
    n = len(profile)
    mean = sum(profile) / n
    sd = math.sqrt(sum((p - mean) ** 2 for p in profile) / (n - 1))
    return [(p - mean) / sd for p in profile]


def profile(shape, samples, draws):
    if shape == "step":  # two conditions, as ALL against AML
        cut = samples * 2 // 3
        return unit([1.0 if s < cut else 0.0 for s in range(samples)])
    if shape == "wave":  # a time course: one cycle over the samples
        return unit([math.cos(2.0 * math.pi * s / samples) for s in range(samples)])
    if shape == "wave2":  # two cycles
        return unit([math.cos(4.0 * math.pi * s / samples) for s in range(samples)])
    if shape == "subset":  # up in a fifth of the samples, scattered
        chosen = set()
        while len(chosen) < max(2, samples // 5):
            chosen.add(draws.below(samples))
        return unit([1.0 if s in chosen else 0.0 for s in range(samples)])
    # "pattern": a pattern of its own, drawn sample by sample
    return unit([draws.normal() for _ in range(samples)])


def make_matrix(genes, samples, seed, path):
    """Writes the CSV; returns {group name: set of gene IDs}."""
    draws = Draws(seed * 1000003 + genes * 101 + samples)
    profiles = {name: profile(shape, samples, draws) for name, _, _, shape in GROUPS}
    programmes = [unit([draws.normal() for _ in range(samples)]) for _ in range(BACKGROUND_PROGRAMMES)]
    planted = sum(size for _, size, _, _ in GROUPS)
    if planted > genes:
        raise SystemExit("recovery.py: %d genes cannot hold the %d planted ones" % (genes, planted))
    kinds = []
    for name, size, noise, _ in GROUPS:
        kinds += [(name, noise)] * size
    kinds += [(None, 0.0)] * (genes - planted)
    draws.shuffle(kinds)
    width = len(str(genes))
    truth = {name: set() for name, _, _, _ in GROUPS}
    with open(path, "w") as out:
        out.write("gene," + ",".join("S%02d" % (s + 1) for s in range(samples)) + "\n")
        for g, (group, noise) in enumerate(kinds):
            gene = "g%0*d" % (width, g + 1)
            level = draws.uniform(4.0, 12.0)
            spread = draws.uniform(0.2, 2.0)
            if group is not None:
                truth[group].add(gene)
                base = profiles[group]
                row = [base[s] + noise * draws.normal() for s in range(samples)]
            elif draws.below(3) == 0:
                base = programmes[draws.below(BACKGROUND_PROGRAMMES)]
                row = [BACKGROUND_SHARE * base[s] + draws.normal() for s in range(samples)]
            else:
                row = [draws.normal() for _ in range(samples)]
            cells = []
            for value in row:
                if draws.source.random() < MISSING:
                    cells.append("NA")
                else:
                    cells.append("%.4f" % (level + spread * value))
            out.write(gene + "," + ",".join(cells) + "\n")
    return truth


def result_clusters(path):
    """The gene IDs of each found cluster of a result file, in order (empty
    groups of clusters not found left out)."""
    with open(path) as f:
        lines = f.read().split("\n")[2:]
    groups, current, nones = [], [], 0
    for line in lines:
        if line == "NONE":
            nones += 1
            if nones == 3:
                groups.append(current)
                current, nones = [], 0
            continue
        if line:
            current.append(line.split("\t", 1)[0])
    return [set(g) for g in groups[:-1] if g]


def run(qorvex, work, data, numbers, threads):
    tag = "_".join(numbers.split())
    command = [qorvex, "--threads", str(threads), "--no-progress", work + "/", data] + numbers.split()
    start = time.perf_counter()
    done = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    k_values = sum(line.startswith("nclusters:") for line in done.stdout.split("\n"))
    found = result_clusters(os.path.join(work, "qorvex_" + tag + ".txt"))
    return seconds, k_values, found


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%d cores (nproc), %s" % (len(os.sched_getaffinity(0)), model)


def load():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description="Recovery of planted groups and run time.")
    parser.add_argument("--quick", action="store_true", help="the quick run (about a minute)")
    parser.add_argument("--threads", type=int, default=8, help="threads of every run without its own (default 8)")
    parser.add_argument("--qorvex", default=None, help="the qorvex program (default: this checkout's release build)")
    parser.add_argument("--convert", default=None, help="the qorvex-convert program (likewise)")
    parser.add_argument("--keep", default=None, help="keep the matrices and results under this directory")
    parser.add_argument("--sizes", default=None, help="GENESxSAMPLES,... instead of the mode's")
    parser.add_argument("--settings", default=None,
                        help="setting names or ten numbers joined by _, comma-separated, instead of the mode's")
    parser.add_argument("--seeds", default=None, help="matrix seeds, comma-separated, instead of the mode's")
    parser.add_argument("--thread-counts", default=None,
                        help="thread counts, comma-separated: run each chosen run at each (a threads column)")
    parser.add_argument("--check", action="store_true",
                        help="exit with status 1 when a run misses group A, the tightest (best-match Jaccard below 0.8)")
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(here, "..", "build", "release")
    qorvex = args.qorvex or os.path.join(build, "src", "driver", "qorvex")
    convert = args.convert or os.path.join(build, "src", "convert", "qorvex-convert")
    for tool in (qorvex, convert):
        if not os.access(tool, os.X_OK):
            raise SystemExit("recovery.py: %s not found; build the release preset first" % tool)
    settings = {name: (prep, numbers, what) for name, prep, numbers, what in SETTINGS}
    blocks = QUICK if args.quick else FULL
    if args.sizes or args.settings or args.seeds or args.thread_counts:
        sizes = [tuple(int(x) for x in part.split("x")) for part in args.sizes.split(",")] if args.sizes else None
        chosen = args.settings.split(",") if args.settings else None
        seeds = [int(x) for x in args.seeds.split(",")] if args.seeds else None
        counts = [int(x) for x in args.thread_counts.split(",")] if args.thread_counts else None
        blocks = [("Chosen runs", sizes or blocks[0][1], seeds or blocks[0][2], chosen or blocks[0][3], counts)]
    for _, _, _, chosen, _ in blocks:
        for name in chosen:
            if name not in settings:
                if len(name.split("_")) != 10:
                    raise SystemExit("recovery.py: no setting named %r (give a name or ten numbers joined by _)"
                                     % name)
                settings[name] = ([], name.replace("_", " "), "as given")

    root = args.keep or tempfile.mkdtemp(prefix="qorvex-recovery-")
    os.makedirs(root, exist_ok=True)
    began = time.perf_counter()
    missed = []
    try:
        print("Planted groups (genes, noise, expected pairwise correlation):")
        for name, size, noise, shape in GROUPS:
            print("  %s  %2d genes, noise %.2f, r about %.2f (%s)" % (name, size, noise, 1 / (1 + noise * noise), shape))
        print("Every qorvex run: --threads %d unless the block says otherwise." % args.threads)
        print("Machine: %s" % machine())
        print("Load average at the start: %s" % load())
        matrices = {}
        for title, sizes, seeds, chosen, thread_counts in blocks:
            print()
            print("## " + title)
            print()
            threads_column = thread_counts is not None
            print("| genes x samples | seed | setting | numbers | " + " | ".join("J(%s)" % g[0] for g in GROUPS)
                  + " | cluster sizes | k values | " + ("threads | " if threads_column else "") + "seconds |")
            print("|---" * (7 + len(GROUPS) + threads_column) + "|")
            sys.stdout.flush()
            for genes, samples in sizes:
                for seed in seeds:
                    for name in chosen:
                        prep, numbers, _ = settings[name]
                        numbers = resolve(numbers, genes)
                        key = (genes, samples, seed, tuple(prep))
                        work = os.path.join(root, "%dx%d_seed%d%s" % (genes, samples, seed,
                                                                       "".join(prep).replace("-", "_")))
                        if key not in matrices:
                            os.makedirs(work, exist_ok=True)
                            csv = os.path.join(work, "expr.csv")
                            matrices[key] = make_matrix(genes, samples, seed, csv)
                            subprocess.run([convert, csv, "--standardize"] + prep, check=True,
                                           stderr=subprocess.DEVNULL)
                        truth = matrices[key]
                        for threads in thread_counts or [args.threads]:
                            seconds, k_values, found = run(qorvex, work, "expr.qorvex.txt", numbers, threads)
                            scores = []
                            for group, _, _, _ in GROUPS:
                                best = max((len(truth[group] & c) / len(truth[group] | c) for c in found),
                                           default=0.0)
                                scores.append("%.2f" % best)
                                if group == GROUPS[0][0] and best < 0.8:
                                    missed.append("%d x %d, %s: J(%s) %.2f" % (genes, samples, name, group, best))
                            print("| %s x %d | %d | %s | `%s` | %s | %s | %d | %s%.1f |" % (
                                format(genes, ","), samples, seed, name, numbers, " | ".join(scores),
                                ", ".join(str(len(c)) for c in found) or "none", k_values,
                                ("%d | " % threads) if threads_column else "", seconds))
                            sys.stdout.flush()
        print()
        print("Whole run: %.0f s; load average at the end: %s" % (time.perf_counter() - began, load()))
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    if args.check and missed:
        print("recovery.py: the tightest planted group was missed: " + "; ".join(missed), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
