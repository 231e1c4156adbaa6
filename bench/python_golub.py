"""Times the Python package on the bundled leukemia data: from the data file
to labels, the run of the README's worked example (3 tight clusters, k from
10 to 15, 100 subsamples per k), and prints how many values of k the search
went through.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_golub.py [threads...]

With --per-k, one k of the search beside scikit-learn's KMeans doing the
same work, all on one thread: 100 subsamples of 70% of the genes, each
clustered into k = 10 clusters from one start and run to convergence
(tol 0), then every gene assigned to its nearest centre. qorvex is timed
by the search benchmark (search_bench onefile DATA 1 10, which prints the
time of exactly that); scikit-learn with algorithm="lloyd" and "elkan",
init="random" (random centres; the design starts from a random partition),
n_init 1. Each repetition runs the three one after another; the medians
and the ratios are printed. scikit-learn comes from Debian's
python3-sklearn (for this benchmark only).

    /usr/bin/python3 bench/python_golub.py --per-k build/bench/bench/search_bench [--repeats N] DATA...

Each DATA is a data file; "synthetic:GENES:SAMPLES" writes the benchmark's
synthetic matrix (search_bench write) to a temporary file first.
"""

import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))


def worked_example(threads):
    import pandas as pd

    import qorvex

    path = os.path.join(here, "..", "examples", "golub.txt")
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


def read_matrix(path):
    import numpy as np

    rows = []
    with open(path) as f:
        f.readline()
        f.readline()
        for line in f:
            fields = line.rstrip("\n").split("\t")[2:]
            if any(v == "" for v in fields):
                raise SystemExit(f"{path}: missing values are not compared here")
            rows.append([float(v) for v in fields])
    return np.array(rows)


def qorvex_one_k(search_bench, path):
    done = subprocess.run([search_bench, "onefile", path, "1", "10"], check=True, capture_output=True, text=True)
    for line in done.stderr.splitlines():
        if line.startswith("parts: total="):
            return float(line.split("total=")[1].split("s")[0])
    raise SystemExit("search_bench printed no time:\n" + done.stderr)


def sklearn_one_k(x, algorithm, seed):
    import numpy as np
    from sklearn.cluster import KMeans

    rng = np.random.default_rng(seed)
    n = x.shape[0]
    size = int(n * 0.7)
    start = time.perf_counter()
    for _ in range(100):
        subset = rng.permutation(n)[:size]
        fit = KMeans(n_clusters=10, init="random", n_init=1, tol=0.0, max_iter=100000, algorithm=algorithm,
                     random_state=int(rng.integers(1 << 31))).fit(x[subset])
        fit.predict(x)
    return time.perf_counter() - start


def per_k(arguments):
    # One thread for scikit-learn's OpenMP loops and the BLAS under them,
    # set before they are loaded.
    for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[variable] = "1"
    from threadpoolctl import threadpool_limits

    search_bench = arguments[0]
    repeats = 3
    rest = arguments[1:]
    if rest[:1] == ["--repeats"]:
        repeats = int(rest[1])
        rest = rest[2:]
    median = lambda values: sorted(values)[len(values) // 2]
    with tempfile.TemporaryDirectory() as work, threadpool_limits(1):
        print("| data | qorvex one k | scikit-learn lloyd | elkan | lloyd / qorvex | elkan / qorvex |")
        print("|---|---|---|---|---|---|")
        for data in rest:
            path = data
            if data.startswith("synthetic:"):
                _, genes, samples = data.split(":")
                path = os.path.join(work, f"synthetic_{genes}x{samples}.txt")
                subprocess.run([search_bench, "write", genes, samples, path], check=True)
            x = read_matrix(path)
            times = {"qorvex": [], "lloyd": [], "elkan": []}
            for r in range(repeats):
                times["qorvex"].append(qorvex_one_k(search_bench, path))
                times["lloyd"].append(sklearn_one_k(x, "lloyd", r))
                times["elkan"].append(sklearn_one_k(x, "elkan", r))
            q, lloyd, elkan = (median(times[name]) for name in ("qorvex", "lloyd", "elkan"))
            label = f"{os.path.basename(data)} ({x.shape[0]} x {x.shape[1]})"
            print(f"| {label} | {q:.3f} s | {lloyd:.3f} s | {elkan:.3f} s | {lloyd / q:.2f}x | {elkan / q:.2f}x |")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--per-k"]:
        per_k(sys.argv[2:])
    else:
        worked_example([int(t) for t in sys.argv[1:]] or [None, 1])
