/* kelvarin demo: builds models through the C interface, runs the samplers on
 * them and prints a short report. */
#define _POSIX_C_SOURCE 199309L
#include <kelvarin.h>
#include <stdio.h>
#include <time.h>

static double seconds_since(const struct timespec *start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) * 1e-9;
}

/* A +-J spin glass on an L x L periodic lattice: each bond is +1 or -1 with
 * equal odds, drawn from a small fixed-seed generator so the instance repeats. */
static kv_sim *spin_glass(uint32_t L, uint64_t seed) {
  uint64_t state = seed * 2862933555777941757ULL + 3037000493ULL;
  kv_builder *b = kv_builder_new(L * L);
  for (uint32_t r = 0; r < L; ++r) {
    for (uint32_t c = 0; c < L; ++c) {
      uint32_t here = r * L + c;
      uint32_t right = r * L + (c + 1) % L;
      uint32_t down = ((r + 1) % L) * L + c;
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      kv_builder_couple(b, here, right, (state >> 63) ? 1.0 : -1.0);
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      kv_builder_couple(b, here, down, (state >> 63) ? 1.0 : -1.0);
    }
  }
  return kv_builder_build(b, seed, 1.0);
}

static int demo_spin_glass(void) {
  const uint32_t L = 64, rungs = 64, sweeps = 32;
  const double beta_min = 0.1, beta_max = 4.0;
  struct timespec start;
  kv_sim *h = spin_glass(L, 2026);
  double best, seconds;
  uint32_t n;
  if (h == NULL) return 1;
  n = kv_len(h);

  printf("== Annealing a +-J spin glass ==\n");
  printf("lattice        %u x %u periodic, %u spins, bonds +-1\n", L, L, n);
  printf("random start   energy %.0f (%.4f per spin)\n", kv_energy(h), kv_energy(h) / n);
  printf("ladder         %u geometric rungs, beta %.2f -> %.2f, %u sweeps each\n", rungs, beta_min, beta_max, sweeps);

  clock_gettime(CLOCK_MONOTONIC, &start);
  best = kv_anneal(h, rungs, sweeps, beta_min, beta_max);
  seconds = seconds_since(&start);

  printf("best energy    %.0f (%.4f per spin; ground states of such glasses lie near -1.40)\n", best, best / n);
  printf("work           %llu spin updates in %.3f s (%.1f ns per update)\n",
         (unsigned long long)kv_ledger_updates(h), seconds, seconds * 1e9 / (double)kv_ledger_updates(h));
  printf("magnetization  %+.4f\n\n", kv_magnetization(h));
  kv_free(h);
  return 0;
}

/* Tabu search on the same planted instance, scored the same way. */
static int demo_planted_tabu(uint32_t L, uint32_t loops, uint64_t seed) {
  const uint32_t iterations = 200000;
  struct timespec start;
  double best, seconds;
  kv_sim *h = kv_planted_frustrated(L, loops, seed, 1.0);
  if (h == NULL) return 1;
  clock_gettime(CLOCK_MONOTONIC, &start);
  best = kv_tabu(h, iterations, 0, 5000);
  seconds = seconds_since(&start);
  printf("tabu           %u iterations: best %.0f, residual %.6f per spin, %.4f s, %.3g z1 joules\n\n", iterations,
         best, (best - kv_ground_energy(h)) / kv_len(h), seconds, kv_ledger_joules_z1(h));
  if (best < kv_ground_energy(h)) {
    fprintf(stderr, "tabu search went below the planted ground energy\n");
    kv_free(h);
    return 1;
  }
  kv_free(h);
  return 0;
}

/* A planted frustrated-loop instance: its ground energy is known by
 * construction, so each annealing budget is scored by its residual energy
 * and by the time it took. Every budget starts afresh from the same handle
 * state (same instance, same seed). */
static int demo_planted(void) {
  const uint32_t L = 32, loops = 1024, seed = 7;
  const uint32_t budgets[] = {4, 16, 64, 256, 1024};
  double reached = -1.0;
  uint32_t b, reached_budget = 0;

  printf("== Planted frustrated loops ==\n");
  printf("instance       %u x %u periodic, %u spins, %u frustrated plaquettes\n", L, L, L * L, loops);
  for (b = 0; b < sizeof budgets / sizeof budgets[0]; ++b) {
    struct timespec start;
    double best, seconds, ground;
    uint32_t n;
    kv_sim *h = kv_planted_frustrated(L, loops, seed, 1.0);
    if (h == NULL) return 1;
    n = kv_len(h);
    ground = kv_ground_energy(h);
    if (b == 0) {
      printf("ground energy  %.0f (%.4f per spin), known by construction\n", ground, ground / n);
      printf("%-14s %-10s %-16s %-10s %s\n", "sweeps/rung", "best", "residual/spin", "seconds", "z1 joules");
    }
    clock_gettime(CLOCK_MONOTONIC, &start);
    best = kv_anneal(h, 32, budgets[b], 0.1, 5.0);
    seconds = seconds_since(&start);
    printf("%-14u %-10.0f %-16.6f %-10.4f %.3g\n", budgets[b], best, (best - ground) / n, seconds,
           kv_ledger_joules_z1(h));
    kv_free(h);
    if (best < ground) {
      fprintf(stderr, "an annealer went below the planted ground energy\n");
      return 1;
    }
    if (best == ground && reached < 0) {
      reached = seconds;
      reached_budget = budgets[b];
    }
  }
  if (reached < 0)
    printf("ground         not reached by annealing within these budgets\n");
  else
    printf("ground         first reached with %u sweeps per rung, in %.3f s\n", reached_budget, reached);
  return demo_planted_tabu(L, loops, seed);
}

/* The ferromagnet on a periodic lattice annealed into its ordered phase: its
 * mean |magnetization| sits beside the infinite lattice's exact value. */
static int demo_lattice(void) {
  const uint32_t L = 32, samples = 200;
  const double beta = 0.6;
  double sum = 0.0;
  uint32_t t;
  kv_sim *h = kv_ising2d_new(L, 3, 1.0, 0.1);
  if (h == NULL) return 1;

  printf("== Square lattice against Onsager ==\n");
  printf("lattice        %u x %u periodic, J = 1, annealed to beta %.2f\n", L, L, beta);
  kv_anneal(h, 48, 64, 0.1, beta);
  for (t = 0; t < samples; ++t) {
    kv_sweep(h, 1);
    sum += kv_magnetization(h) < 0 ? -kv_magnetization(h) : kv_magnetization(h);
  }
  printf("|m|            %.4f (mean over %u sweeps at beta %.2f)\n", sum / samples, samples, beta);
  printf("onsager        %.4f (infinite lattice)\n\n", kv_onsager(beta));
  kv_free(h);
  return 0;
}

int main(void) {
  if (demo_spin_glass() != 0) return 1;
  if (demo_planted() != 0) return 1;
  if (demo_lattice() != 0) return 1;
  return 0;
}
