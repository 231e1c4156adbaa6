#!/usr/bin/env python3
"""Writes result-file fixtures for qorvex-report to standard output.

  report_make_fixture.py matrix MATRIX --clusters 120,60,0,25 [--seed N] [--missing P]
      Tight clusters cut out of an expression matrix (count line, title line,
      gene lines): each cluster starts from a seed gene and is the remaining
      genes most correlated with its mean profile; 0 makes a cluster that was
      not found; all other genes form the last group.

  report_make_fixture.py synthetic --genes 25000 --samples 38 --clusters 6000,4000,0 [--seed N] [--missing P]
      Made-up data: each cluster's members follow a shared random pattern
      plus noise; the remaining genes are noise.

--missing P blanks each value with probability P. Standard library only;
the same arguments always give the same file.
"""
import argparse
import math
import random
import sys


def pearson(a, b):
    n = len(a)
    ma, mb = sum(a) / n, sum(b) / n
    sab = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    saa = sum((x - ma) ** 2 for x in a)
    sbb = sum((y - mb) ** 2 for y in b)
    if saa == 0 or sbb == 0:
        return 0.0
    return sab / math.sqrt(saa * sbb)


def standardised(values):
    mean = sum(values) / len(values)
    sd = math.sqrt(sum((v - mean) ** 2 for v in values) / len(values)) or 1.0
    return [(v - mean) / sd for v in values]


def read_matrix(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    samples = lines[1].split("\t")[2:]
    genes = []
    for line in lines[2:]:
        if not line:
            continue
        fields = line.split("\t")
        genes.append((fields[0], fields[1], [float(v) for v in fields[2:]]))
    return samples, genes


def from_matrix(args, rng):
    samples, genes = read_matrix(args.matrix)
    remaining = list(range(len(genes)))
    groups = []
    for size in args.clusters:
        if size == 0 or len(remaining) < size:
            groups.append([])
            continue
        # Seed: a random gene among the most variable remaining ones.
        spread = sorted(remaining, key=lambda g: -(max(genes[g][2]) - min(genes[g][2])))
        seed = rng.choice(spread[: max(1, len(spread) // 5)])
        centre = genes[seed][2]
        for _ in range(3):  # re-centre on the members' mean profile
            ranked = sorted(remaining, key=lambda g: -pearson(centre, genes[g][2]))
            members = ranked[:size]
            centre = [sum(column) / size for column in zip(*(standardised(genes[g][2]) for g in members))]
        members = sorted(members)
        groups.append(members)
        taken = set(members)
        remaining = [g for g in remaining if g not in taken]
    groups.append(remaining)
    return samples, [[genes[g] for g in group] for group in groups]


def synthetic(args, rng):
    samples = ["S%02d" % (s + 1) for s in range(args.samples)]
    groups = []
    number = 0

    def gene(profile, noise):
        nonlocal number
        number += 1
        offset = rng.uniform(-1, 1)
        scale = rng.uniform(0.5, 2.0)
        values = [offset + scale * p + rng.gauss(0, noise) for p in profile]
        return ("G%05d" % number, "synthetic gene %d" % number, values)

    for size in args.clusters:
        pattern = [rng.gauss(0, 1) for _ in samples]
        groups.append([gene(pattern, 0.35) for _ in range(size)])
    rest = args.genes - sum(args.clusters)
    if rest < 0:
        sys.exit("the clusters hold more genes than --genes")
    groups.append([gene([0.0] * len(samples), 1.0) for _ in range(rest)])
    return samples, groups


def write(samples, groups, missing, rng, out):
    count = sum(len(g) for g in groups)
    out.write("%d\t%d\n" % (count, len(samples)))
    out.write("geneID\tannotation\t" + "\t".join(samples) + "\n")
    for group in groups:
        for gid, annotation, values in group:
            fields = ["" if rng.random() < missing else "%f" % v for v in values]
            out.write(gid + "\t" + annotation + "\t" + "\t".join(fields) + "\n")
        out.write("NONE\nNONE\nNONE\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["matrix", "synthetic"])
    parser.add_argument("matrix", nargs="?")
    parser.add_argument("--clusters", required=True, type=lambda s: [int(x) for x in s.split(",") if x != ""])
    parser.add_argument("--genes", type=int, default=0)
    parser.add_argument("--samples", type=int, default=38)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--missing", type=float, default=0.0)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    if args.mode == "matrix":
        if not args.matrix:
            parser.error("matrix mode needs the matrix file")
        samples, groups = from_matrix(args, rng)
    else:
        samples, groups = synthetic(args, rng)
    write(samples, groups, args.missing, rng, sys.stdout)


if __name__ == "__main__":
    main()
