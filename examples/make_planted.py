"""Writes examples/planted.csv: a synthetic expression table as a
spreadsheet or R would write it (a header row of sample names, one row per
gene, NA for a missing value), with three groups of 40 genes planted among
1,380 genes of noise. Each group follows its own profile over the 24 samples
at its own level and scale, with noise of its own; every gene's values are
shifted and scaled at random, as real genes differ in level, so only the
profiles' shapes tell the groups apart (qorvex-convert --standardize). About
3% of the cells are missing. The same file on every run:

    /usr/bin/python3 examples/make_planted.py
"""

import math
import os
import random

GENES_OF_NOISE = 1380
GROUP_SIZE = 40
SAMPLES = 24
rng = random.Random(2027)

profiles = [
    [math.cos(2 * math.pi * s / SAMPLES) for s in range(SAMPLES)],          # a cycle
    [1.0 if s < SAMPLES // 2 else -1.0 for s in range(SAMPLES)],             # two conditions
    [(s % 6) / 2.5 - 1.0 for s in range(SAMPLES)],                           # a time course, repeated
]
noise = [0.25, 0.35, 0.45]

rows = []
for g, (profile, sd) in enumerate(zip(profiles, noise)):
    for i in range(GROUP_SIZE):
        level, scale = rng.uniform(4, 12), rng.uniform(0.5, 3)
        rows.append((f"planted{g + 1}_{i + 1:02d}", [level + scale * (p + rng.gauss(0, sd)) for p in profile]))
for i in range(GENES_OF_NOISE):
    level, scale = rng.uniform(4, 12), rng.uniform(0.5, 3)
    rows.append((f"gene{i + 1:04d}", [level + scale * rng.gauss(0, 1) for _ in range(SAMPLES)]))
rng.shuffle(rows)

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "planted.csv")
with open(path, "w", newline="\n") as out:
    out.write("gene," + ",".join(f"S{s + 1:02d}" for s in range(SAMPLES)) + "\n")
    for name, values in rows:
        cells = ["NA" if rng.random() < 0.03 else f"{v:.3f}" for v in values]
        out.write(name + "," + ",".join(cells) + "\n")
print(f"wrote {path}: {len(rows)} genes x {SAMPLES} samples")
