"""Tight clusters of genes in an expression matrix.

``TightClustering`` is the search as a scikit-learn style clusterer:
``TightClustering(n_clusters, start_k, max_k, ...).fit(X)`` sets
``labels_`` (-1 for a gene in no tight cluster, 0 ... n - 1 for the
clusters in the order found). ``tight_clusters`` is the same search as a
function, with the command line's names and labels (0 for none, i + 1 for
the i-th cluster). Both take a 2-D float array with one row per gene (NaN
for missing values), a pandas DataFrame with the gene IDs as its index, or
an AnnData (its var are the genes; ``layer=`` picks a layer), and give the
clusters of the ``qorvex`` command line, gene for gene; ``standardize=True``
first does what ``qorvex-convert --standardize`` does. ``annotate`` writes
the labels into an AnnData's var. ``standardize`` gives the converter's
standardised values; ``read_result`` reads a result file the command line
wrote.

What the command line shows on standard error as "qorvex: warning: ..."
about probably wrong input or a search cut short comes as a
``QorvexWarning`` with the same text, each text once per call, and so do
the package's warnings about a matrix that looks transposed, float32 values
and clusters grouped by level rather than shape.

Every call owns its random generator and its threads, and runs with the GIL
released: calls made from several threads at once run side by side, and
each gives the clusters it would give alone.
"""

from __future__ import annotations

import os

try:
    from . import _core
except ImportError as error:  # the package's Python files without its compiled engine
    raise ImportError(
        "qorvex: the compiled engine (qorvex._core) is not beside " + os.path.dirname(__file__) +
        "; install the package with 'pip install --no-build-isolation .' from the source folder, or build it "
        "with 'cmake --preset release && cmake --build --preset release' (it needs pybind11 and Python's "
        "headers) and put build/release/python on PYTHONPATH") from error

from ._estimator import TightClustering, annotate
from ._result import ResultFile, read_result
from ._search import QorvexWarning, StandardizedGenes, TightClusters, standardize, tight_clusters
from ._version import __version__

__all__ = ["QorvexWarning", "TightClusters", "TightClustering", "StandardizedGenes", "ResultFile",
           "tight_clusters", "annotate", "standardize", "read_result", "__version__"]
