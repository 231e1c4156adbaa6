"""tight_clusters and standardize: the matrix from whatever the caller holds
(an array, a pandas DataFrame, an AnnData), the argument checks, the search
and the warnings about input that is probably not what was meant."""

from __future__ import annotations

import operator
import os
import sys
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from . import _core

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

# A cluster whose mean pairwise correlation is below this groups its genes by
# their level of expression more than by the shape of their profiles: the
# test, and the threshold, of qorvex-report's page.
SHAPE_CORRELATION = 0.2


class QorvexWarning(RuntimeWarning):
    """A warning about input that is probably not what was meant, or a
    search cut short. The engine's own (maxK below startK, k stopped rising
    at the subsample size, no gene left for the remaining clusters) have the
    text the command line shows on standard error after "qorvex: warning: ".
    The package adds its own: a matrix that looks transposed (more columns
    than rows), float32 values (widened to float64), genes that
    ``standardize=True`` leaves out, and clusters grouped by level rather
    than by shape. None of them changes a result. Silence them with
    ``warnings.filterwarnings("ignore", category=qorvex.QorvexWarning)``.
    """


def _warn(text: str) -> None:
    """Issues a QorvexWarning at the first caller outside this package."""
    level = 2
    frame = sys._getframe(1)
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE_DIR:
        frame = frame.f_back
        level += 1
    warnings.warn(text, QorvexWarning, stacklevel=level)


@dataclass
class TightClusters:
    """What ``tight_clusters`` found.

    labels
        One int per gene, in the input's row order (an AnnData's var order):
        0 for a gene in no tight cluster, i + 1 for a gene of
        ``clusters[i]``. A pandas Series indexed by the gene IDs when the
        input was a DataFrame or an AnnData, else a numpy array.
    clusters
        One numpy array per wanted cluster, in the order they were sought:
        the 0-based row positions of its genes, in row order (the order of
        its group in the command line's result file). A cluster that was not
        found is empty.
    unclustered
        Row positions of the genes searched that are in no tight cluster (the
        result file's last group).
    lines
        The progress lines the command line prints after its first line.
    frame
        Given a DataFrame or an AnnData: a DataFrame indexed by the gene IDs
        with one column, "label". Otherwise None.
    dropped
        Row positions of the genes ``standardize=True`` left out of the
        search (no standard deviation: no spread, or fewer than 2 present
        values; the converter drops them too). Their label is 0. Empty
        without ``standardize``.
    scores
        One float per gene, in row order: its membership score, the mean
        share of the subsampling rounds (at the k whose candidate became its
        cluster) in which it shared a k-means cluster with each other member
        of its cluster (1 for a cluster of one gene); at least
        1 - together_slack - 0.0001. NaN for a gene in no tight cluster. The
        command line's ``--scores`` file holds the same numbers.
    """

    labels: Any
    clusters: List[np.ndarray]
    unclustered: np.ndarray
    lines: List[str]
    frame: Any = None
    dropped: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.int64))
    scores: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.float64))


@dataclass
class StandardizedGenes:
    """What ``standardize`` made of a matrix.

    values
        The kept genes' values, one row per kept gene in row order: each
        present value v as (v - mean) / sd over the gene's present values
        (sd the sample standard deviation, n - 1), NaN where a value is
        missing. Bit for bit what ``qorvex-convert --standardize`` writes.
    kept
        The rows of the input kept, ascending.
    without_spread, too_few_values
        The rows dropped, with no standard deviation either way: no spread
        (a variance of 0: every present value equal, or deviations too small
        for their squares to be told from 0), or fewer than 2 present values.
    """

    values: np.ndarray
    kept: np.ndarray
    without_spread: np.ndarray
    too_few_values: np.ndarray


def _integer(name: str, value: Any) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be an integer, not a bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise ValueError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not -(2**63) <= number < 2**63:
        raise ValueError(f"{name} is {number}, outside the 32-bit integer range")
    return number


