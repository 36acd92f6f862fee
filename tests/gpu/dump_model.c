/* Prints, as one JSON object, what a host needs to run the sweep shader on a
 * model made through the library: the padded layout (floats as their bit
 * patterns), the colour classes, the initial spins and the shader text.
 *
 *   dump_model lattice L seed      periodic L x L lattice, J = 1
 *   dump_model glass n seed        spin glass with biases, weights in eighths
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelvarin.h"

static void print_u32s(const char *name, const uint32_t *values, size_t count) {
  printf("\"%s\":[", name);
  for (size_t i = 0; i < count; ++i) printf(i ? ",%u" : "%u", (unsigned)values[i]);
  printf("]");
}

static void print_bits(const char *name, const float *values, size_t count) {
  printf("\"%s\":[", name);
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits;
    memcpy(&bits, &values[i], sizeof bits);
    printf(i ? ",%u" : "%u", (unsigned)bits);
  }
  printf("]");
}

/* A small xorshift generator, so the glass does not depend on the library's own draws. */
static uint64_t next(uint64_t *state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  return *state;
}

/* Weights in eighths between -2 and 2: exact in single precision, so the
 * shader samples the same model the reference distribution describes. */
static double eighths(uint64_t *state) { return (double)((int)(next(state) % 33) - 16) / 8.0; }

static kv_sim *glass(uint32_t n, uint64_t seed) {
  uint64_t state = seed * 2654435761u + 1;
  kv_builder *b = kv_builder_new(n);
  for (uint32_t i = 0; i < n; ++i) kv_builder_bias(b, i, eighths(&state));
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j)
      if (next(&state) % 3 == 0) kv_builder_couple(b, i, j, eighths(&state));
  return kv_builder_build(b, seed, 1.0);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s lattice|glass SIZE SEED\n", argv[0]);
    return 2;
  }
  const uint32_t size = (uint32_t)strtoul(argv[2], NULL, 10);
  const uint64_t seed = strtoull(argv[3], NULL, 10);
  kv_sim *sim = strcmp(argv[1], "lattice") == 0 ? kv_ising2d_new(size, seed, 1.0, 1.0) : glass(size, seed);
  if (sim == NULL) {
    fprintf(stderr, "no model\n");
    return 1;
  }
  const uint32_t n = kv_len(sim);
  const uint32_t k = kv_gpu_k(sim);
  printf("{\"n\":%u,\"k\":%u,", (unsigned)n, (unsigned)k);
  print_u32s("nbr", kv_gpu_nbr(sim), (size_t)n * k);
  printf(",");
  print_bits("w", kv_gpu_w(sim), (size_t)n * k);
  printf(",");
  print_bits("h", kv_gpu_h(sim), n);
  printf(",\"classes\":[");
  for (uint32_t c = 0; c < kv_gpu_classes(sim); ++c) {
    printf(c ? ",[" : "[");
    const uint32_t *nodes = kv_gpu_class_ptr(sim, c);
    for (uint32_t t = 0; t < kv_gpu_class_len(sim, c); ++t) printf(t ? ",%u" : "%u", (unsigned)nodes[t]);
    printf("]");
  }
  printf("],\"spins\":[");
  for (uint32_t i = 0; i < n; ++i) printf(i ? ",%d" : "%d", kv_spins(sim)[i]);
  printf("],\"shader\":\"");
  const char *text = kv_shader();
  for (uint32_t i = 0; i < kv_shader_len(); ++i) {
    const unsigned char c = (unsigned char)text[i];
    if (c == '"' || c == '\\')
      printf("\\%c", c);
    else if (c < 0x20)
      printf("\\u%04x", c);
    else
      putchar(c);
  }
  printf("\"}\n");
  kv_free(sim);
  return 0;
}
