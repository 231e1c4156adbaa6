"""The Python package against the command line: the same clusters member for
member, repeat and concurrent calls, refusals that name the argument, Ctrl-C,
and reading result files."""

import dataclasses
import math
import os
import shutil
import signal
import subprocess
import threading
import warnings

import numpy as np
import pytest

import qorvex

BINARY = os.environ["QORVEX_BINARY"]
GOLUB = os.path.join(os.environ["QORVEX_SOURCE_DIR"], "examples", "golub.txt")
SMALL = dict(wanted=3, start_k=3, max_k=7, candidate_limit=5, stable_run_needed=2, resample_rounds=20,
             sub_samp_fraction=0.7, kmeans_passes=2)
ORDER = ["wanted", "start_k", "max_k", "together_slack", "match_threshold", "candidate_limit",
         "stable_run_needed", "resample_rounds", "sub_samp_fraction", "kmeans_passes"]
DEFAULTS = dict(together_slack=0.1, match_threshold=0.7, candidate_limit=5, stable_run_needed=3,
                resample_rounds=100, sub_samp_fraction=0.7, kmeans_passes=1)


def random_data(genes, samples, seed):
    """A data file's text and the matrix it holds (NaN where a field is empty),
    with planted groups and about one value in ten missing."""
    rng = np.random.default_rng(seed)
    group = rng.integers(0, 4, genes)
    lines = [f"{genes}\t{samples}", "\t".join(["geneID", "annotation"] + [f"S{s}" for s in range(samples)])]
    matrix = np.full((genes, samples), np.nan)
    for g in range(genes):
        fields = [f"g{g}", f"gene {g}"]
        for s in range(samples):
            if rng.random() < 0.1:
                fields.append("")
                continue
            base = 0.0 if group[g] == 3 else (8.0 if (s + group[g]) % 3 == 0 else -8.0) * (group[g] + 1)
            text = f"{base + rng.uniform(-2, 2):.3f}"
            fields.append(text)
            matrix[g, s] = float(text)
        lines.append("\t".join(fields))
    return "\n".join(lines) + "\n", matrix, [f"g{g}" for g in range(genes)]


def golub():
    return read_data_file(GOLUB)


def read_data_file(path):
    """The matrix of a data file (NaN where a field is empty) and its gene IDs."""
    with open(path) as file:
        lines = file.read().split("\n")[2:]
    rows = [line.split("\t") for line in lines if line]
    ids = [r[0] for r in rows]
    matrix = np.array([[float(v) if v else np.nan for v in r[2:]] for r in rows])
    return matrix, ids


def run_tool(tmp_path, name, parameters, options=()):
    return run_tool_with_errors(tmp_path, name, parameters, options)[0]


