"""Sampling and optimisation of Ising models, and constrained discrete
problems compiled into them, over libkelvarin.so.

The library is found through the KELVARIN_LIBRARY environment variable,
beside this package, or in the build/ directory of a source checkout."""

from ._native import KelvarinError, lib as _lib
from .files import cut_value, read, write
from .ising import BranchResult, Certificate, GpuLayout, Ising, PopAnnealResult, PortfolioResult, onsager, shader
from .expr import LinearConstraint, LinearExpr, QuadraticExpr
from .decoded import DecodedRead, DecodedSampleSet, PenaltyPoint, ReadViolation
from .model import ENCODINGS, Answer, Breach, Evaluation, Model, ModelCertificate, Violation
from .replica import PairRecord, ReplicaExchange, ReplicaRecord, ReplicaRuns, overlap, replica_runs
from .sampleset import Read, SampleSet, default_beta_range
from . import stats

_number = _lib.kv_version()
# The loaded library's version (the header's KV_VERSION_MAJOR.MINOR.PATCH).
__version__ = f"{_number // 10000}.{_number // 100 % 100}.{_number % 100}"


def cpu_path():
    """The instruction-set path the sweep kernels take here: "scalar", "avx2"
    or "avx512" (the environment variable KELVARIN_CPU can force a narrower
    one). Every path gives the same bits."""
    return _lib.kv_cpu_path().decode("ascii")


__all__ = ["Answer", "Breach", "BranchResult", "Certificate", "DecodedRead", "DecodedSampleSet", "ENCODINGS",
           "Evaluation", "GpuLayout", "Ising", "KelvarinError", "LinearConstraint", "LinearExpr", "Model",
           "ModelCertificate", "PairRecord", "PenaltyPoint", "PopAnnealResult", "PortfolioResult", "QuadraticExpr",
           "Read", "ReadViolation", "ReplicaExchange", "ReplicaRecord", "ReplicaRuns", "SampleSet", "Violation",
           "cpu_path", "cut_value",
           "default_beta_range", "onsager", "overlap", "read", "replica_runs", "shader", "stats", "write"]
