/* A C99 program that includes the public header and links against the shared
 * library only: the header must stay plain C and the exports must resolve. */
#include <kelvarin.h>
#include <math.h>
#include <stdio.h>

/* The first failing check prints file, line and expression and returns 1 from main, leaving any
   open handles unfreed. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

/* Checks run in order on one simulation handle and then one model handle, and many depend on state
   left by earlier calls. */
int main(void) {
  kv_builder *b = kv_builder_new(3);
  kv_sim *h;
  const int8_t *spins;
  int8_t up[3] = {1, 1, 1};
  kv_model *m;
  uint8_t text[4];
  CHECK(kv_version() == KV_VERSION_NUMBER && KV_VERSION_NUMBER > 0);
  CHECK(b != NULL);
  CHECK(kv_builder_couple(b, 0, 1, 1.0) == 1);
  CHECK(kv_builder_couple(b, 1, 2, 1.0) == 1);
  CHECK(kv_builder_bias(b, 0, 0.5) == 1);
  /* A coupling from a spin to itself is refused with 0. */
  CHECK(kv_builder_couple(b, 1, 1, 1.0) == 0);
  h = kv_builder_build(b, 7, 1.0);
  CHECK(h != NULL);
  CHECK(kv_len(h) == 3);
  CHECK(kv_set_spins(h, up, 3) == 1);
  /* All +1 gives -(1 + 1) from the couplings and -0.5 from the bias, the ground energy, since
     every term is at its minimum. */
  CHECK(kv_energy(h) == -2.5);
  spins = kv_spins(h);
  CHECK(kv_sweep(h, 4) == 4);
  /* Sweeping leaves the spins buffer in place, so the earlier pointer stays the same. */
  CHECK(kv_spins(h) == spins);
  /* Four sweeps over three spins make 12 updates. */
  CHECK(kv_ledger_updates(h) == 12);
  CHECK(!isnan(kv_anneal(h, 4, 2, 0.1, 2.0)));
  /* Spin index 3 is out of range for three spins, and the field comes back NaN. */
  CHECK(isnan(kv_field(h, 3)));
  CHECK(kv_tabu(h, 20, 0, 0) == -2.5);
  CHECK(kv_tabu_iterations(h) == 20);
  CHECK(kv_popanneal(h, 16, 1, 8, 2.0) == kv_energy(h));
  CHECK(kv_popanneal_rho(h) >= 1.0);
  CHECK(!isnan(kv_popanneal_ln_z(h)));
  /* Because all +1 meets every term's minimum, each bound below reaches -2.5 exactly, except sdp,
     which may sit up to 0.1 below. */
  CHECK(kv_bound_decoupled(h) == -2.5);
  CHECK(kv_bound_forest(h, 5) == -2.5);
  CHECK(kv_bound_odd_cycle(h, 3) == -2.5);
  CHECK(kv_bound_sdp(h, 50, 1) <= -2.5 && kv_bound_sdp(h, 50, 1) > -2.6);
  CHECK(kv_branch(h, 1000) == -2.5);
  CHECK(kv_branch_proved(h) == 1 && kv_branch_nodes(h) > 0);
  CHECK(kv_scratch(8) != NULL);
  kv_free(h);
  kv_free(NULL);

  m = kv_model_new();
  CHECK(m != NULL);
  CHECK(kv_model_binary(m) == 0);
  /* With lower bound 2 above upper bound 1 the integer is refused, and before any solve index 0
     has no value. */
  CHECK(kv_model_integer(m, 2, 1) == KV_NO_INDEX && kv_model_value(m, 0) == KV_NO_VALUE);
  CHECK(kv_model_integer_as(m, 0, 5, KV_ENCODING_DOMAIN_WALL + 1) == KV_NO_INDEX);
  CHECK(kv_model_lit(m, 0, 2) == 0);
  /* The error text is cut to the 4-byte buffer, and the return value is the count written. */
  CHECK(kv_model_error(m, text, 4) == 4 && text[0] == '\'' && text[1] == 'v');
  CHECK(kv_model_var(m, 0) == 1 && kv_model_lit(m, 0, 1) == 1);
  CHECK(kv_model_close(m, KV_COUNT_AT_MOST_ONE, 0) == 1 && kv_model_lits(m) == 0);
  CHECK(kv_model_penalty(m) == 2.0);
  CHECK(kv_model_compile(m) == 2 && kv_model_caveats(m) == 0 && kv_model_ancillas(m) == 0);
  /* A NULL buffer of size 0 asks for the full length; a 4-byte buffer gets only its first four
     bytes. */
  CHECK(kv_model_kvp(m, NULL, 0) > 6 && kv_model_kvp(m, text, 4) == 4 && text[0] == 'k');
  CHECK(kv_model_solve(m, 1) == 1 && kv_model_solve_with(m, 1, 1, 0, 0.0, 0.0) == 0);
  CHECK(kv_model_feasible(m) == 1 && kv_model_violations(m) == 0 && kv_model_soft_cost(m) == 0.0);
  CHECK(kv_model_value(m, 0) >= 0 && kv_model_value(m, 0) <= 1 && kv_model_energy(m) == kv_model_energy(m));
  CHECK(kv_model_violation(m, 0, text, 4) == 0 && kv_model_violation_is_hard(m, 0) == 1);
  /* The amount compares unequal to itself, so it is NaN. */
  CHECK(kv_model_violation_amount(m, 0) != kv_model_violation_amount(m, 0));
  CHECK(kv_model_caveat(m, 0, text, 4) == 0);
  kv_model_free(m);
  printf("c client ok\n");
  return 0;
}