def _real(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_, str, bytes)):
        raise ValueError(f"{name} must be a number, not {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"{name} must be a number, not {type(value).__name__}") from None


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be True or False, not {type(value).__name__}")
    return bool(value)


def _is_instance_of(values: Any, module: str, name: str) -> bool:
    # Looked up among the modules already imported: a value of the class
    # exists only once its module is, so neither is ever imported here.
    loaded = sys.modules.get(module)
    kind = getattr(loaded, name, None) if loaded is not None else None
    return kind is not None and isinstance(values, kind)


def _narrow_float(dtype: Any) -> bool:
    return dtype is not None and np.dtype(dtype).kind == "f" and np.dtype(dtype).itemsize < 8


@dataclass
class _Input:
    matrix: np.ndarray  # float64, C-contiguous, genes x samples
    index: Any = None  # the gene IDs (a pandas Index) for a DataFrame or an AnnData


def _dense(values: Any) -> Any:
    """A scipy sparse matrix as a dense array; anything else as it is."""
    return values.toarray() if hasattr(values, "toarray") and hasattr(values, "nnz") else values


def expression_matrix(values: Any, layer: Optional[str] = None) -> _Input:
    """The genes x samples float64 matrix of an array, a DataFrame or an
    AnnData (its var as the genes), with the warnings about its shape and
    type."""
    narrow = False
    if _is_instance_of(values, "anndata", "AnnData"):
        if layer is None:
            data = values.X
            where = "the AnnData's X"
        else:
            if not isinstance(layer, str):
                raise ValueError(f"layer must be the name of a layer, not {type(layer).__name__}")
            if layer not in values.layers:
                names = ", ".join(repr(k) for k in values.layers.keys()) or "none"
                raise ValueError(f"layer is {layer!r}, not a layer of the AnnData (its layers: {names})")
            data = values.layers[layer]
            where = f"the AnnData's layer {layer!r}"
        if data is None:
            raise ValueError("values is an AnnData without X; name a layer with layer=")
        data = _dense(data)
        narrow = _narrow_float(getattr(data, "dtype", None))
        try:
            observations = np.asarray(data, dtype=np.float64)
        except (TypeError, ValueError) as error:
            raise ValueError(f"values: {where} must hold floats ({error})") from None
        if observations.ndim != 2:
            raise ValueError(f"values: {where} must be 2-D, not {observations.ndim}-D")
        # The genes are the columns of the observations: read where they lie
        # (the transposed view), with no copy.
        found = _Input(observations.T, values.var_names)
        genes, samples = found.matrix.shape
        if samples > genes:
            _warn(f"the AnnData has {samples} observations and {genes} variables: its variables (var) are "
                  "clustered as the genes and its observations (obs) are the samples, so it looks transposed "
                  "(pass adata.T if the genes are its observations)")
    else:
        if layer is not None:
            raise ValueError("layer is only for an AnnData")
        if _is_instance_of(values, "pandas", "DataFrame"):
            narrow = any(_narrow_float(dtype) for dtype in values.dtypes)
            try:
                matrix = values.to_numpy(dtype=np.float64, na_value=np.nan)
            except (TypeError, ValueError) as error:
                raise ValueError(f"values: every column must be numeric ({error})") from None
            index = values.index
        else:
            narrow = _narrow_float(getattr(values, "dtype", None))
            try:
                matrix = np.asarray(values, dtype=np.float64)
            except (TypeError, ValueError) as error:
                raise ValueError(f"values must be a 2-D array of floats ({error})") from None
            index = None
        if matrix.ndim != 2:
            raise ValueError(f"values must be a 2-D array (genes x samples), not {matrix.ndim}-D")
        found = _Input(matrix, index)
        genes, samples = found.matrix.shape
        if samples > genes:
            _warn(f"values has {genes} rows and {samples} columns: the rows are clustered as the genes and the "
                  "columns are the samples, so it looks transposed (pass values.T if the genes are its columns)")
    if narrow:
        _warn("values are float32: they are widened to float64 and the clusters follow the widened values, "
              "which differ from the decimal numbers a data file holds (0.1 in float32 is 0.100000001...); "
              "pass float64 values for the command line's clusters")
    return found


def standardize(values: Any, *, layer: Optional[str] = None) -> StandardizedGenes:
    """Standardise every gene as ``qorvex-convert --standardize`` does.

    ``values`` is what ``tight_clusters`` takes (an array or DataFrame with
    one row per gene, or an AnnData, whose var are the genes). Each gene's
    present values become (v - mean) / sd, the mean and the sample standard
    deviation (n - 1) taken over its present values in sample order: the
    converter's arithmetic, so the values are bit for bit those of the data
    file it writes. Genes with no standard deviation (every present value
    equal, or fewer than 2 present values) are dropped, as the converter
    drops them. Returns a ``StandardizedGenes``; raises ``ValueError`` for
    values ``tight_clusters`` would refuse.
    """
    return standardize_matrix(expression_matrix(values, layer).matrix)


def _correlations(a: np.ndarray, b: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """The Pearson correlation of every row of `a` with every row of `b`,
    each pair over the samples present in both (NaN marks a missing value),
    and whether it is defined: not with fewer than 2 such samples, nor when
    either gene is flat on them."""
    ma, mb = ~np.isnan(a), ~np.isnan(b)
    xa, xb = np.where(ma, a, 0.0), np.where(mb, b, 0.0)
    fa, fb = ma.astype(np.float64), mb.astype(np.float64)
    n = fa @ fb.T
    sa, sb = xa @ fb.T, fa @ xb.T
    saa, sbb = (xa * xa) @ fb.T, fa @ (xb * xb).T
    sab = xa @ xb.T
    with np.errstate(divide="ignore", invalid="ignore"):
        va = saa - sa * sa / n
        vb = sbb - sb * sb / n
        cov = sab - sa * sb / n
        # Flat on the common samples: what is left of the squares is rounding.
        defined = (n >= 2) & (va > 1e-12 * saa) & (vb > 1e-12 * sbb)
        r = np.clip(cov / np.sqrt(va * vb), -1.0, 1.0)
    return r, defined


def mean_pairwise_correlation(rows: np.ndarray) -> Tuple[float, int]:
    """The mean of the defined pairwise correlations among the rows (genes)
    and how many pairs it is over: the statistic of qorvex-report's page
    (NaN when no pair has one)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a row without values has no mean
        rows = rows - np.nanmean(rows, axis=1, keepdims=True)
    total, used = 0.0, 0
    # Rows at a time against the rest, so that each table stays near 2
    # million cells.
    block = max(16, min(256, 2_000_000 // max(rows.shape[0], 1)))
    for start in range(0, rows.shape[0], block):
        r, defined = _correlations(rows[start:start + block], rows[start:])
        # Each pair once: row start + i with the rows after it.
        defined &= np.triu(np.ones(defined.shape, dtype=bool), k=1)
        total += float(r[defined].sum())
        used += int(defined.sum())
    return (total / used if used else float("nan")), used


def mean_profile_range(rows: np.ndarray) -> float:
    """The mean over the genes with a present value of its largest minus its
    smallest present value."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        spread = np.nanmax(rows, axis=1) - np.nanmin(rows, axis=1)
    spread = spread[~np.isnan(spread)]
    return float(spread.mean()) if spread.size else float("nan")


def warn_if_grouped_by_level(matrix: np.ndarray, clusters: List[np.ndarray], first_label: int,
                             standardize_hint: str) -> None:
    """A QorvexWarning naming the clusters of more than one gene whose mean
    pairwise correlation is below SHAPE_CORRELATION, as the report page marks
    them. `clusters` are rows of `matrix`; `first_label` the label of the
    first cluster at this door."""
    found = []
    for number, members in enumerate(clusters):
        if len(members) < 2:
            continue
        rows = matrix[members]
        r, used = mean_pairwise_correlation(rows)
        if used and r < SHAPE_CORRELATION:
            found.append(f"the cluster labelled {first_label + number} ({len(members)} genes: mean pairwise r "
                         f"{r:.3f}, mean profile range {mean_profile_range(rows):.3f})")
    if not found:
        return
    one = len(found) == 1
    _warn(f"{'; '.join(found)} {'has' if one else 'have'} a mean pairwise correlation below "
          f"{SHAPE_CORRELATION}: {'its' if one else 'their'} genes are grouped by their level of expression "
          "rather than by the shape of their profiles; to group genes by shape, standardise each gene first "
          f"({standardize_hint})")


@dataclass
class _Found:
    labels: np.ndarray  # 0 none, i + 1: clusters[i], one per row of the input
    clusters: List[np.ndarray]  # rows of the input
    unclustered: np.ndarray
    lines: List[str]
    dropped: np.ndarray
    index: Any
    samples: int
    scores: np.ndarray  # one per row of the input, NaN in no tight cluster


def search(values: Any, numbers: Dict[str, Any], *, threads: int, seed: Optional[int], round_streams: bool,
           progress: bool, standardize: bool, layer: Optional[str], names: Dict[str, str], first_label: int,
           standardize_hint: str) -> _Found:
    """The search behind tight_clusters and TightClustering.fit. `numbers`
    holds the ten numbers by their tight_clusters names, already checked for
    type; `names` renames an argument in the engine's refusals (the
    estimator's n_clusters for wanted, ...)."""
    found_input = expression_matrix(values, layer)
    matrix = found_input.matrix
    genes = matrix.shape[0]
    searched = matrix
    kept = None
    dropped = np.zeros(0, dtype=np.int64)
    if standardize:
        standardized = standardize_matrix(matrix)
        searched, kept = standardized.values, standardized.kept
        dropped = np.sort(np.concatenate([standardized.without_spread, standardized.too_few_values]))
        if dropped.size:
            _warn(f"standardize: {dropped.size} of {genes} genes have no standard deviation "
                  f"({standardized.without_spread.size} without spread, "
                  f"{standardized.too_few_values.size} with fewer than 2 present values) and are left out of "
                  "the search, as qorvex-convert --standardize drops them; they are in no tight cluster")

    def show(text: str) -> None:
        sys.stdout.write(text)
        sys.stdout.flush()

    try:
        engine = _core.run(
            searched,
            threads=threads,
            seed=seed,
            round_streams=round_streams,
            reference=False,
            on_line=show if progress else None,
            **numbers,
        )
    except ValueError as error:
        text = str(error)
        first, _, rest = text.partition(" ")
        if first in names:
            raise ValueError(f"{names[first]} {rest}") from None
        raise
    for text in engine.warnings:
        _warn(text)

    clusters = [np.asarray(c, dtype=np.int64) for c in engine.clusters]
    unclustered = np.asarray(engine.unclustered, dtype=np.int64)
    labels = np.asarray(engine.labels, dtype=np.int64)
    scores = np.asarray(engine.scores, dtype=np.float64)
    if kept is not None:
        warn_if_grouped_by_level(searched, clusters, first_label, standardize_hint)
        clusters = [kept[c] for c in clusters]
        unclustered = kept[unclustered]
        full = np.zeros(genes, dtype=np.int64)
        full[kept] = labels
        labels = full
        every = np.full(genes, np.nan)
        every[kept] = scores
        scores = every
    else:
        warn_if_grouped_by_level(matrix, clusters, first_label, standardize_hint)
    return _Found(labels, clusters, unclustered, list(engine.lines), dropped, found_input.index, matrix.shape[1],
                  scores)


def standardize_matrix(matrix: np.ndarray) -> StandardizedGenes:
    standardized, kept, without_spread, too_few = _core.standardize(matrix)
    as_rows = lambda rows: np.asarray(rows, dtype=np.int64)  # noqa: E731
    return StandardizedGenes(standardized, as_rows(kept), as_rows(without_spread), as_rows(too_few))


def thread_count(name: str, value: Any) -> int:
    if value is None:
        return 0
    count = _integer(name, value)
    if not 1 <= count <= 2**31 - 1:
        raise ValueError(f"{name} is {count}; give None (every core) or a whole number of at least 1")
    return count


def tight_clusters(
    values: Any,
    wanted: int,
    start_k: int,
    max_k: int,
    together_slack: float = 0.1,
    match_threshold: float = 0.7,
    candidate_limit: int = 5,
    stable_run_needed: int = 3,
    resample_rounds: int = 100,
    sub_samp_fraction: float = 0.7,
    kmeans_passes: int = 1,
    threads: Optional[int] = None,
    seed: Optional[int] = None,
    round_streams: bool = False,
    progress: bool = False,
    standardize: bool = False,
    layer: Optional[str] = None,
) -> TightClusters:
    """Find ``wanted`` tight clusters, one after another, in ``values``.

    ``values`` is a 2-D array of floats with one row per gene and one column
    per sample, NaN marking a missing value; or a pandas DataFrame of that
    shape whose index holds the gene IDs; or an AnnData (observations x
    variables, as scanpy keeps them), whose variables (var) are clustered as
    the genes, from its X or from the layer named by ``layer``. The ten
    numbers are those of the command line (``wanted`` is its wantedClusters,
    ``start_k`` its startK and so on) and are checked the same way: integers
    within the 32-bit range, finite reals, ``sub_samp_fraction`` at most 1.
    ``threads`` is the number of threads (None: every core the process may
    use; the clusters do not depend on it). ``seed`` (0 to 2**31 - 1) is the
    command line's ``--seed``: the random stream starts from the seeds
    derived from it instead of the fixed ones, so comparing seeds shows how
    stable the clusters are. ``round_streams`` is its ``--round-streams``:
    every subsampling round draws from its own segment of the generator and
    the rounds run side by side over the threads (other clusters than the
    one stream, equally reproducible; with it Ctrl-C is seen once per k).
    ``progress`` prints the progress lines to standard output as they come.

    ``standardize=True`` first standardises every gene as
    ``qorvex-convert --standardize`` does (see ``standardize``), so that the
    clusters group genes by the shape of their profiles rather than by their
    level, and are those of the command line run on the converter's file.
    Genes without a standard deviation are left out of the search (the
    converter drops them) with a ``QorvexWarning``; their label is 0 and
    ``dropped`` lists them.

    Returns a ``TightClusters`` (labels 0 for no tight cluster, i + 1 for
    ``clusters[i]``; ``TightClustering`` gives -1 and 0 ... n - 1 instead).
    The GIL is released while the engine runs; Ctrl-C stops it with
    ``KeyboardInterrupt``. A bad argument raises ``ValueError`` naming it.
    Each warning of the engine (the command line's "qorvex: warning: ..."
    lines) is issued once the search is over, as a ``QorvexWarning`` with
    the command line's text, each text once; so are the package's own: a
    matrix with more columns than rows (it looks transposed), float32
    values, and clusters whose mean pairwise correlation is below 0.2
    (grouped by level rather than shape, the test of qorvex-report's page).
    """
    numbers = dict(
        wanted=_integer("wanted", wanted),
        start_k=_integer("start_k", start_k),
        max_k=_integer("max_k", max_k),
        together_slack=_real("together_slack", together_slack),
        match_threshold=_real("match_threshold", match_threshold),
        candidate_limit=_integer("candidate_limit", candidate_limit),
        stable_run_needed=_integer("stable_run_needed", stable_run_needed),
        resample_rounds=_integer("resample_rounds", resample_rounds),
        sub_samp_fraction=_real("sub_samp_fraction", sub_samp_fraction),
        kmeans_passes=_integer("kmeans_passes", kmeans_passes),
    )
    threads_used = thread_count("threads", threads)
    if seed is not None:
        seed = _integer("seed", seed)
    found = search(values, numbers, threads=threads_used, seed=seed,
                   round_streams=_flag("round_streams", round_streams), progress=bool(progress),
                   standardize=_flag("standardize", standardize), layer=layer, names={}, first_label=1,
                   standardize_hint="standardize=True")
    result = TightClusters(labels=found.labels, clusters=found.clusters, unclustered=found.unclustered,
                           lines=found.lines, dropped=found.dropped, scores=found.scores)
    if found.index is not None:
        import pandas

        result.labels = pandas.Series(found.labels, index=found.index, name="label")
        result.frame = pandas.DataFrame({"label": found.labels}, index=found.index)
    return result
