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
      printf("(residual: how far above the ground energy, per spin; z1 joules: the energy the z1 sampling device\n"
             " would spend on the same spin updates, from the library's ledger of work done)\n");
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

/* Colours a small map: seven regions, three paints, neighbouring regions in
 * different colours, at most two regions red, and paint bought at a price per
 * unit area. Two soft wishes (Tasmania matching Victoria, South Australia red)
 * may be broken at a price; the second costs less to break than to keep. */
static int demo_map_colouring(void) {
  static const char *const regions[] = {"WA", "NT", "SA", "QLD", "NSW", "VIC", "TAS"};
  static const double area[] = {2.5, 1.3, 1.0, 1.7, 0.8, 0.2, 0.1}; /* million km^2 */
  static const char *const colours[] = {"red", "green", "blue"};
  static const double price[] = {1.0, 1.5, 2.0}; /* per unit area */
  static const uint32_t borders[][2] = {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}, {2, 4}, {2, 5}, {3, 4}, {4, 5}};
  const uint32_t count = 7, tries = 4;
  kv_model *m = kv_model_new();
  struct timespec start;
  double seconds;
  uint32_t i, c, spins, violations;
  uint8_t text[512];

  for (i = 0; i < count; ++i) {
    const char *name = regions[i];
    uint32_t length = 0;
    uint32_t v = kv_model_categorical(m, 3);
    while (name[length] != 0) ++length;
    kv_model_name(m, v, (const uint8_t *)name, length);
    for (c = 0; c < 3; ++c) kv_model_objective_term(m, 0, v, c, area[i] * price[c]);
  }
  for (i = 0; i < sizeof borders / sizeof borders[0]; ++i) kv_model_not_equal(m, borders[i][0], borders[i][1]);
  for (i = 0; i < count; ++i) kv_model_lit(m, i, 0);
  kv_model_close(m, 1, 2); /* at most two regions red */
  kv_model_equal(m, 5, 6);
  kv_model_soften_last(m, 0.05);
  kv_model_fix(m, 2, 0);
  kv_model_soften_last(m, 0.5);

  printf("== Colouring a map through the modelling layer ==\n");
  printf("regions        %u, %u borders, 3 colours (0 red, 1 green, 2 blue), at most 2 red, paint priced by area\n", count,
         (uint32_t)(sizeof borders / sizeof borders[0]));
  clock_gettime(CLOCK_MONOTONIC, &start);
  spins = kv_model_compile(m);
  if (spins == 0) {
    uint32_t length = kv_model_error(m, text, sizeof text);
    printf("compile failed: %.*s\n", (int)length, (const char *)text);
    kv_model_free(m);
    return 1;
  }
  if (kv_model_solve(m, tries) != 1) {
    kv_model_free(m);
    return 1;
  }
  seconds = seconds_since(&start);

  printf("compiled       %u spins, %u ancillas, %u caveats, penalty weight %.2f\n", spins, kv_model_ancillas(m),
         kv_model_caveats(m), kv_model_penalty(m));
  printf("answer        ");
  for (i = 0; i < count; ++i) {
    int64_t value = kv_model_value(m, i);
    printf(" %s=%s", regions[i], value >= 0 && value < 3 ? colours[value] : "?");
  }
  printf("\n");
  printf("feasible       %s, energy %.3f, soft cost %.3f\n", kv_model_feasible(m) ? "yes" : "no", kv_model_energy(m),
         kv_model_soft_cost(m));
  violations = kv_model_violations(m);
  printf("violations     %u (feasible means every hard constraint holds; a soft one may break at its price)\n",
         violations);
  for (i = 0; i < violations; ++i) {
    uint64_t length = kv_model_violation(m, i, text, sizeof text);
    printf("  - %.*s (%s, amount %.0f)\n", (int)length, (const char *)text,
           kv_model_violation_is_hard(m, i) ? "hard" : "soft", kv_model_violation_amount(m, i));
  }
  printf("time           %.3f s to compile and solve (%u annealing runs)\n\n", seconds, tries);
  kv_model_free(m);
  return 0;
}

int main(void) {
  if (demo_spin_glass() != 0) return 1;
  if (demo_planted() != 0) return 1;
  if (demo_lattice() != 0) return 1;
  if (demo_map_colouring() != 0) return 1;
  return 0;
}
