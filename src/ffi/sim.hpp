// The simulation handle: one graph, its spins and everything computed on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "certify.hpp"
#include "dense.hpp"
#include "formats.hpp"
#include "gibbs.hpp"
#include "branch.hpp"
#include "graph.hpp"
#include "popanneal.hpp"
#include "stop.hpp"
#include "tabu.hpp"

namespace kv {

struct Ledger {
  uint64_t updates = 0;
  uint64_t ledger_b = 0;
  uint64_t ledger_c = 0;
};

struct Sim {
  Graph graph;
  // Length n for the handle's whole life: the storage is never reallocated,
  // so pointers handed out by kv_spins stay valid. Write it with std::copy.
  std::vector<int8_t> spins;
  double beta;
  // How kv_sweep, kv_anneal and the many-read anneals update a spin.
  Rule rule = Rule::heat_bath;
  uint64_t seed;
  uint64_t sweeps = 0;
  Ledger ledger;
  std::optional<double> ground;
  // What the energy means in the terms of the problem the graph came from:
  // offset 0, spins, minimised, unless a file or a conversion says otherwise.
  Terms terms;
  // Cached results of the heavier algorithms; each run replaces its own.
  std::optional<kv::tabu::Result> tabu;
  std::optional<kv::popanneal::Result> popanneal;
  // A population annealing run that has rungs left: begun by
  // kv_popanneal_begin or cut short by a stop, continued by
  // kv_popanneal_advance, dropped when it ends.
  std::optional<kv::popanneal::State> popanneal_run;
  std::optional<certify::Certificate> certificate;
  std::optional<certify::Verdict> verdict;  // of the same draws, made with the certificate
  std::optional<GpuModel> gpu;  // built on first use, then kept
  std::optional<BranchResult> branch;
  // Set by kv_stop from any thread or a signal handler, read between the
  // steps of every long run on this handle, cleared by kv_stop_clear alone.
  StopFlag stop{false};

  // Draws the initial spins exactly as Sampler(graph, seed, beta) does.
  Sim(Graph graph, uint64_t seed, double beta);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // The sampler kv_sweep runs: Sampler(graph, seed, beta, spins), bit for bit.
  // The one the last call left is restarted when it still holds exactly the
  // handle's spins, keeping what it computed about them (integer fields,
  // energy): a loop of one-sweep calls then costs what one call of many
  // does. Nothing it keeps depends on beta.
  Sampler& sweeper(uint64_t seed, double beta);
  // Releases that sampler; exports that write spins call it.
  void forget_sweeper();

  // sweeps * 0x9E3779B97F4A7C15 XOR seed: a fresh, reproducible stream for
  // every operation that continues the handle's chain.
  uint64_t derived_seed() const { return sweeps * 0x9E3779B97F4A7C15ULL ^ seed; }

 private:
  std::unique_ptr<Sampler> sweeper_;
};

}  // namespace kv
