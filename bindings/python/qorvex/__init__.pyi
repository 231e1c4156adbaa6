import os
from dataclasses import dataclass
from typing import Any, List, Optional, Union

import numpy as np
import numpy.typing as npt

__all__ = ["QorvexWarning", "TightClusters", "ResultFile", "tight_clusters", "read_result"]

class QorvexWarning(RuntimeWarning): ...

@dataclass
class TightClusters:
    labels: Any  # np.ndarray of int64, or pandas.Series for a DataFrame input
    clusters: List[npt.NDArray[np.int64]]
    unclustered: npt.NDArray[np.int64]
    lines: List[str]
    frame: Any = ...  # pandas.DataFrame with a "label" column, or None

@dataclass
class ResultFile:
    sample_names: List[str]
    gene_ids: List[str]
    annotations: List[str]
    values: npt.NDArray[np.float64]
    labels: npt.NDArray[np.int64]
    clusters: List[List[str]] = ...
    unclustered: List[str] = ...

def tight_clusters(
    values: Union[npt.ArrayLike, Any],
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
) -> TightClusters: ...
def read_result(path: Union[str, os.PathLike[str]]) -> ResultFile: ...
