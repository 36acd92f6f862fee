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

int main(void) {
  if (demo_spin_glass() != 0) return 1;
  return 0;
}
