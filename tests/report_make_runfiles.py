#!/usr/bin/env python3
"""Writes stand-ins for the files qorvex writes with --scores and
--comembership, for a result file, to try and test qorvex-report.

  report_make_runfiles.py RESULT --scores OUT --comembership OUT [--rounds 40] [--outsiders 10]

The shares are made up from correlations, not counted: the share of a pair is
0.5 + 0.5 r (r: the Pearson correlation of the two genes over the samples both
have), rounded to a whole number of the given rounds. The layouts are the
real ones:
  scores: "geneID<TAB>cluster<TAB>score" per member of a found cluster, clusters
          in increasing number, members in the result file's order, "%f";
          the score is the mean share with the other members (1 alone).
  co-membership: the header "cluster<TAB>geneA<TAB>geneB<TAB>share", then per
          found cluster every pair (0,1), (0,2), ..., (1,2), ... of its members
          followed by its nearest outsiders (genes in later groups, by their
          mean share with the members, highest first; ties in file order).
Standard library only; the same result file always gives the same files.
"""
import argparse
import math


def read_result(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    groups, group, nones = [], [], 0
    for line in lines[2:]:
        if line == "NONE":
            nones += 1
            if nones == 3:
                groups.append(group)
                group, nones = [], 0
            continue
        if line:
            f = line.split("\t")
            group.append((f[0], [None if v == "" else float(v) for v in f[2:]]))
    return groups


def pearson(a, b):
    pairs = [(x, y) for x, y in zip(a, b) if x is not None and y is not None]
    if len(pairs) < 2:
        return 0.0
    mx = sum(x for x, _ in pairs) / len(pairs)
    my = sum(y for _, y in pairs) / len(pairs)
    sxy = sum((x - mx) * (y - my) for x, y in pairs)
    sxx = sum((x - mx) ** 2 for x, _ in pairs)
    syy = sum((y - my) ** 2 for _, y in pairs)
    if sxx == 0 or syy == 0:
        return 0.0
    return sxy / math.sqrt(sxx * syy)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("result")
    parser.add_argument("--scores", required=True)
    parser.add_argument("--comembership", required=True)
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--outsiders", type=int, default=10)
    args = parser.parse_args()
    groups = read_result(args.result)
    clusters = groups[:-1]

    def share(a, b):
        s = 0.5 + 0.5 * pearson(a[1], b[1])
        return round(min(1.0, max(0.0, s)) * args.rounds) / args.rounds

    with open(args.scores, "w", encoding="utf-8") as scores, open(args.comembership, "w", encoding="utf-8") as co:
        co.write("cluster\tgeneA\tgeneB\tshare\n")
        for number, members in enumerate(clusters, start=1):
            if not members:
                continue
            for i, g in enumerate(members):
                others = [share(g, h) for j, h in enumerate(members) if j != i]
                score = sum(others) / len(others) if others else 1.0
                scores.write("%s\t%d\t%f\n" % (g[0], number, score))
            later = [g for group in groups[number:] for g in group]
            near = sorted(range(len(later)), key=lambda i: (-sum(share(later[i], m) for m in members), i))
            shown = members + [later[i] for i in near[: args.outsiders]]
            for i in range(len(shown)):
                for j in range(i + 1, len(shown)):
                    co.write("%d\t%s\t%s\t%f\n" % (number, shown[i][0], shown[j][0], share(shown[i], shown[j])))


if __name__ == "__main__":
    main()
