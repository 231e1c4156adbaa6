"""read_result: a result file of the command line as Python values."""

from __future__ import annotations

import math
import os
import stat
from dataclasses import dataclass, field
from typing import List

import numpy as np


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


_FILE_KINDS = [(stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
               (stat.S_ISFIFO, "a pipe (FIFO)"), (stat.S_ISSOCK, "a socket")]


def _read_regular_file(path: str) -> str:
    """The text of a regular file. Anything else (a device, a pipe, a
    directory) is refused before a byte is read: its content has no size
    known beforehand and may never end, as /dev/zero's does not. The file is
    opened without blocking, so that a pipe without a writer does not hang
    the call, and then checked (no window between the check and the read)."""
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        mode = os.fstat(descriptor).st_mode
        if not stat.S_ISREG(mode):
            kind = next((name for test, name in _FILE_KINDS if test(mode)), "not a regular file")
            raise ValueError(f"{path}: {kind}, not a regular file; a result file is a regular file")
        file = open(descriptor, "r", encoding="utf-8", errors="surrogateescape", newline="\n")
    except BaseException:
        os.close(descriptor)
        raise
    with file:
        return file.read()


def read_result(path: "os.PathLike[str] | str") -> ResultFile:
    """Read a result file (``qorvex_<tag>.txt``) written by the command line.

    Raises ``ValueError`` naming the file and line when it is not one, and
    naming the file when it is not a regular file (a device such as
    /dev/zero, a pipe, a directory), which is refused before it is read.
    """
    path = os.fspath(path)
    lines = _read_regular_file(path).split("\n")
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