def run_tool_with_errors(tmp_path, name, parameters, options=()):
    """The command line's result file and its standard error."""
    arguments = [str(parameters.get(key, DEFAULTS.get(key))) for key in ORDER]
    run = subprocess.run([BINARY, "--threads", "2", *options, str(tmp_path) + "/", name, *arguments], check=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return qorvex.read_result(tmp_path / ("qorvex_" + "_".join(arguments) + ".txt")), run.stderr


def assert_same_as_file(found, result_file, ids, matrix):
    assert len(found.clusters) == len(result_file.clusters)
    for members, group in zip(found.clusters, result_file.clusters):
        assert [ids[i] for i in members] == group
    assert [ids[i] for i in found.unclustered] == result_file.unclustered
    # The labels and values, gene by gene.
    position = {gene: row for row, gene in enumerate(ids)}
    rows = [position[g] for g in result_file.gene_ids]
    assert list(found.labels[rows]) == list(result_file.labels)
    np.testing.assert_array_equal(matrix[rows], result_file.values)


CASES = [
    ("golub", None, dict(wanted=2, start_k=5, max_k=8, resample_rounds=12), {}),
    ("random, missing values", (200, 8, 1), SMALL, {}),
    ("random, wide", (90, 30, 2), dict(SMALL, wanted=2, together_slack=0.2, match_threshold=0.6), {}),
    ("random, none wanted", (40, 5, 3), dict(SMALL, wanted=0), {}),
    ("golub, round streams, seed 11", None, dict(wanted=2, start_k=5, max_k=8, resample_rounds=12),
     dict(seed=11, round_streams=True)),
    ("random, seed alone", (200, 8, 4), SMALL, dict(seed=2**31 - 1)),
]


def command_line_options(engine):
    options = []
    if engine.get("round_streams"):
        options.append("--round-streams")
    if engine.get("seed") is not None:
        options += ["--seed", str(engine["seed"])]
    return options


@pytest.mark.parametrize("name,shape,parameters,engine", CASES, ids=[c[0] for c in CASES])
def test_same_clusters_as_the_command_line(tmp_path, name, shape, parameters, engine):
    if shape is None:
        shutil.copy(GOLUB, tmp_path / "data.txt")
        matrix, ids = golub()
    else:
        text, matrix, ids = random_data(*shape)
        (tmp_path / "data.txt").write_text(text)
    result_file = run_tool(tmp_path, "data.txt", parameters, command_line_options(engine))
    found = qorvex.tight_clusters(matrix, threads=2, **parameters, **engine)
    assert_same_as_file(found, result_file, ids, matrix)
    assert found.labels.dtype == np.int64 and found.labels.shape == (len(ids),)
    if parameters["wanted"] > 0:
        assert any(len(c) for c in found.clusters)


# Two triples of identical genes: each search takes one, so after two no gene
# is left for the others.
TWO_TRIPLES = ("6\t2\nid\tann\tA\tB\ng1\ta\t1\t2\ng2\ta\t1\t2\ng3\ta\t1\t2\n"
               "g4\tb\t50\t-50\ng5\tb\t50\t-50\ng6\tb\t50\t-50\n")
WARNING_CASES = [
    ("maxK below startK", (40, 4, 5), dict(SMALL, start_k=4, max_k=3)),
    # Eight genes, subsamples of five: every search reaches k = 5 and stops
    # there, but the command line says so once.
    ("k reaches the subsample size in every search", (8, 3, 9),
     dict(wanted=3, start_k=4, max_k=7, stable_run_needed=2, resample_rounds=3)),
    ("no gene left for the later searches", TWO_TRIPLES,
     dict(wanted=6, start_k=3, max_k=6, stable_run_needed=2, resample_rounds=10, sub_samp_fraction=1)),
    # Searches start one k lower each: the third would start at k = 0.
    ("first k below one", (40, 4, 5), dict(SMALL, wanted=3, start_k=2, max_k=4)),
    ("nothing can be found", (40, 4, 5), dict(SMALL, wanted=1, candidate_limit=0, kmeans_passes=0)),
    ("clean run", (120, 6, 6), SMALL),
]


@pytest.mark.parametrize("name,data,parameters", WARNING_CASES, ids=[c[0] for c in WARNING_CASES])
def test_warnings_are_the_command_lines_each_once_and_change_no_cluster(tmp_path, name, data, parameters):
    if isinstance(data, str):
        (tmp_path / "data.txt").write_text(data)
        matrix, ids = read_data_file(tmp_path / "data.txt")
    else:
        text, matrix, ids = random_data(*data)
        (tmp_path / "data.txt").write_text(text)
    result_file, errors = run_tool_with_errors(tmp_path, "data.txt", parameters)
    prefix = "qorvex: warning: "
    shown = errors.splitlines()
    assert all(line.startswith(prefix) for line in shown), errors
    expected = [line[len(prefix):] for line in shown]
    assert (expected == []) == (name == "clean run"), errors

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = qorvex.tight_clusters(matrix, threads=2, **parameters)
    assert [str(w.message) for w in caught] == expected
    for w in caught:
        assert w.category is qorvex.QorvexWarning and issubclass(w.category, RuntimeWarning)
        # Reported at the caller's line, not inside the package.
        assert w.filename == __file__

    # The result file lists only the searches made; the clusters not sought
    # are empty.
    made = len(result_file.clusters)
    assert all(len(c) == 0 for c in found.clusters[made:])
    assert_same_as_file(dataclasses.replace(found, clusters=found.clusters[:made]), result_file, ids, matrix)


def test_data_frame_in_labels_by_gene_out(tmp_path):
    pandas = pytest.importorskip("pandas")
    text, matrix, ids = random_data(150, 6, 4)
    frame = pandas.DataFrame(matrix, index=pandas.Index(ids, name="geneID"),
                             columns=[f"S{s}" for s in range(6)])
    from_frame = qorvex.tight_clusters(frame, **SMALL)
    from_array = qorvex.tight_clusters(matrix, **SMALL)
    assert isinstance(from_frame.labels, pandas.Series)
    assert list(from_frame.labels.index) == ids
    assert list(from_frame.labels) == list(from_array.labels)
    assert list(from_frame.frame.columns) == ["label"]
    assert list(from_frame.frame["label"]) == list(from_array.labels)
    for a, b in zip(from_frame.clusters, from_array.clusters):
        np.testing.assert_array_equal(a, b)
    # A column of text is no expression value.
    frame["note"] = "x"
    with pytest.raises(ValueError, match="^values"):
        qorvex.tight_clusters(frame, **SMALL)


def test_twice_in_one_process_and_any_thread_count_alike():
    _, matrix, _ = random_data(160, 7, 5)
    first = qorvex.tight_clusters(matrix, **SMALL)
    for threads in (None, 1, 3):
        again = qorvex.tight_clusters(matrix, threads=threads, **SMALL)
        assert list(again.labels) == list(first.labels)
        assert again.lines == first.lines
    # A Fortran-ordered array holds the same values.
    np.testing.assert_array_equal(qorvex.tight_clusters(np.asfortranarray(matrix), **SMALL).labels, first.labels)


def test_calls_from_several_threads_at_once_run_one_after_another():
    _, matrix, _ = random_data(120, 6, 6)
    alone = qorvex.tight_clusters(matrix, **SMALL)
    results = [None] * 4
    errors = []

    def call(slot):
        try:
            results[slot] = qorvex.tight_clusters(matrix, threads=1 + slot % 2, **SMALL)
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=call, args=(slot,)) for slot in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for r in results:
        assert list(r.labels) == list(alone.labels)
        assert r.lines == alone.lines


