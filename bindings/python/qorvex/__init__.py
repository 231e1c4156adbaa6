"""Tight clusters of genes in an expression matrix.

``tight_clusters`` runs the same search as the ``qorvex`` command line on a
matrix in memory (a 2-D float array, NaN for missing values, or a pandas
DataFrame with the gene IDs as its index) and returns the same clusters, gene
for gene. ``read_result`` reads a result file the command line wrote.

What the command line shows on standard error as "qorvex: warning: ..."
about probably wrong input or a search cut short comes as a
``QorvexWarning`` with the same text, each text once per call.

The random generator of the engine is shared by the whole process: calls made
from several threads at once run one after another (each waits for the one
before it, with the GIL released), and every call gives the clusters it would
give alone.
"""

from __future__ import annotations

import math
import operator
import os
import sys
import warnings
from dataclasses import dataclass, field
from typing import Any, List, Optional

import numpy as np

try:
    from . import _core
except ImportError as error:  # the package's Python files without its compiled engine
    raise ImportError(
        "qorvex: the compiled engine (qorvex._core) is not beside " + os.path.dirname(__file__) +
        "; build it with 'cmake --preset release && cmake --build --preset release' (it needs pybind11 and "
        "Python's headers) or install the package with pip") from error

__all__ = ["QorvexWarning", "TightClusters", "ResultFile", "tight_clusters", "read_result"]


class QorvexWarning(RuntimeWarning):
    """A warning of ``tight_clusters`` about input that is probably not what
    was meant, or a search cut short: maxK below startK, k stopped rising at
    the subsample size, no gene left for the remaining clusters. Its text is
    what the command line shows on standard error after "qorvex: warning: ".
    The result is the same as without it. Silence it with
    ``warnings.filterwarnings("ignore", category=qorvex.QorvexWarning)``.
    """


@dataclass
class TightClusters:
    """What ``tight_clusters`` found.

    labels
        One int per gene, in the input's row order: 0 for a gene in no tight
        cluster, i + 1 for a gene of ``clusters[i]``. A pandas Series indexed
        by the gene IDs when the input was a DataFrame, else a numpy array.
    clusters
        One numpy array per wanted cluster, in the order they were sought:
        the 0-based row positions of its genes, in row order (the order of
        its group in the command line's result file). A cluster that was not
        found is empty.
    unclustered
        Row positions of the genes in no tight cluster (the result file's
        last group).
    lines
        The progress lines the command line prints after its first line.
    frame
        Given a DataFrame: a DataFrame indexed like it with one column,
        "label". Otherwise None.
    """

    labels: Any
    clusters: List[np.ndarray]
    unclustered: np.ndarray
    lines: List[str]
    frame: Any = None


def _integer(name: str, value: Any) -> int:
    if isinstance(value, bool):
        raise ValueError(f"{name} must be an integer, not a bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise ValueError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not -(2**63) <= number < 2**63:
        raise ValueError(f"{name} is {number}, outside the 32-bit integer range")
    return number


def _real(name: str, value: Any) -> float:
    if isinstance(value, (bool, str, bytes)):
        raise ValueError(f"{name} must be a number, not {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"{name} must be a number, not {type(value).__name__}") from None


def _is_data_frame(values: Any) -> bool:
    pandas = sys.modules.get("pandas")
    return pandas is not None and isinstance(values, pandas.DataFrame)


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
) -> TightClusters:
    """Find ``wanted`` tight clusters, one after another, in ``values``.

    ``values`` is a 2-D array of floats with one row per gene and one column
    per sample, NaN marking a missing value, or a pandas DataFrame of that
    shape whose index holds the gene IDs. The ten numbers are those of the
    command line (``wanted`` is its wantedClusters, ``start_k`` its startK
    and so on) and are checked the same way: integers within the 32-bit
    range, finite reals, ``sub_samp_fraction`` at most 1. ``threads`` is the
    number of threads (None: every core; the clusters do not depend on it).
    ``seed`` (0 to 2**31 - 1) is the command line's ``--seed``: the random
    stream starts from the seeds derived from it instead of the fixed ones,
    so comparing seeds shows how stable the clusters are. ``round_streams``
    is its ``--round-streams``: every subsampling round draws from its own
    segment of the generator and the rounds run side by side over the
    threads (other clusters than the one stream, equally reproducible; with
    it Ctrl-C is seen once per k). ``progress`` prints the progress lines to
    standard output as they come.

    Returns a ``TightClusters``. The GIL is released while the engine runs;
    Ctrl-C stops it with ``KeyboardInterrupt``. A bad argument raises
    ``ValueError`` naming it. Each warning of the engine (the command line's
    "qorvex: warning: ..." lines) is issued once the search is over, as a
    ``QorvexWarning`` with the command line's text, each text once.
    """
    frame = values if _is_data_frame(values) else None
    if frame is not None:
        try:
            matrix = frame.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError) as error:
            raise ValueError(f"values: every column must be numeric ({error})") from None
    else:
        try:
            matrix = np.asarray(values, dtype=np.float64)
        except (TypeError, ValueError) as error:
            raise ValueError(f"values must be a 2-D array of floats ({error})") from None
    if matrix.ndim != 2:
        raise ValueError(f"values must be a 2-D array (genes x samples), not {matrix.ndim}-D")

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
    if threads is None:
        thread_count = 0
    else:
        thread_count = _integer("threads", threads)
        if not 1 <= thread_count <= 2**31 - 1:
            raise ValueError(f"threads is {thread_count}; give None (every core) or a whole number of at least 1")
    if seed is not None:
        seed = _integer("seed", seed)
    if not isinstance(round_streams, (bool, np.bool_)):
        raise ValueError(f"round_streams must be True or False, not {type(round_streams).__name__}")

    def show(text: str) -> None:
        sys.stdout.write(text)
        sys.stdout.flush()

    found = _core.run(
        np.ascontiguousarray(matrix),
        threads=thread_count,
        seed=seed,
        round_streams=bool(round_streams),
        reference=False,
        on_line=show if progress else None,
        **numbers,
    )
    for text in found.warnings:
        warnings.warn(text, QorvexWarning, stacklevel=2)
    labels = np.asarray(found.labels, dtype=np.int64)
    result = TightClusters(
        labels=labels,
        clusters=[np.asarray(c, dtype=np.int64) for c in found.clusters],
        unclustered=np.asarray(found.unclustered, dtype=np.int64),
        lines=list(found.lines),
    )
    if frame is not None:
        import pandas

        result.labels = pandas.Series(labels, index=frame.index, name="label")
        result.frame = pandas.DataFrame({"label": labels}, index=frame.index)
    return result


