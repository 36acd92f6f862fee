#!/usr/bin/env python3
"""Wall time and rounds for replica exchange to first hold the ground state of
2D +-J spin glasses (periodic L x L, Ising.edwards_anderson), with and without
the isoenergetic cluster moves of ReplicaExchange(houdayer=True).

    python3 bench/houdayer_ground.py [--L 32] [--seeds 1 2 3] [--budget 30] [--count 24]

Each instance is run, for the same wall-time budget, as
  plain     one ladder (ReplicaExchange)
  pair      two ladders side by side without cluster moves (cluster_beta_min
            = inf): the cost of houdayer=True without its moves
  houdayer  two ladders with cluster moves at every rung (2D: the differing
            sites do not percolate at any temperature)
  colder    two ladders with cluster moves on the colder half (the default)
all on the geometric ladder of --count rungs from beta 0.2 to 3.0, seed 1.
The widths of these lattices are beyond kv_exact_ground, so the reference is
the lowest energy any variant found; a variant that never reached it within
the budget is shown as "-". Times are wall seconds on whatever the machine
gives (a shared machine can slow any run): compare them within a row.

Uses the installed package, or the source tree's with KELVARIN_LIBRARY set."""

import argparse
import math
import pathlib
import sys
import time

try:
    import kelvarin
except ImportError:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
    import kelvarin

VARIANTS = {
    "plain": {},
    "pair": {"houdayer": True, "cluster_beta_min": math.inf},
    "houdayer": {"houdayer": True, "cluster_beta_min": 0.0},
    "colder": {"houdayer": True},
}


def trajectory(model, count, budget, options, chunk):
    """(seconds, rounds, best energy) at every improvement within budget seconds."""
    seen = []
    with kelvarin.ReplicaExchange(model, count=count, beta_min=0.2, beta_max=3.0, seed=1, **options) as run:
        start = time.perf_counter()
        best = math.inf
        while True:
            rounds = run.run(chunk)
            now = time.perf_counter() - start
            if run.best_energy < best:
                best = run.best_energy
                seen.append((now, rounds, best))
            if now > budget:
                return seen, rounds, run.cluster_sizes


def first_at(seen, target):
    for seconds, rounds, energy in seen:
        if energy <= target:
            return seconds, rounds
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--L", type=int, default=32)
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--budget", type=float, default=30.0)
    parser.add_argument("--count", type=int, default=24)
    parser.add_argument("--chunk", type=int, default=10)
    args = parser.parse_args()
    print(f"L = {args.L}, {args.count} rungs 0.2 .. 3.0, {args.budget:g} s per run; "
          "time to the reference in seconds (rounds)")
    print("seed  reference  " + "  ".join(f"{name:>18}" for name in VARIANTS) + "  total rounds")
    for seed in args.seeds:
        with kelvarin.Ising.edwards_anderson(args.L, 2, "pm1", periodic=True, seed=seed) as model:
            results = {name: trajectory(model, args.count, args.budget, options, args.chunk)
                       for name, options in VARIANTS.items()}
        reference = min(seen[-1][2] for seen, _, _ in results.values())
        cells = []
        for seen, _, _ in results.values():
            hit = first_at(seen, reference)
            cells.append(f"{hit[0]:8.2f} ({hit[1]:7d})" if hit else f"{'-':>18}")
        totals = "/".join(str(rounds) for _, rounds, _ in results.values())
        print(f"{seed:4d}  {reference:9g}  " + "  ".join(cells) + "  " + totals)
        sizes = results["houdayer"][2]
        print("      mean cluster size by rung (houdayer): " +
              " ".join("-" if s is None else f"{s:.0f}" for s in sizes))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
