"""The package's conventional doors against the command line: the worked
example on golub (qorvex-convert --standardize, then qorvex) by
TightClustering, tight_clusters and an AnnData; standardize against the
converter bit for bit; the estimator contract; AnnData input; the package's
own warnings; the level statistic against the report page; the stub against
the code."""

import ast
import inspect
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import qorvex
from qorvex import _search
from test_qorvex import SMALL, random_data, read_data_file

SOURCE = os.environ["QORVEX_SOURCE_DIR"]
BINARY = os.environ["QORVEX_BINARY"]
CONVERT = os.environ.get("QORVEX_CONVERT_BINARY", "")
GOLUB = os.path.join(SOURCE, "examples", "golub.txt")
# The worked example: qorvex-convert --standardize, then these ten numbers.
WORKED = ["3", "8", "12", "0.1", "0.7", "5", "2", "40", "0.7", "1"]
WORKED_PARAMETERS = dict(stable_run_needed=2, resample_rounds=40)  # the others are the defaults


def needs_converter():
    if not CONVERT or not os.path.exists(CONVERT):
        pytest.skip("QORVEX_CONVERT_BINARY does not name the built qorvex-convert")


def convert_standardize(source, folder):
    """The converter's --standardize file of `source` (its matrix and gene IDs)
    and the counts of its report line."""
    out = os.path.join(folder, "standardized.txt")
    run = subprocess.run([CONVERT, str(source), "-o", out, "--standardize"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return run, out


@pytest.fixture(scope="module")
def worked_example(tmp_path_factory):
    """The command line's clusters of the worked example, as gene IDs."""
    needs_converter()
    folder = tmp_path_factory.mktemp("worked")
    run, data = convert_standardize(GOLUB, folder)
    assert run.returncode == 0, run.stderr
    subprocess.run([BINARY, "--no-progress", str(folder) + "/", os.path.basename(data), *WORKED], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    result = qorvex.read_result(folder / ("qorvex_" + "_".join(WORKED) + ".txt"))
    assert [len(c) for c in result.clusters] == [72, 79, 326]
    return result


def quick_start_snippet():
    """The README's Python quick start, as written there (from the top
    folder of the checkout)."""
    import pandas as pd
    import qorvex

    golub = pd.read_csv("examples/golub.txt", sep="\t", skiprows=1, index_col=0).drop(columns="annotation")
    model = qorvex.TightClustering(3, 8, 12, stable_run_needed=2, resample_rounds=40, standardize=True)
    labels = pd.Series(model.fit_predict(golub), index=golub.index)  # -1: in no tight cluster
    print(labels.value_counts().sort_index())
    return labels


def by_estimator_on_a_data_frame(matrix, ids):
    saved = os.getcwd()
    os.chdir(SOURCE)
    try:
        labels = quick_start_snippet()
    finally:
        os.chdir(saved)
    assert list(labels.index) == ids
    return labels.to_numpy()


def by_function_on_an_array(matrix, ids):
    found = qorvex.tight_clusters(matrix, 3, 8, 12, standardize=True, **WORKED_PARAMETERS)
    return found.labels - 1


def make_anndata(X, **parts):
    """An AnnData holding X as given (anndata 0.8 makes X float32 unless told)."""
    anndata = pytest.importorskip("anndata")
    if "dtype" in inspect.signature(anndata.AnnData).parameters:
        parts["dtype"] = X.dtype
    return anndata.AnnData(X=X, **parts)


def by_annotate_on_an_anndata(matrix, ids):
    import pandas

    # Samples as observations, genes as variables, as scanpy keeps them.
    adata = make_anndata(matrix.T.copy(), var=pandas.DataFrame(index=ids))
    qorvex.annotate(adata, 3, 8, 12, standardize=True, **WORKED_PARAMETERS)
    assert list(adata.var_names) == ids
    return adata.var["qorvex"].to_numpy()


DOORS = [by_estimator_on_a_data_frame, by_function_on_an_array, by_annotate_on_an_anndata]


@pytest.mark.parametrize("door", DOORS, ids=[d.__name__ for d in DOORS])
def test_worked_example_gives_the_command_lines_clusters(worked_example, door):
    matrix, ids = read_data_file(GOLUB)
    labels = door(matrix, ids)
    assert labels.dtype == np.int64
    clusters = [[ids[i] for i in np.flatnonzero(labels == c)] for c in range(3)]
    # The command line lists a cluster's genes in data-file order, as the labels do.
    assert clusters == worked_example.clusters
    assert [ids[i] for i in np.flatnonzero(labels == -1)] == worked_example.unclustered


def test_golub_as_pandas_reads_it_is_the_data_file():
    pandas = pytest.importorskip("pandas")
    frame = pandas.read_csv(GOLUB, sep="\t", skiprows=1, index_col=0).drop(columns="annotation")
    matrix, ids = read_data_file(GOLUB)
    assert list(frame.index) == ids
    np.testing.assert_array_equal(frame.to_numpy(), matrix)


def write_data_file(path, rows):
    """A data file of the given rows (lists of floats, NaN for missing),
    every value written so that it reads back as the same double."""
    samples = len(rows[0])
    lines = [f"{len(rows)}\t{samples}", "\t".join(["geneID", "annotation"] + [f"S{s}" for s in range(samples)])]
    for g, row in enumerate(rows):
        lines.append("\t".join([f"g{g}", f"gene {g}"] + ["" if np.isnan(v) else repr(float(v)) for v in row]))
    path.write_text("\n".join(lines) + "\n")


def awkward_rows():
    rng = np.random.default_rng(3)
    rows = list(rng.normal(5.0, 3.0, (12, 9)) * 10.0 ** rng.integers(-8, 9, (12, 1)))
    nan = np.nan
    rows += [
        [2.5] * 9,  # no spread
        [nan] * 8 + [4.0],  # one value
        [nan] * 9,  # none
        [1e-300, 3e-300, nan, 2e-300, 5e-300, nan, 1e-300, 1e-300, 0.0],  # tiny, missing values
        [7.0, 7.0, 7.0, nan, 7.0, 7.0, 7.0, 7.0, 7.0 + 2**-50],  # almost flat
        [0.1, 0.2, 0.3, 0.1, 0.2, 0.3, 0.1, 0.2, 0.30000000000000004],
    ]
    return np.array(rows, dtype=np.float64)


STANDARDIZE_CASES = [
    ("golub", None),
    ("awkward genes, missing values, dropped genes", awkward_rows),
]


@pytest.mark.parametrize("name,make", STANDARDIZE_CASES, ids=[c[0] for c in STANDARDIZE_CASES])
def test_standardize_is_the_converters_bit_for_bit(tmp_path, name, make):
    needs_converter()
    if make is None:
        matrix, ids = read_data_file(GOLUB)
        source = GOLUB
    else:
        matrix = make()
        source = tmp_path / "data.txt"
        write_data_file(source, list(matrix))
        ids = [f"g{g}" for g in range(len(matrix))]
    run, out = convert_standardize(source, tmp_path)
    assert run.returncode == 0, run.stderr
    expected, kept_ids = read_data_file(out)
    counts = re.search(r"--standardize: (\d+) genes dropped \((\d+) without spread, (\d+) with fewer than 2 values\)",
                       run.stderr)
    got = qorvex.standardize(matrix)
    assert [ids[i] for i in got.kept] == kept_ids
    assert got.values.tobytes() == np.where(np.isnan(expected), np.nan, expected).tobytes()
    dropped, without_spread, too_few = (int(c) for c in counts.groups())
    assert (len(got.without_spread), len(got.too_few_values)) == (without_spread, too_few)
    assert len(got.kept) + dropped == len(ids)


def test_standardize_leaves_out_genes_without_a_standard_deviation(tmp_path):
    matrix = awkward_rows()
    # The tiny gene's deviations square to 0: no spread, for the converter too.
    with pytest.warns(qorvex.QorvexWarning, match=r"^standardize: 4 of 18 genes have no standard deviation "
                                                  r"\(2 without spread, 2 with fewer than 2 present values\)"):
        model = qorvex.TightClustering(2, 2, 4, stable_run_needed=2, resample_rounds=10,
                                       standardize=True).fit(matrix)
    np.testing.assert_array_equal(model.dropped_, [12, 13, 14, 15])
    assert list(model.labels_[12:16]) == [-1] * 4
    # The search ran on the kept genes alone, as on the converter's file.
    kept = qorvex.standardize(matrix)
    alone = qorvex.TightClustering(2, 2, 4, stable_run_needed=2, resample_rounds=10).fit(kept.values)
    np.testing.assert_array_equal(model.labels_[kept.kept], alone.labels_)
    for mine, theirs in zip(model.clusters_, alone.clusters_):
        np.testing.assert_array_equal(mine, kept.kept[theirs])


def test_standardize_refuses_a_gene_it_cannot_standardise():
    values = np.array([[1.0, 2.0, 3.0], [1e308, -1e308, 1e308], [3.0, 1.0, 2.0]])
    with pytest.raises(ValueError, match=r"^values cannot be standardised at gene 1 "):
        qorvex.standardize(values)
    with pytest.raises(ValueError, match=r"^values holds a value that is not finite at gene 1, sample 0"):
        qorvex.standardize([[1.0, 2.0], [-np.inf, 1.0], [3.0, 4.0]])


# ---- The estimator ---------------------------------------------------------

def test_estimator_stores_its_arguments_as_given_and_round_trips_them():
    seed = np.int64(7)
    model = qorvex.TightClustering(np.int64(3), 3, 7, resample_rounds=20, random_state=seed, n_jobs=2)
    assert model.random_state is seed
    params = model.get_params()
    assert list(params) == ["n_clusters", "start_k", "max_k", "together_slack", "match_threshold",
                            "candidate_limit", "stable_run_needed", "resample_rounds", "sub_samp_fraction",
                            "kmeans_passes", "standardize", "round_streams", "random_state", "n_jobs", "verbose"]
    # What clone does, without scikit-learn.
    copy = type(model)(**model.get_params(deep=False))
    assert all(copy.get_params()[k] is v for k, v in params.items())
    assert model.set_params(max_k=9, standardize=True) is model
    assert (model.max_k, model.standardize) == (9, True)
    with pytest.raises(ValueError, match="Invalid parameter 'wanted'"):
        model.set_params(wanted=3)
    assert repr(model) == ("TightClustering(n_clusters=3, start_k=3, max_k=9, resample_rounds=20, standardize=True, "
                           "random_state=7, n_jobs=2)")


def test_sklearn_clone_gives_an_unfitted_copy_with_the_same_parameters():
    base = pytest.importorskip("sklearn.base")
    _, matrix, _ = random_data(80, 5, 2)
    model = qorvex.TightClustering(2, 3, 6, stable_run_needed=2, resample_rounds=10, random_state=5).fit(matrix)
    copy = base.clone(model)
    assert copy.get_params() == model.get_params()
    assert not hasattr(copy, "labels_")
    np.testing.assert_array_equal(copy.fit_predict(matrix), model.labels_)
    assert base.is_classifier(copy) is False and getattr(copy, "_estimator_type") == "clusterer"


def test_fit_is_tight_clusters_with_minus_one_for_none():
    _, matrix, _ = random_data(200, 8, 1)
    function = qorvex.tight_clusters(matrix, seed=11, threads=2, **SMALL)
    parameters = {k: v for k, v in SMALL.items() if k != "wanted"}
    model = qorvex.TightClustering(SMALL["wanted"], random_state=11, n_jobs=2, **parameters)
    assert model.fit(matrix) is model
    np.testing.assert_array_equal(model.labels_, function.labels - 1)
    assert model.labels_.min() == -1 and model.labels_.max() == SMALL["wanted"] - 1
    for mine, theirs in zip(model.clusters_, function.clusters):
        np.testing.assert_array_equal(mine, theirs)
    assert model.lines_ == function.lines and model.n_features_in_ == 8
    np.testing.assert_array_equal(model.fit_predict(matrix), model.labels_)
    # None and -1 are every core; the labels do not depend on the count.
    for jobs in (None, -1, 1):
        np.testing.assert_array_equal(model.set_params(n_jobs=jobs).fit_predict(matrix), model.labels_)
    # random_state=None is the fixed seeds: the command line without --seed.
    np.testing.assert_array_equal(model.set_params(random_state=None).fit_predict(matrix),
                                  qorvex.tight_clusters(matrix, **SMALL).labels - 1)


ESTIMATOR_REFUSALS = [
    ("n_clusters", dict(n_clusters=2**31), "outside the 32-bit integer range"),
    ("n_clusters", dict(n_clusters="3"), "must be an integer"),
    ("start_k", dict(start_k=2.5), "must be an integer"),
    ("sub_samp_fraction", dict(sub_samp_fraction=1.5), "above 1"),
    ("random_state", dict(random_state=np.random.default_rng(0)), "a numpy Generator"),
    ("random_state", dict(random_state=np.random.RandomState(0)), "a numpy RandomState"),
    ("random_state", dict(random_state=-1), "a seed is a whole number from 0 to 2147483647"),
    ("random_state", dict(random_state=True), "not a bool"),
    ("random_state", dict(random_state=1.0), "not float"),
    ("n_jobs", dict(n_jobs=0), "None or -1"),
    ("n_jobs", dict(n_jobs=-2), "None or -1"),
    ("standardize", dict(standardize="yes"), "True or False"),
    ("round_streams", dict(round_streams=1), "True or False"),
]


@pytest.mark.parametrize("argument,change,reason", ESTIMATOR_REFUSALS,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(ESTIMATOR_REFUSALS)])
def test_fit_refuses_a_bad_parameter_by_its_name(argument, change, reason):
    arguments = dict(n_clusters=2, start_k=3, max_k=5, resample_rounds=5)
    arguments.update(change)
    model = qorvex.TightClustering(**arguments)  # stored, not checked
    with pytest.raises(ValueError) as caught:
        model.fit(np.zeros((6, 3)))
    message = str(caught.value)
    assert message.startswith(argument + " "), message
    assert reason in message, message


# ---- AnnData ---------------------------------------------------------------

def test_importing_the_package_imports_neither_anndata_nor_pandas():
    code = "import sys, qorvex; print(sorted(m for m in ('anndata', 'pandas', 'sklearn') if m in sys.modules))"
    shown = subprocess.run([sys.executable, "-c", code], check=True, stdout=subprocess.PIPE, text=True).stdout
    assert shown.strip() == "[]"


def test_an_anndata_is_clustered_by_its_genes_from_x_or_a_layer(tmp_path):
    pytest.importorskip("anndata")
    import pandas

    _, matrix, ids = random_data(150, 6, 4)
    expected = qorvex.tight_clusters(matrix, **SMALL)
    adata = make_anndata(np.zeros((6, 150)), var=pandas.DataFrame(index=ids), layers={"logcounts": matrix.T.copy()})
    adata.obs_names = [f"S{s}" for s in range(6)]
    found = qorvex.tight_clusters(adata, layer="logcounts", **SMALL)
    assert isinstance(found.labels, pandas.Series) and list(found.labels.index) == ids
    np.testing.assert_array_equal(found.labels.to_numpy(), expected.labels)
    assert list(found.frame["label"]) == list(expected.labels)
    for mine, theirs in zip(found.clusters, expected.clusters):
        np.testing.assert_array_equal(mine, theirs)
    with pytest.raises(ValueError, match=r"^layer is 'counts', not a layer of the AnnData \(its layers: 'logcounts'\)"):
        qorvex.tight_clusters(adata, layer="counts", **SMALL)
    with pytest.raises(ValueError, match="^layer is only for an AnnData"):
        qorvex.tight_clusters(matrix, layer="logcounts", **SMALL)

    # annotate: the estimator's labels in var, the parameters in uns, and a
    # file that can be written.
    parameters = {k: v for k, v in SMALL.items() if k != "wanted"}
    model = qorvex.annotate(adata, SMALL["wanted"], layer="logcounts", key_added="tight", **parameters)
    assert adata.var["tight"].dtype == np.int64
    np.testing.assert_array_equal(adata.var["tight"].to_numpy(), expected.labels - 1)
    np.testing.assert_array_equal(model.labels_, expected.labels - 1)
    assert adata.uns["tight"]["params"]["layer"] == "logcounts"
    assert adata.uns["tight"]["params"]["n_clusters"] == SMALL["wanted"]
    adata.write_h5ad(tmp_path / "annotated.h5ad")
    with pytest.raises(ValueError, match="^adata must be an AnnData"):
        qorvex.annotate(matrix, 2, 3, 5)


def test_a_sparse_anndata_is_taken_as_its_dense_values():
    pytest.importorskip("anndata")
    sparse = pytest.importorskip("scipy.sparse")
    _, matrix, _ = random_data(100, 6, 9)
    matrix = np.nan_to_num(matrix)  # a sparse matrix has no missing values: zeros are zeros
    adata = make_anndata(sparse.csr_matrix(matrix.T))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qorvex.QorvexWarning)  # its flat genes group by level
        model = qorvex.TightClustering(2, 3, 6, stable_run_needed=2, resample_rounds=10).fit(adata)
        dense = qorvex.tight_clusters(matrix, 2, 3, 6, stable_run_needed=2, resample_rounds=10)
    np.testing.assert_array_equal(model.labels_, dense.labels - 1)


# ---- The package's warnings ------------------------------------------------

def level_grouped(genes=240, samples=8, seed=5):
    """Three groups of genes with opposite profiles, each gene at a level of
    its own far larger than its profile: the raw values group by level,
    standardised ones by shape."""
    rng = np.random.default_rng(seed)
    shapes = np.array([[1, -1] * (samples // 2), [-1, 1] * (samples // 2), [1, 1, -1, -1] * (samples // 4)])
    group = np.arange(genes) % 3
    levels = rng.choice([0.0, 40.0, 80.0, 120.0], genes)
    return levels[:, None] + shapes[group] + rng.normal(0, 0.3, (genes, samples))


def caught_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    assert all(w.category is qorvex.QorvexWarning for w in caught), [str(w.message) for w in caught]
    assert all(w.filename == __file__ for w in caught), [w.filename for w in caught]
    return result, [str(w.message) for w in caught]


_, RANDOM, _ = random_data(160, 7, 5)
LEVEL = level_grouped()
LEVEL_PARAMETERS = dict(wanted=2, start_k=4, max_k=7, stable_run_needed=2, resample_rounds=15)
WARNING_CASES = [
    # (name, values, extra arguments, the start of each warning expected)
    ("more columns than rows", RANDOM[:6].copy(), dict(SMALL, wanted=1, start_k=2, max_k=3),
     ["values has 6 rows and 7 columns: the rows are clustered as the genes"]),
    ("float32", RANDOM.astype(np.float32), SMALL, ["values are float32: they are widened to float64"]),
    ("float32 columns of a DataFrame", "frame32", SMALL, ["values are float32"]),
    ("grouped by level", LEVEL, LEVEL_PARAMETERS,
     [r"the cluster labelled 1 \(\d+ genes: mean pairwise r -?0\.\d{3}, mean profile range \d+\.\d{3}\)(; the "
      r"cluster labelled 2 .*)? ha(s|ve) a mean pairwise correlation below 0.2: (its|their) genes are grouped by "
      r"their level of expression rather than by the shape of their profiles; to group genes by shape, "
      r"standardise each gene first \(standardize=True\)$"]),
    ("by shape once standardised", LEVEL, dict(LEVEL_PARAMETERS, standardize=True), []),
    ("a clean run", RANDOM, SMALL, []),
]


@pytest.mark.parametrize("name,values,arguments,expected", WARNING_CASES, ids=[c[0] for c in WARNING_CASES])
def test_the_packages_warnings_change_no_cluster(name, values, arguments, expected):
    if isinstance(values, str):
        pandas = pytest.importorskip("pandas")
        values = pandas.DataFrame(RANDOM.astype(np.float32))
    found, messages = caught_warnings(lambda: qorvex.tight_clusters(values, threads=2, **arguments))
    assert len(messages) == len(expected), messages
    for message, pattern in zip(messages, expected):
        assert re.match(pattern, message), message
    # Without the warnings, the same clusters: those of the float64 values the
    # engine saw.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qorvex.QorvexWarning)
        widened = np.asarray(values, dtype=np.float64)
        again = qorvex.tight_clusters(widened, threads=2, **arguments)
    np.testing.assert_array_equal(np.asarray(found.labels), again.labels)


def test_float32_clusters_follow_the_widened_values_not_the_decimals():
    # 0.1 as float32 is 0.100000001490116...: a matrix of such values is not
    # the matrix of the decimals a data file holds.
    narrow = np.float32(0.1)
    assert float(narrow) != 0.1
    found, messages = caught_warnings(lambda: qorvex.TightClustering(
        *(2, 3, 6), stable_run_needed=2, resample_rounds=10).fit(RANDOM.astype(np.float32)))
    assert len(messages) == 1 and "float32" in messages[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qorvex.QorvexWarning)
        widened = qorvex.TightClustering(2, 3, 6, stable_run_needed=2, resample_rounds=10).fit(
            RANDOM.astype(np.float32).astype(np.float64))
    np.testing.assert_array_equal(found.labels_, widened.labels_)


def test_an_anndata_with_more_observations_than_genes_looks_transposed():
    pytest.importorskip("anndata")
    adata = make_anndata(np.ascontiguousarray(RANDOM[:, :6]))  # 160 observations, 6 variables
    _, messages = caught_warnings(lambda: qorvex.tight_clusters(adata, 1, 2, 3, stable_run_needed=2,
                                                                resample_rounds=5))
    assert messages == ["the AnnData has 160 observations and 6 variables: its variables (var) are clustered as "
                        "the genes and its observations (obs) are the samples, so it looks transposed (pass "
                        "adata.T if the genes are its observations)"]


def test_the_level_statistic_is_the_report_pages(tmp_path):
    report = os.path.join(os.path.dirname(BINARY), "..", "report", "qorvex-report")
    if not os.path.exists(report):
        pytest.skip("no qorvex-report beside the qorvex program")
    # Missing values: pairs are taken over the samples both genes have.
    text, matrix, ids = random_data(200, 8, 1)
    (tmp_path / "data.txt").write_text(text)
    arguments = ["3", "3", "7", "0.1", "0.7", "5", "2", "20", "0.7", "2"]
    subprocess.run([BINARY, "--no-progress", str(tmp_path) + "/", "data.txt", *arguments], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    result_path = tmp_path / ("qorvex_" + "_".join(arguments) + ".txt")
    subprocess.run([report, str(result_path), "-o", str(tmp_path / "page.html")], check=True)
    page = (tmp_path / "page.html").read_text()
    shown = re.findall(r"Mean pairwise r (-?\d\.\d{3}), mean profile range (\d+\.\d{3})", page)
    result = qorvex.read_result(result_path)
    position = {gene: row for row, gene in enumerate(ids)}
    assert len(shown) == len(result.clusters) == 3
    for (r, spread), members in zip(shown, result.clusters):
        rows = matrix[[position[g] for g in members]]
        mean, used = _search.mean_pairwise_correlation(rows)
        assert used > 0
        assert f"{mean:.3f}" == r
        assert f"{_search.mean_profile_range(rows):.3f}" == spread


# ---- The stub --------------------------------------------------------------

def stub_tree():
    path = os.path.join(os.path.dirname(qorvex.__file__), "__init__.pyi")
    with open(path) as file:
        return ast.parse(file.read())


def stub_parameters(function):
    """(name, kind, default as source text or None) of a stub's function."""
    a = function.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + [ast.unparse(d) for d in a.defaults]
    out += [(p.arg, "positional", d) for p, d in zip(positional, defaults)]
    if a.vararg:
        out.append((a.vararg.arg, "varargs", None))
    out += [(p.arg, "keyword", None if d is None else ast.unparse(d)) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg.arg, "varkw", None))
    return [p for p in out if p[0] != "self"]


def code_parameters(function):
    kinds = {inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional", inspect.Parameter.POSITIONAL_ONLY: "positional",
             inspect.Parameter.KEYWORD_ONLY: "keyword", inspect.Parameter.VAR_POSITIONAL: "varargs",
             inspect.Parameter.VAR_KEYWORD: "varkw"}
    return [(p.name, kinds[p.kind], None if p.default is inspect.Parameter.empty else repr(p.default))
            for p in inspect.signature(function).parameters.values() if p.name != "self"]


def test_the_stub_declares_what_the_package_offers():
    tree = stub_tree()
    declared = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            declared[node.name] = node
        elif isinstance(node, ast.ClassDef):
            declared[node.name] = node
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    declared[f"{node.name}.{item.name}"] = item
        elif isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            assert ast.literal_eval(node.value) == qorvex.__all__
    for name in qorvex.__all__:
        assert name in declared or name == "__version__", name
        thing = getattr(qorvex, name)
        if inspect.isfunction(thing):
            assert stub_parameters(declared[name]) == code_parameters(thing), name
            assert thing.__doc__, name
        elif inspect.isclass(thing) and hasattr(thing, "__dataclass_fields__"):
            fields = [s.target.id for s in declared[name].body if isinstance(s, ast.AnnAssign)]
            assert fields == list(thing.__dataclass_fields__), name
    for method in ("__init__", "get_params", "set_params", "fit", "fit_predict"):
        assert stub_parameters(declared[f"TightClustering.{method}"]) == code_parameters(
            getattr(qorvex.TightClustering, method)), method