@dataclass
class ResultFile:
    """A result file of the command line.

    sample_names
        The sample names of its title line.
    gene_ids, annotations, values
        Every gene in the order of the file (grouped), with its values (NaN
        where the data file had none).
    labels
        One int per gene of the file: i + 1 for the genes of group i, 0 for
        the last group (the genes in no tight cluster).
    clusters
        The gene IDs of each group but the last, in file order; ``unclustered``
        those of the last group.
    """

    sample_names: List[str]
    gene_ids: List[str]
    annotations: List[str]
    values: np.ndarray
    labels: np.ndarray
    clusters: List[List[str]] = field(default_factory=list)
    unclustered: List[str] = field(default_factory=list)


def _field_value(text: str, path: str, line: int) -> float:
    if text == "":
        return math.nan
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"{path}, line {line}: '{text}' is not a number") from None


def read_result(path: "os.PathLike[str] | str") -> ResultFile:
    """Read a result file (``qorvex_<tag>.txt``) written by the command line.

    Raises ``ValueError`` naming the file and line when it is not one.
    """
    path = os.fspath(path)
    with open(path, "r", encoding="utf-8", errors="surrogateescape", newline="\n") as file:
        lines = file.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) < 2:
        raise ValueError(f"{path}: a result file begins with a count line and a title line")
    counts = lines[0].split("\t")
    try:
        gene_count, sample_count = int(counts[0]), int(counts[1])
    except (ValueError, IndexError):
        raise ValueError(f"{path}, line 1: the count line is not two numbers") from None
    title = lines[1].split("\t")
    if title[:2] != ["geneID", "annotation"] or len(title) != sample_count + 2:
        raise ValueError(f"{path}, line 2: the title line does not name {sample_count} samples")

    groups: List[List[str]] = [[]]
    gene_ids: List[str] = []
    annotations: List[str] = []
    rows: List[List[float]] = []
    group_of: List[int] = []
    separators = 0
    for number, line in enumerate(lines[2:], start=3):
        if line == "NONE":
            separators += 1
            if separators == 3:
                groups.append([])
                separators = 0
            continue
        if separators:
            raise ValueError(f"{path}, line {number}: a group separator is three NONE lines")
        fields = line.split("\t")
        if len(fields) != sample_count + 2:
            raise ValueError(f"{path}, line {number}: {len(fields)} fields, expected {sample_count + 2}")
        gene_ids.append(fields[0])
        annotations.append(fields[1])
        rows.append([_field_value(f, path, number) for f in fields[2:]])
        groups[-1].append(fields[0])
        group_of.append(len(groups) - 1)
    if separators or groups[-1]:
        raise ValueError(f"{path}: the file does not end with a group separator")
    groups.pop()
    if len(gene_ids) not in (0, gene_count):
        raise ValueError(f"{path}: {len(gene_ids)} genes listed, the count line says {gene_count}")
    last = len(groups) - 1
    labels = np.asarray([0 if g == last else g + 1 for g in group_of], dtype=np.int64)
    return ResultFile(
        sample_names=title[2:],
        gene_ids=gene_ids,
        annotations=annotations,
        values=np.asarray(rows, dtype=np.float64).reshape(len(rows), sample_count),
        labels=labels,
        clusters=groups[:-1] if groups else [],
        unclustered=groups[-1] if groups else [],
    )