BAD = [
    ("wanted", dict(wanted=2**31), "outside the 32-bit integer range"),
    ("start_k", dict(start_k=-(2**31) - 1), "outside the 32-bit integer range"),
    ("max_k", dict(max_k=2**70), "outside the 32-bit integer range"),
    ("together_slack", dict(together_slack=math.nan), "not a finite number"),
    ("match_threshold", dict(match_threshold="0.7"), "must be a number"),
    ("candidate_limit", dict(candidate_limit=2.5), "must be an integer"),
    ("stable_run_needed", dict(stable_run_needed=None), "must be an integer"),
    ("resample_rounds", dict(resample_rounds=2**32), "outside the 32-bit integer range"),
    ("sub_samp_fraction", dict(sub_samp_fraction=1.5), "above 1"),
    ("kmeans_passes", dict(kmeans_passes=True), "not a bool"),
    ("threads", dict(threads=0), "None"),
    ("seed", dict(seed=-1), "a seed is a whole number from 0 to 2147483647"),
    ("seed", dict(seed=2**31, round_streams=True), "a seed is a whole number from 0 to 2147483647"),
    ("round_streams", dict(round_streams=1), "True or False"),
    ("wanted", dict(wanted=-1), "is negative"),
    ("wanted", dict(wanted=5), "above the number of genes (4)"),
    ("start_k", dict(start_k=0), "below 1"),
    ("resample_rounds", dict(resample_rounds=0), "below 1"),
    ("sub_samp_fraction", dict(sub_samp_fraction=0.0), "not above 0"),
    ("sub_samp_fraction", dict(sub_samp_fraction=math.inf), "not a finite number"),
    # The round labels of every gene and round could not fit in any memory
    # this machine has: refused with the sizes, before anything is made.
    ("resample_rounds", dict(values=np.zeros((3000, 3)), resample_rounds=2**31 - 1), "bytes of memory"),
    ("values", dict(values=np.ones(5)), "2-D"),
    ("values", dict(values=[[1.0, math.inf], [0.0, 1.0]]), "not finite at gene 0, sample 1"),
    ("values", dict(values=[["a", "b"]]), "floats"),
]


@pytest.mark.parametrize("argument,change,reason", BAD, ids=[f"{b[0]}-{i}" for i, b in enumerate(BAD)])
def test_bad_argument_raises_value_error_naming_it(argument, change, reason):
    arguments = dict(SMALL, values=np.zeros((4, 3)))
    arguments.update(change)
    with pytest.raises(ValueError) as caught:
        qorvex.tight_clusters(**arguments)
    message = str(caught.value)
    assert message.startswith(argument), message
    assert reason in message


def test_ctrl_c_stops_the_search_with_keyboard_interrupt(capsys):
    _, matrix, _ = random_data(300, 8, 7)
    # Far more work than the test waits for: only a working interrupt ends it soon.
    heavy = dict(SMALL, wanted=1, resample_rounds=200000, threads=1)
    started = threading.Event()
    seen = []

    class Watching:
        """Standard output that notes the first line: the engine runs."""

        def write(self, text):
            seen.append(text)
            started.set()

        def flush(self):
            pass

    def interrupt():
        started.wait()
        # Let the main thread get back into the engine, away from Python code,
        # so the signal is seen by the engine's own check.
        threading.Event().wait(0.2)
        os.kill(os.getpid(), signal.SIGINT)

    import sys
    saved = sys.stdout
    sys.stdout = Watching()
    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            qorvex.tight_clusters(matrix, progress=True, **heavy)
    finally:
        sys.stdout = saved
        sender.join()
    # Stopped within the rounds of the first k: no line after its own came.
    assert seen == ["Looking for the 1th tight cluster:\n", "nclusters: 3\n"]
    # The next call starts afresh and prints its lines.
    found = qorvex.tight_clusters(matrix, progress=True, **SMALL)
    assert capsys.readouterr().out == "".join(found.lines)
    assert list(found.labels) == list(qorvex.tight_clusters(matrix, **SMALL).labels)


