"""Times the Python package on the bundled leukemia data: from the data file
to labels, the run of the README's worked example (3 tight clusters, k from
10 to 15, 100 subsamples per k), and prints how many values of k the search
went through.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_golub.py [threads...]
"""

import os
import sys
import time

import pandas as pd

import qorvex

here = os.path.dirname(os.path.abspath(__file__))
path = os.path.join(here, "..", "examples", "golub.txt")
threads = [int(t) for t in sys.argv[1:]] or [None, 1]

start = time.perf_counter()
frame = pd.read_csv(path, sep="\t", skiprows=1, index_col=0).drop(columns="annotation")
read = time.perf_counter() - start
print(f"read {frame.shape[0]} genes x {frame.shape[1]} samples in {read:.2f} s")
for t in threads:
    start = time.perf_counter()
    found = qorvex.tight_clusters(frame, wanted=3, start_k=10, max_k=15, threads=t)
    seconds = time.perf_counter() - start
    k_values = sum(line.startswith("nclusters:") for line in found.lines)
    sizes = [len(c) for c in found.clusters]
    print(f"threads={t}: {seconds:.2f} s for {k_values} values of k ({seconds / k_values:.3f} s per k), "
          f"clusters of {sizes} genes")
