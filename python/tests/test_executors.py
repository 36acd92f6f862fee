"""Reads run in other processes, on Dask workers and on an MPI pool give the
set that one thread gives, bit for bit."""

import concurrent.futures
import multiprocessing
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import kelvarin
from kelvarin import Ising

numpy = pytest.importorskip("numpy")

SAMPLING = dict(num_reads=11, num_sweeps=40, seed=3)


def model_arrays():
    """30 spins, random biases and couplings with repeated pairs."""
    rng = numpy.random.default_rng(17)
    i = rng.integers(0, 30, 90)
    j = (i + rng.integers(1, 30, 90)) % 30
    return dict(n=30, h=rng.normal(size=30), i=i, j=j, J=rng.normal(size=90))


def same_set(a, b):
    return (a.samples.tobytes() == b.samples.tobytes() and a.energies.tobytes() == b.energies.tobytes()
            and a.seeds.tobytes() == b.seeds.tobytes())


@pytest.fixture(scope="module")
def model():
    with Ising.from_arrays(**model_arrays()) as ising:
        yield ising


@pytest.mark.parametrize("method", ["anneal", "tabu"])
def test_freshly_spawned_processes(model, method):
    # spawn starts a new interpreter, which has to find the package and its library by itself
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        spread = model.sample(workers=3, executor=pool, method=method, **SAMPLING)
    assert same_set(model.sample(method=method, **SAMPLING), spread)


def test_popanneal_runs_in_freshly_spawned_processes(model):
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        spread = model.popanneal(40, 1, 10, 0.8, runs=5, seed=4, workers=3, executor=pool)
        spins = model.spins
    assert spread == model.popanneal(40, 1, 10, 0.8, runs=5, seed=4)
    assert spins == model.spins


def test_replica_runs_in_freshly_spawned_processes(model):
    kwargs = dict(runs=3, count=4, beta_min=0.2, beta_max=1.5, seed=6)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        spread = kelvarin.replica_runs(model, 25, executor=pool, **kwargs)
    with kelvarin.ReplicaRuns(model, **kwargs) as together:
        record = together.run(25, record=True)
    assert spread.pairs == record.pairs
    for a, b in zip(spread[:3], record[:3]):
        assert a.shape == b.shape and a.tobytes() == b.tobytes()


def test_a_dask_cluster_of_two_worker_processes(model):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        spread = model.sample(workers=4, executor=client.get_executor(), **SAMPLING)
        ran_on = set(client.run(os.getpid).values())
    assert len(ran_on) == 2 and os.getpid() not in ran_on
    assert same_set(model.sample(**SAMPLING), spread)


MPI_SCRIPT = textwrap.dedent("""
    import sys
    import numpy
    from mpi4py.futures import MPIPoolExecutor
    from kelvarin import Ising

    # The pool's workers import this file too, under another name.
    if __name__ == "__main__":
        with numpy.load(sys.argv[1]) as arrays:
            model = Ising.from_arrays(int(arrays["n"]), arrays["h"], arrays["i"], arrays["j"], arrays["J"])
        with model, MPIPoolExecutor() as pool:
            reads = model.sample(workers=3, executor=pool, num_reads=11, num_sweeps=40, seed=3)
        numpy.savez(sys.argv[2], samples=reads.samples, energies=reads.energies, seeds=reads.seeds)
""")

def test_an_mpi_pool_of_three_processes(model, tmp_path):
    pytest.importorskip("mpi4py")
    mpirun = shutil.which("mpirun")
    if mpirun is None:
        pytest.skip("needs mpirun")
    numpy.savez(tmp_path / "model.npz", **model_arrays())
    (tmp_path / "run.py").write_text(MPI_SCRIPT)
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               OMPI_MCA_rmaps_base_oversubscribe="1",
               PYTHONPATH=os.pathsep.join([str(pathlib.Path(kelvarin.__file__).parent.parent),
                                           os.environ.get("PYTHONPATH", "")]))
    # rank 0 runs the script; ranks 1 and 2 serve the pool
    done = subprocess.run([mpirun, "-n", "3", sys.executable, "-m", "mpi4py.futures", "run.py", "model.npz",
                           "reads.npz"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    with numpy.load(tmp_path / "reads.npz") as reads:
        spread = kelvarin.SampleSet(reads["samples"], reads["energies"], reads["seeds"])
    assert same_set(model.sample(**SAMPLING), spread)
