import os
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Union

import numpy as np
import numpy.typing as npt

__all__ = ["QorvexWarning", "TightClusters", "TightClustering", "StandardizedGenes", "ResultFile",
           "tight_clusters", "annotate", "standardize", "read_result", "__version__"]

__version__: str

class QorvexWarning(RuntimeWarning): ...

@dataclass
class TightClusters:
    labels: Any  # np.ndarray of int64, or pandas.Series for a DataFrame or AnnData input
    clusters: List[npt.NDArray[np.int64]]
    unclustered: npt.NDArray[np.int64]
    lines: List[str]
    frame: Any = ...  # pandas.DataFrame with a "label" column, or None
    dropped: npt.NDArray[np.int64] = ...
    scores: npt.NDArray[np.float64] = ...

@dataclass
class StandardizedGenes:
    values: npt.NDArray[np.float64]
    kept: npt.NDArray[np.int64]
    without_spread: npt.NDArray[np.int64]
    too_few_values: npt.NDArray[np.int64]

@dataclass
class ResultFile:
    sample_names: List[str]
    gene_ids: List[str]
    annotations: List[str]
    values: npt.NDArray[np.float64]
    labels: npt.NDArray[np.int64]
    clusters: List[List[str]] = ...
    unclustered: List[str] = ...

class TightClustering:
    n_clusters: int
    start_k: int
    max_k: int
    together_slack: float
    match_threshold: float
    candidate_limit: int
    stable_run_needed: int
    resample_rounds: int
    sub_samp_fraction: float
    kmeans_passes: int
    standardize: bool
    round_streams: bool
    random_state: Optional[int]
    n_jobs: Optional[int]
    verbose: bool
    # Set by fit.
    labels_: npt.NDArray[np.int64]
    clusters_: List[npt.NDArray[np.int64]]
    dropped_: npt.NDArray[np.int64]
    scores_: npt.NDArray[np.float64]
    lines_: List[str]
    n_features_in_: int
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
    ) -> None: ...
    def get_params(self, deep: bool = True) -> Dict[str, Any]: ...
    def set_params(self, **params: Any) -> TightClustering: ...
    def fit(self, X: Any, y: Any = None, *, layer: Optional[str] = None) -> TightClustering: ...
    def fit_predict(self, X: Any, y: Any = None, *, layer: Optional[str] = None) -> npt.NDArray[np.int64]: ...

def tight_clusters(
    values: Union[npt.ArrayLike, Any],  # an array, a pandas DataFrame or an AnnData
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
) -> TightClusters: ...
def annotate(
    adata: Any,
    n_clusters: int,
    start_k: int,
    max_k: int,
    *,
    layer: Optional[str] = None,
    key_added: str = "qorvex",
    **parameters: Any,
) -> TightClustering: ...
def standardize(values: Union[npt.ArrayLike, Any], *, layer: Optional[str] = None) -> StandardizedGenes: ...
def read_result(path: Union[str, os.PathLike[str]]) -> ResultFile: ...
