/*
 * Builds a four-spin problem through the C API, prints its length, frees it.
 */
#include <kelvarin.h>
#include <stdio.h>

int main(void) {
  kv_builder *b = kv_builder_new(4);
  kv_builder_couple(b, 0, 1, 1.0);
  kv_sim *h = kv_builder_build(b, 1, 0.5);
  printf("spins %u\n", (unsigned)kv_len(h));
  kv_free(h);
  return 0;
}
