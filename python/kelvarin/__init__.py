"""Sampling and optimisation of Ising models, and constrained discrete
problems compiled into them, over libkelvarin.so.

The library is found through the KELVARIN_LIBRARY environment variable,
beside this package, or in the build/ directory of a source checkout."""

from ._native import KelvarinError
from .ising import BranchResult, Certificate, GpuLayout, Ising, PopAnnealResult, onsager, shader
from .model import ENCODINGS, Answer, Model, Violation
from .sampleset import Read, SampleSet, default_beta_range

__all__ = ["Answer", "BranchResult", "Certificate", "GpuLayout", "ENCODINGS", "Ising", "KelvarinError", "Model", "PopAnnealResult", "Read", "SampleSet", "Violation",
           "default_beta_range", "onsager", "shader"]