def test_an_error_of_the_progress_writer_is_raised():
    _, matrix, _ = random_data(60, 4, 8)

    class Broken:
        def write(self, text):
            raise OSError("disk full")

        def flush(self):
            pass

    import sys
    saved = sys.stdout
    sys.stdout = Broken()
    try:
        with pytest.raises(OSError, match="disk full"):
            qorvex.tight_clusters(matrix, progress=True, **SMALL)
    finally:
        sys.stdout = saved


BROKEN_FILES = [
    ("empty", "", "count line"),
    ("no title", "2\t1\n", "count line and a title line"),
    ("short title", "1\t2\ngeneID\tannotation\tA\n", "line 2"),
    ("bad value", "1\t1\ngeneID\tannotation\tA\ng\tx\tabc\nNONE\nNONE\nNONE\n", "line 3"),
    ("no separator at the end", "1\t1\ngeneID\tannotation\tA\ng\tx\t1.0\n", "group separator"),
    ("two NONE lines", "1\t1\ngeneID\tannotation\tA\nNONE\nNONE\ng\tx\t1.0\nNONE\nNONE\nNONE\n", "line 5"),
]


@pytest.mark.parametrize("name,text,where", BROKEN_FILES, ids=[b[0] for b in BROKEN_FILES])
def test_read_result_refuses_what_is_no_result_file(tmp_path, name, text, where):
    path = tmp_path / "r.txt"
    path.write_text(text)
    with pytest.raises(ValueError, match=where) as caught:
        qorvex.read_result(path)
    assert str(path) in str(caught.value)


def _fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)


# What is not a regular file is refused before a byte is read: /dev/zero
# never ends, and a pipe without a writer would block.
SPECIAL_FILES = [
    ("endless device", lambda tmp_path: "/dev/zero", "a character device"),
    ("pipe without a writer", _fifo, "a pipe"),
    ("directory", lambda tmp_path: str(tmp_path), "a directory"),
]


@pytest.mark.parametrize("name,make,kind", SPECIAL_FILES, ids=[s[0] for s in SPECIAL_FILES])
def test_read_result_refuses_what_is_not_a_regular_file(tmp_path, name, make, kind):
    path = make(tmp_path)
    with pytest.raises(ValueError, match=kind) as caught:
        qorvex.read_result(path)
    assert str(caught.value).startswith(f"{path}: ")
    assert "not a regular file" in str(caught.value)


def test_read_result_keeps_empty_groups_and_missing_values(tmp_path):
    path = tmp_path / "r.txt"
    path.write_text("3\t2\ngeneID\tannotation\tA\tB\n"
                    "a\tx\t1.000000\t\nNONE\nNONE\nNONE\n"
                    "NONE\nNONE\nNONE\n"
                    "b\ty\t2.000000\t3.000000\nc\tz\t\t4.000000\nNONE\nNONE\nNONE\n")
    r = qorvex.read_result(path)
    assert r.sample_names == ["A", "B"]
    assert r.clusters == [["a"], []]
    assert r.unclustered == ["b", "c"]
    assert list(r.labels) == [1, 0, 0]
    np.testing.assert_array_equal(r.values, [[1.0, np.nan], [2.0, 3.0], [np.nan, 4.0]])


def test_scores_are_the_command_lines(tmp_path):
    text, matrix, ids = random_data(300, 8, 23)
    (tmp_path / "data.txt").write_text(text)
    scores_file = tmp_path / "scores.tsv"
    run_tool(tmp_path, "data.txt", SMALL, options=("--scores", str(scores_file)))
    found = qorvex.tight_clusters(matrix, threads=3, **SMALL)
    written = {}
    for line in scores_file.read_text().splitlines():
        gene, cluster, score = line.split("\t")
        written[gene] = (int(cluster), score)
    clustered = {ids[i] for c in found.clusters for i in c}
    assert set(written) == clustered and clustered
    for row, gene in enumerate(ids):
        if gene in written:
            assert found.labels[row] == written[gene][0]
            assert f"{found.scores[row]:.6f}" == written[gene][1]
        else:
            assert np.isnan(found.scores[row])
    # The estimator gives the same numbers.
    model = qorvex.TightClustering(SMALL["wanted"], SMALL["start_k"], SMALL["max_k"],
                                   **{k: v for k, v in SMALL.items() if k not in ("wanted", "start_k", "max_k")})
    np.testing.assert_array_equal(model.fit(matrix).scores_, found.scores)
