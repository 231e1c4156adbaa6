"""TightClustering, the search as a scikit-learn style estimator, and
annotate, which writes its labels into an AnnData's var."""

from __future__ import annotations

import inspect
import operator
from typing import Any, Dict, List, Optional

import numpy as np

from . import _search
from ._search import _flag, _integer, _real

# The estimator's names for the arguments the engine may refuse.
_ENGINE_NAMES = {"wanted": "n_clusters", "threads": "n_jobs", "seed": "random_state"}


def _random_state(value: Any) -> Optional[int]:
    if value is None:
        return None
    kind = type(value).__name__
    if isinstance(value, (np.random.Generator, np.random.RandomState, np.random.SeedSequence)):
        raise ValueError(f"random_state is a numpy {kind}; give None (the fixed seeds) or a whole number from 0 "
                         "to 2147483647 (the command line's --seed): the clusters must be reproducible from the "
                         "value alone, and a generator's state is not")
    if isinstance(value, (bool, np.bool_)):
        raise ValueError("random_state must be None or a whole number from 0 to 2147483647, not a bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise ValueError(f"random_state must be None or a whole number from 0 to 2147483647, not {kind}") from None
    if not 0 <= number <= 2**31 - 1:
        raise ValueError(f"random_state is {number}; a seed is a whole number from 0 to 2147483647")
    return number


def _n_jobs(value: Any) -> int:
    if value is None:
        return 0
    count = _integer("n_jobs", value)
    if count == -1:
        return 0
    if not 1 <= count <= 2**31 - 1:
        raise ValueError(f"n_jobs is {count}; give None or -1 (every core the process may use) or a whole "
                         "number of at least 1")
    return count


class TightClustering:
    """Tight clusters of genes, as a scikit-learn style clusterer.

    ``TightClustering(n_clusters, start_k, max_k, ...)`` holds the
    parameters of a search; ``fit(X)`` runs it on ``X`` (what
    ``tight_clusters`` takes: an array or DataFrame with one row per gene,
    NaN for a missing value, or an AnnData, whose var are the genes) and
    sets ``labels_``: one int per gene (row of ``X``), -1 for a gene in no
    tight cluster, 0 ... n_clusters - 1 for the clusters in the order they
    were found (as scikit-learn's clusterers mark noise with -1).

    The parameters are those of ``tight_clusters`` under the same names,
    but for ``n_clusters`` (its ``wanted``: the command line's
    wantedClusters), ``random_state`` and ``n_jobs``:

    random_state
        None: the fixed seeds, so the clusters are those of the command line
        without ``--seed``. A whole number N from 0 to 2**31 - 1: the
        command line's ``--seed N``. A numpy Generator or RandomState is
        refused (``ValueError``): the clusters must follow from the value
        alone, and a generator's state does not show in it.
    n_jobs
        The number of threads; None or -1: every core the process may use.
        The clusters do not depend on it.
    standardize
        True: every gene is standardised first as ``qorvex-convert
        --standardize`` does (see ``qorvex.standardize``); genes with no
        standard deviation are left out of the search (label -1, listed in
        ``dropped_``) with a ``QorvexWarning``.
    round_streams
        The command line's ``--round-streams``.
    verbose
        True prints the command line's progress lines as they come.

    Constructor arguments are stored as given and checked by ``fit``, which
    raises ``ValueError`` naming a bad one. ``get_params`` and
    ``set_params`` follow scikit-learn's estimator contract, so
    ``sklearn.base.clone`` and its model selection tools work; scikit-learn
    itself is not needed.

    Attributes after ``fit``:

    labels_
        numpy int64 array, one label per gene (-1, or 0 ... n_clusters - 1).
    clusters_
        One int64 array per wanted cluster, in the order found: the row
        positions of its genes in ``X`` (empty for a cluster not found).
    dropped_
        Row positions of the genes ``standardize`` left out.
    scores_
        One float per gene: its membership score in its cluster (the mean
        share of rounds together with each other member, at the k whose
        candidate became the cluster), NaN for a gene in no tight cluster.
    lines_
        The progress lines of the command line.
    n_features_in_
        The number of samples (columns of ``X``; observations of an AnnData).
    """

    _estimator_type = "clusterer"

    def __init__(
        self,
        n_clusters: int,
        start_k: int,
        max_k: int,
        *,
        together_slack: float = 0.1,
        match_threshold: float = 0.7,
        candidate_limit: int = 5,
        stable_run_needed: int = 3,
        resample_rounds: int = 100,
        sub_samp_fraction: float = 0.7,
        kmeans_passes: int = 1,
        standardize: bool = False,
        round_streams: bool = False,
        random_state: Optional[int] = None,
        n_jobs: Optional[int] = None,
        verbose: bool = False,
    ) -> None:
        self.n_clusters = n_clusters
        self.start_k = start_k
        self.max_k = max_k
        self.together_slack = together_slack
        self.match_threshold = match_threshold
        self.candidate_limit = candidate_limit
        self.stable_run_needed = stable_run_needed
        self.resample_rounds = resample_rounds
        self.sub_samp_fraction = sub_samp_fraction
        self.kmeans_passes = kmeans_passes
        self.standardize = standardize
        self.round_streams = round_streams
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.verbose = verbose

    @classmethod
    def _parameter_names(cls) -> List[str]:
        signature = inspect.signature(cls.__init__)
        return [p.name for p in signature.parameters.values() if p.name != "self"]

    def get_params(self, deep: bool = True) -> Dict[str, Any]:
        """The constructor's arguments by name, as stored (``deep`` is
        accepted for scikit-learn; no parameter is an estimator)."""
        return {name: getattr(self, name) for name in self._parameter_names()}

    def set_params(self, **params: Any) -> "TightClustering":
        """Sets constructor arguments by name and returns the estimator. An
        unknown name raises ``ValueError``; values are checked by ``fit``."""
        valid = self._parameter_names()
        for name in params:
            if name not in valid:
                raise ValueError(f"Invalid parameter {name!r} for estimator {self!r}. "
                                 f"Valid parameters are: {sorted(valid)!r}.")
        for name, value in params.items():
            setattr(self, name, value)
        return self

    def __repr__(self) -> str:
        signature = inspect.signature(type(self).__init__)
        shown = []
        for parameter in list(signature.parameters.values())[1:]:
            value = getattr(self, parameter.name)
            default = parameter.default
            required = default is inspect.Parameter.empty
            if required or not (value is default or (type(value) is type(default) and value == default)):
                shown.append(f"{parameter.name}={value!r}")
        return f"{type(self).__name__}({', '.join(shown)})"

    def fit(self, X: Any, y: Any = None, *, layer: Optional[str] = None) -> "TightClustering":
        """Runs the search on ``X`` (``y`` is ignored) and returns the
        estimator with ``labels_`` and the other results set. ``layer``
        names the layer of an AnnData to use instead of its X."""
        numbers = dict(
            wanted=_integer("n_clusters", self.n_clusters),
            start_k=_integer("start_k", self.start_k),
            max_k=_integer("max_k", self.max_k),
            together_slack=_real("together_slack", self.together_slack),
            match_threshold=_real("match_threshold", self.match_threshold),
            candidate_limit=_integer("candidate_limit", self.candidate_limit),
            stable_run_needed=_integer("stable_run_needed", self.stable_run_needed),
            resample_rounds=_integer("resample_rounds", self.resample_rounds),
            sub_samp_fraction=_real("sub_samp_fraction", self.sub_samp_fraction),
            kmeans_passes=_integer("kmeans_passes", self.kmeans_passes),
        )
        found = _search.search(
            X, numbers, threads=_n_jobs(self.n_jobs), seed=_random_state(self.random_state),
            round_streams=_flag("round_streams", self.round_streams), progress=_flag("verbose", self.verbose),
            standardize=_flag("standardize", self.standardize), layer=layer, names=_ENGINE_NAMES, first_label=0,
            standardize_hint="standardize=True")
        labels = found.labels - 1
        self.labels_ = labels
        self.clusters_ = found.clusters
        self.dropped_ = found.dropped
        self.scores_ = found.scores
        self.lines_ = found.lines
        self.n_features_in_ = found.samples
        return self

    def fit_predict(self, X: Any, y: Any = None, *, layer: Optional[str] = None) -> np.ndarray:
        """``fit(X)`` and its ``labels_``."""
        return self.fit(X, y, layer=layer).labels_


def annotate(adata: Any, n_clusters: int, start_k: int, max_k: int, *, layer: Optional[str] = None,
             key_added: str = "qorvex", **parameters: Any) -> TightClustering:
    """Tight clusters of an AnnData's genes (its var), written into it.

    Fits ``TightClustering(n_clusters, start_k, max_k, **parameters)`` on
    ``adata`` (its X, or the layer named by ``layer``) and writes the labels
    as the int64 column ``adata.var[key_added]`` (-1 for a gene in no tight
    cluster, 0 ... n_clusters - 1 for the clusters in the order found), and
    the parameters given (those not None) into ``adata.uns[key_added]``
    as ``{"params": {...}}``, as scanpy's tools do. Returns the fitted
    estimator (``clusters_``, ``lines_``).
    """
    if not _search._is_instance_of(adata, "anndata", "AnnData"):
        raise ValueError(f"adata must be an AnnData, not {type(adata).__name__}")
    if not isinstance(key_added, str) or not key_added:
        raise ValueError("key_added must be a non-empty string")
    estimator = TightClustering(n_clusters, start_k, max_k, **parameters)
    estimator.fit(adata, layer=layer)
    import pandas

    adata.var[key_added] = pandas.Series(estimator.labels_, index=adata.var_names)
    params = {name: value for name, value in estimator.get_params().items() if value is not None}
    if layer is not None:
        params["layer"] = layer
    adata.uns[key_added] = {"params": params}
    return estimator
