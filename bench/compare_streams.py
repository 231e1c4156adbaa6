#!/usr/bin/env python3
"""The clusters of the classic stream beside those of --round-streams.

Standardises every gene of a data file (mean 0, standard deviation 1 over
its present values), runs qorvex on it once with the classic stream and once
with --round-streams for each of five seeds, and prints each run's cluster
sizes and, for each cluster, its best overlap (Jaccard index) with a cluster
of the classic run. The classic stream with the same five seeds is shown
too: how much the clusters move from seed to seed either way.

usage: compare_streams.py QORVEX DATAFILE [THREADS]
"""
import math
import os
import subprocess
import sys
import tempfile

PARAMETERS = ["3", "10", "15", "0.1", "0.7", "5", "3", "100", "0.7", "1"]
SEEDS = ["1", "2", "3", "4", "5"]


def standardise(source, target):
    with open(source) as f:
        lines = f.read().split("\n")
    out = [lines[0], lines[1]]
    for line in lines[2:]:
        if not line:
            continue
        fields = line.split("\t")
        values = [float(v) for v in fields[2:] if v != ""]
        mean = sum(values) / len(values) if values else 0.0
        var = sum((v - mean) ** 2 for v in values) / (len(values) - 1) if len(values) > 1 else 0.0
        sd = math.sqrt(var)
        cells = []
        for v in fields[2:]:
            cells.append("" if v == "" else "%.6f" % ((float(v) - mean) / sd if sd > 0 else 0.0))
        out.append("\t".join(fields[:2] + cells))
    with open(target, "w") as f:
        f.write("\n".join(out) + "\n")


def clusters(result):
    with open(result) as f:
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
            current.append(line.split("\t")[0])
    return [set(g) for g in groups[:-1]]  # the last group holds the genes of no cluster


def run(qorvex, directory, options, threads):
    subprocess.run([qorvex, "--threads", threads, "--no-progress"] + options + [directory + "/", "std.txt"] + PARAMETERS,
                   check=True, stdout=subprocess.DEVNULL)
    return clusters(os.path.join(directory, "qorvex_" + "_".join(PARAMETERS) + ".txt"))


def main():
    qorvex, data = sys.argv[1], sys.argv[2]
    threads = sys.argv[3] if len(sys.argv) > 3 else "8"
    with tempfile.TemporaryDirectory() as work:
        standardise(data, os.path.join(work, "std.txt"))
        classic = run(qorvex, work, [], threads)
        print("| run | cluster sizes | best overlap with a classic cluster (cluster: Jaccard) |")
        print("|---|---|---|")
        print("| classic stream | %s | |" % ", ".join(str(len(c)) for c in classic))
        for streams in (False, True):
            for seed in SEEDS:
                options = ["--seed", seed] + (["--round-streams"] if streams else [])
                found = run(qorvex, work, options, threads)
                overlaps = []
                for c in found:
                    best = max(((len(c & k) / len(c | k), i + 1) for i, k in enumerate(classic)), default=(0.0, 0))
                    overlaps.append("%d: %.2f" % (best[1], best[0]) if best[0] > 0 else "none")
                print("| %s | %s | %s |" % (" ".join(options), ", ".join(str(len(c)) for c in found),
                                            ", ".join(overlaps)))


if __name__ == "__main__":
    main()
