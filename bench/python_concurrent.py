"""Two searches from two Python threads at once against one alone: each
call has its own generator and threads, so the two run side by side. Prints
the wall times and their ratio, and whether each call gave the labels it
gives alone.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_concurrent.py [THREADS_PER_CALL [REPEATS]]

Run on a machine with at least twice THREADS_PER_CALL cores (taskset -c
0-7 for eight), on the bundled leukemia data standardised as
qorvex-convert --standardize does, with the README's parameters.
"""

import os
import sys
import threading
import time

import numpy as np
import pandas as pd

import qorvex

here = os.path.dirname(os.path.abspath(__file__))
threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
frame = pd.read_csv(os.path.join(here, "..", "examples", "golub.txt"), sep="\t", skiprows=1,
                    index_col=0).drop(columns="annotation")
matrix = qorvex.standardize(frame.to_numpy(dtype=np.float64)).values
parameters = dict(wanted=3, start_k=8, max_k=12, stable_run_needed=2, resample_rounds=40, threads=threads)


def search():
    return qorvex.tight_clusters(matrix, **parameters).labels


alone_times, pair_times = [], []
reference = search()
same = True
for _ in range(repeats):
    start = time.perf_counter()
    search()
    alone_times.append(time.perf_counter() - start)
    results = [None, None]

    def call(slot):
        results[slot] = search()

    workers = [threading.Thread(target=call, args=(slot,)) for slot in range(2)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    pair_times.append(time.perf_counter() - start)
    same = same and all(np.array_equal(r, reference) for r in results)
alone = min(alone_times)
pair = min(pair_times)
print(f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} usable; {threads} threads per call; best of {repeats}")
print(f"one search alone: {alone:.2f} s; two at once on two threads: {pair:.2f} s; ratio {pair / alone:.2f}")
print("each gave the labels it gives alone" if same else "LABELS DIFFER")
