/*
 * kelvarin: sampling and optimisation of Ising models, and compilation of
 * constrained discrete problems into them.
 *
 * Energy convention: E(s) = -sum_i h_i s_i - sum_{i<j} J_ij s_i s_j with spins
 * s_i in {-1, +1}; a positive coupling favours equal spins, a positive bias +1.
 *
 * Conventions shared by every export:
 *  - A null handle is accepted and gives the neutral result: 0 for counts,
 *    flags and lengths, NULL for pointers, quiet NaN for reals (unless stated).
 *  - A rejected call returns its failure value and changes nothing.
 *  - Spins cross the boundary as int8_t arrays of -1/+1 in node order.
 *  - Text or bytes copied to a caller buffer (dst, cap): a NULL dst asks for
 *    the full length; otherwise min(cap, length) bytes are copied (no
 *    terminating zero) and that count is returned. The count's type is the
 *    export's return type: uint32_t for texts (error, caveat, violation and
 *    finding texts), uint64_t for the program text and OMMX bytes, size_t for
 *    certificate findings.
 *  - Counts and indices are uint32_t, seeds uint64_t, reals double, success
 *    flags int32_t 1 or 0, unless an export says otherwise.
 *  - A handle must be used by one thread at a time; distinct handles are
 *    independent. The exceptions are the read-only family of kv_anneal_reads,
 *    which several threads may call on one handle at once, and the stop
 *    requests (kv_stop and its kin, see "Stopping a long run"), which any
 *    thread or a signal handler may make while another export runs. The
 *    library starts no threads and reads no files.
 *  - Results are reproducible bit for bit from the inputs and seeds.
 */
#ifndef KELVARIN_H
#define KELVARIN_H

#include <stddef.h>
#include <stdint.h>

#if defined(KV_BUILDING_LIBRARY)
#define KV_API __attribute__((visibility("default")))
#else
#define KV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*======  Version and named codes  ======*/

#define KV_VERSION_MAJOR 0
#define KV_VERSION_MINOR 1
#define KV_VERSION_PATCH 0
/** MAJOR * 10000 + MINOR * 100 + PATCH, as kv_version returns it. */
#define KV_VERSION_NUMBER (KV_VERSION_MAJOR * 10000 + KV_VERSION_MINOR * 100 + KV_VERSION_PATCH)

/** Spin encodings of a discrete variable (kv_model_integer_as, kv_model_categorical_as). */
#define KV_ENCODING_ONE_HOT 0u
#define KV_ENCODING_BINARY 1u
#define KV_ENCODING_DOMAIN_WALL 2u

/** Counting constraint kinds (kv_model_close, kv_model_close_soft). */
#define KV_COUNT_EXACTLY 0u
#define KV_COUNT_AT_MOST 1u
#define KV_COUNT_AT_LEAST 2u
#define KV_COUNT_EXACTLY_ONE 3u
#define KV_COUNT_AT_MOST_ONE 4u
#define KV_COUNT_ALL_DIFFERENT 5u

/** Senses of a linear constraint (kv_model_linear_close, kv_model_linear_close_soft). */
#define KV_LINEAR_AT_MOST 0u
#define KV_LINEAR_EQUAL 1u
#define KV_LINEAR_AT_LEAST 2u

/** A certification verdict (kv_cert_verdict, kv_model_cert_verdict): none made
 *  yet, the draws pass, they fail, or they cannot tell (too few or too
 *  correlated draws). */
#define KV_VERDICT_NONE 0u
#define KV_VERDICT_PASSED 1u
#define KV_VERDICT_FAILED 2u
#define KV_VERDICT_INCONCLUSIVE 3u

/** The failure value of the exports that return an index (the declaring exports). */
#define KV_NO_INDEX 0xFFFFFFFFu
/** The failure value of kv_model_value. */
#define KV_NO_VALUE INT64_MIN

/** Options of kv_model_ommx_model_as and kv_model_from_ommx_as, combined with |.
 *  KV_OMMX_SENSE keeps the objective's sense: written as the model means it
 *  (sense 2 for a maximising model, kv_model_set_sense), and read into the
 *  model. KV_OMMX_ONE_HOT writes a categorical as one-hot binaries and reads
 *  such families back as categoricals. KV_OMMX_ONE_SPIN reads binaries as
 *  one-spin binaries (kv_model_binary_as). */
#define KV_OMMX_SENSE 1u
#define KV_OMMX_ONE_HOT 2u
#define KV_OMMX_ONE_SPIN 4u

/** Which report the kv_model_report_ readers read: the stored answer's
 *  (made by the last successful solve) or the last kv_model_evaluate's. */
#define KV_REPORT_ANSWER 0u
#define KV_REPORT_EVALUATION 1u

/** Problem-file formats (kv_read, kv_write, kv_format_guess); KV_FORMAT_UNKNOWN is
 *  kv_format_guess's failure value. */
#define KV_FORMAT_KVP 0u
#define KV_FORMAT_OMMX 1u
#define KV_FORMAT_GSET 2u
#define KV_FORMAT_QUBO 3u
#define KV_FORMAT_COO 4u
#define KV_FORMAT_MTX 5u
#define KV_FORMAT_UNKNOWN 0xFFFFFFFFu

/** How a problem's variables map to spins (kv_vartype, kv_set_terms): as they
 *  are, or x = (1 + s) / 2. */
#define KV_VARTYPE_SPIN 0u
#define KV_VARTYPE_BINARY 1u

/** What a problem asks of its objective (kv_sense, kv_set_terms). */
#define KV_SENSE_MINIMISE 0u
#define KV_SENSE_MAXIMISE 1u

/** How a sweep updates a spin (kv_set_rule, kv_replicas_set_rule); see
 *  "Update rules" under Samplers. */
#define KV_RULE_HEAT_BATH 0u
#define KV_RULE_METROPOLIS 1u

/** kv_read's flags: read an OMMX instance's objective alone even when it has constraints. */
#define KV_READ_DROP_CONSTRAINTS 1u

/** A pairwise model being assembled; consumed by kv_builder_build. */
typedef struct kv_builder kv_builder;
/** A simulation handle: one graph, its spins and everything computed on it. */
typedef struct kv_sim kv_sim;
/** A model handle: a constrained discrete problem being described, its literal
 *  buffer and the text of its last error. */
typedef struct kv_model kv_model;

/** The version of the library that is loaded, as KV_VERSION_NUMBER: a host can
 *  compare it with the header it was compiled against. */
KV_API uint32_t kv_version(void);

/** The instruction-set path the sweep kernels take in this process: "scalar",
 *  "avx2" or "avx512", the widest this processor runs unless the environment
 *  variable KELVARIN_CPU names a narrower one it runs. Every path gives the same
 *  bits; they differ only in speed. @return a static, NUL-terminated text. */
KV_API const char *kv_cpu_path(void);

/*======  Errors and messages  ======*/

/* An export reports failure by its return value: NULL for a handle, 0 for a
 * flag, count or length, KV_NO_INDEX for an index, KV_NO_VALUE for
 * kv_model_value, the quiet NaN for a real; each export's @return names its
 * cases. Why it failed is a UTF-8 sentence in one of three texts, read under
 * the caller-buffer convention:
 *
 *   text            kept         written by                     emptied
 *   kv_last_error   per thread   the builder, handle, sampler,  when one of those exports
 *                                many-read, population-         starts (a NULL handle or
 *                                annealing, exact, bound,       builder leaves it as it was)
 *                                branch, replica-exchange,
 *                                certification, generator and
 *                                problem-file exports
 *   kv_model_error  per model    the modelling, answer, report, by the exports whose docs
 *                   handle       model-certification and model  say so (kv_model_fix,
 *                                OMMX-export exports, where     kv_model_compile, ...);
 *                                their docs promise a message   the others leave it
 *   kv_ommx_error   per thread   kv_ommx_read,                  by a successful read
 *                                kv_model_from_ommx
 *
 * Telling a failure from a legitimate value: the first family empties
 * kv_last_error when a call starts, so a failure value with an empty text is
 * the answer itself (kv_exact_log_z at a NaN beta is NaN), and a non-empty
 * text means the call failed for that reason. A model handle's text is only meaningful right after an export that
 * promises a message returned its failure value: the others may leave an
 * earlier call's text in place. Running out of memory inside an export is
 * caught and reported like any failure, as "out of memory while {doing}: ..."
 * in the family's text (or a failure value alone where the export has no
 * text); nothing is thrown across the boundary. A condition that checked
 * input cannot reach (an internal invariant) prints a diagnostic to standard
 * error and aborts. */

/*======  Builder  ======*/

/** New builder for n spins with zero biases. @return NULL when n is 0. */
KV_API kv_builder *kv_builder_new(uint32_t n);

/** Adds value to the bias of spin i (biases accumulate).
 *  @return 1, or 0 when the builder is NULL or holds a QUBO (kv_builder_qubo),
 *  value is not finite, the bias it makes is not (a mend: sums that overflowed
 *  were once kept), or i >= n. */
KV_API int32_t kv_builder_bias(kv_builder *builder, uint32_t i, double value);

/** Adds coupling J between spins i and j; repeated and reversed pairs are summed by build.
 *  @return 1, or 0 when the builder is NULL or holds a QUBO, i == j, J is not
 *  finite, or i or j >= n. */
KV_API int32_t kv_builder_couple(kv_builder *builder, uint32_t i, uint32_t j, double J);

/** Adds h[k] to the bias of spin i[k] for k = 0 .. count-1, in order: the same
 *  result, bit for bit, as count calls of kv_builder_bias. All or nothing: every
 *  entry is checked first, and one bad entry adds none.
 *  @return 1, or 0 (builder unchanged) when the builder is NULL, an array is NULL
 *  while count > 0, or any h[k] is not finite, makes a bias that is not, or
 *  i[k] >= n. count 0 returns 1. */
KV_API int32_t kv_builder_biases(kv_builder *builder, const uint32_t *i, const double *h, uint64_t count);

/** Adds the couplings (i[k], j[k], J[k]) for k = 0 .. count-1, in order: the same
 *  result, bit for bit, as count calls of kv_builder_couple. All or nothing: every
 *  entry is checked first, and one bad entry adds none.
 *  @return 1, or 0 (builder unchanged) when the builder is NULL, an array is NULL
 *  while count > 0, any i[k] == j[k], J[k] is not finite, i[k] or j[k] >= n, or
 *  memory runs out. count 0 returns 1. */
KV_API int32_t kv_builder_couplings(kv_builder *builder, const uint32_t *i, const uint32_t *j, const double *J,
                                    uint64_t count);

/** Adds the entries of a QUBO, v[k] x_i[k] x_j[k] for k = 0 .. count-1 over
 *  x in {0, 1}^n (i[k] == j[k] is the linear term v[k] x_i), to a builder that
 *  holds no spin biases or couplings. kv_builder_build then makes the model
 *  exactly as kv_read makes it from a qubo file with the same entries in the
 *  same order and constant 0 (see "Problem files"): its vartype is
 *  KV_VARTYPE_BINARY and its offset -E(all spins -1), so that energy + offset
 *  is the QUBO's energy; a caller's constant C is then added as
 *  (C + offset) + 0.0 with kv_set_terms. All or nothing, as kv_builder_couplings.
 *  @return 1, or 0 (builder unchanged, the reason in kv_last_error) when the
 *  builder is NULL, an array is NULL while count > 0, the builder holds spin
 *  entries, any v[k] is not finite, a linear term's sum is not, or an index
 *  >= n. count 0 returns 1. */
KV_API int32_t kv_builder_qubo(kv_builder *builder, const uint32_t *i, const uint32_t *j, const double *v,
                               uint64_t count);

/** Builds the graph and a simulation handle whose initial spins are drawn from seed.
 *  The builder is freed and must not be used again; beta is stored without a range test.
 *  A model whose merged couplings or energy range are not finite is refused (a
 *  mend: such a graph was once built, and its energies were infinite).
 *  @return the new handle (free with kv_free), or NULL for a NULL builder, or
 *  with the reason in kv_last_error for a coupling that merges to infinity or
 *  biases and couplings whose magnitudes add up to it (the builder is freed
 *  all the same). */
KV_API kv_sim *kv_builder_build(kv_builder *builder, uint64_t seed, double beta);

/** Frees a builder that was not built. NULL is ignored. */
KV_API void kv_builder_free(kv_builder *builder);

/*======  Simulation handle  ======*/

/** Copies why the calling thread's last failed simulation-family export failed
 *  (UTF-8, caller-buffer convention). The exports that can fail for a reason
 *  other than a NULL handle or builder (the builder exports, set_spins, field,
 *  scratch, sweep, anneal, tabu, the many-read exports, kv_beta_range,
 *  population annealing, the exact solvers, the bounds, branch, certification,
 *  replica exchange, the generators and the z1 grid) set it when they return
 *  their failure value and empty it when they succeed; a NULL handle leaves it
 *  as it was. The text is per thread, like kv_ommx_error's (see "Errors and
 *  messages" above).
 *  @return with a NULL dst the full length, else the count copied; 0 when empty. */
KV_API uint32_t kv_last_error(uint8_t *dst, uint32_t cap);

/** Releases a handle and everything cached in it. NULL is ignored. */
KV_API void kv_free(kv_sim *handle);

/** Number of spins n (low 32 bits). @return 0 for NULL. */
KV_API uint32_t kv_len(const kv_sim *handle);

/** Same as kv_len. */
KV_API uint32_t kv_nodes(const kv_sim *handle);

/** The handle's n spins. The pointer stays valid until kv_free; the contents
 *  change with every operation that writes spins. @return NULL for NULL. */
KV_API const int8_t *kv_spins(const kv_sim *handle);

/** Replaces the spins. Every byte must be -1 or +1 and len must equal n.
 *  @return 1, or 0 (handle unchanged) for NULL arguments, a wrong len or a bad byte. */
KV_API int32_t kv_set_spins(kv_sim *handle, const int8_t *spins, uint32_t len);

/** Sets the inverse temperature of the next sweep (no range test). NULL is ignored. */
KV_API void kv_set_beta(kv_sim *handle, double beta);

/** Energy of the current spins. @return 0.0 for NULL. */
KV_API double kv_energy(const kv_sim *handle);

/** Local field h_i + sum_j J_ij s_j of spin i. @return NaN for NULL or i >= n. */
KV_API double kv_field(const kv_sim *handle, uint32_t i);

/** Mean spin. @return 0.0 for NULL, NaN for a handle with no spins. */
KV_API double kv_magnetization(const kv_sim *handle);

/** Known ground-state energy (planted instances). @return NaN for NULL or when unknown. */
KV_API double kv_ground_energy(const kv_sim *handle);

/** Copies the n biases of the handle's graph into h (capacity entries at most).
 *  @return the count copied, or n when h is NULL; 0 for a NULL handle. */
KV_API uint32_t kv_biases(const kv_sim *handle, double *h, uint32_t capacity);

/** Copies the merged couplings of the handle's graph, each pair once with i < j in
 *  ascending (i, j) order, into i, j and J (capacity entries at most). Building
 *  n spins with these biases and couplings gives the same graph bit for bit.
 *  The handle is only read (threads: see kv_anneal_reads).
 *  @return the count copied, or the number of pairs when any array is NULL;
 *  0 for a NULL handle. */
KV_API uint64_t kv_couplings(const kv_sim *handle, uint32_t *i, uint32_t *j, double *J, uint64_t capacity);

/** This thread's scratch buffer, grown (zero-filled, old bytes kept) to at least len
 *  bytes; it never shrinks. Valid on this thread until a call with a larger len or
 *  thread exit. The pointer for a never-grown buffer is non-NULL but not dereferenceable.
 *  @return NULL only when the memory cannot be had. */
KV_API uint8_t *kv_scratch(uint32_t len);

/** The handle's sweep total: the sweeps kv_sweep, kv_anneal and kv_certify ran
 *  on it, which feeds their next derived seed. @return it, 0 for NULL. */
KV_API uint64_t kv_sweeps(const kv_sim *handle);

/*======  Stopping a long run  ======*/

/* A long run can be stopped from another thread or from a signal handler.
 * kv_stop(h) sets a flag in the handle with one lock-free atomic store, so it
 * is safe in a signal handler and from any thread while another export runs
 * on h; every long run on h looks at the flag between two of its steps and,
 * when it is set, ends there with what it has:
 *
 *   export                      looks before each          a stopped call returns
 *   kv_sweep, kv_sweep_record   sweep                      the sweep total, grown by the sweeps run
 *   kv_anneal                   sweep                      the best energy seen in the sweeps run
 *   kv_tabu, kv_tabu_seeded,    iteration                  the best energy of the iterations run
 *   kv_tabu_multistart
 *   kv_popanneal(_seeded)       replica's sweeps           the best energy so far; ln Z and rho so far
 *   kv_anneal_reads,            read, and sweep or         the reads completed; the read it cut
 *   kv_tabu_reads(_from),       iteration within a read    short is dropped, its row left as it was
 *   kv_tabu_multistart_reads
 *
 * Replica exchange (kv_replicas_stop) and model solving (kv_model_stop) have
 * flags of their own, looked at before each round and each sweep.
 *
 * A stopped call is not a failure: kv_last_error stays empty, and the handle
 * is valid and in exactly the state a run of the steps it completed leaves
 * (spins, sweep total, ledger, cached result), so later calls go on as they
 * would after such a run. kv_anneal that stops leaves the beta of its last
 * sweep's rung instead of beta_max. The flag stays set until kv_stop_clear: a call
 * started meanwhile stops at its first look, having run no step (kv_anneal and
 * kv_tabu then return their random start), so a stop made just before a call
 * begins is not lost. To tell a stopped call from a finished one, compare what
 * it did with what was asked: kv_sweeps for kv_sweep and kv_anneal,
 * kv_tabu_iterations, kv_popanneal_steps, the reads or rounds returned.
 * Without a stop every result is, bit for bit, what it always was. */

/** Asks every long run on the handle to stop at its next look (see above).
 *  Async-signal-safe; may be called from any thread while an export runs on
 *  the handle. NULL is ignored. */
KV_API void kv_stop(kv_sim *handle);

/** Withdraws a stop request, so that the next run goes the distance. Not to be
 *  called while an export runs on the handle. NULL is ignored. */
KV_API void kv_stop_clear(kv_sim *handle);

/** @return 1 while a stop request is pending on the handle, else 0 (0 for NULL).
 *  Safe from any thread, like kv_stop. */
KV_API int32_t kv_stopped(const kv_sim *handle);

/*======  Samplers  ======*/

/* Randomness. kv_sweep, kv_anneal and kv_certify continue the handle's chain:
 * each seeds its generator from the handle's seed and sweep total (sweeps *
 * 0x9E3779B97F4A7C15 XOR seed) and adds the sweeps it ran, so consecutive calls
 * draw fresh numbers while a new handle with the same seed repeats history.
 * kv_tabu and kv_popanneal repeat from the handle's seed: the same call on the
 * same graph gives the same result every time. */

/* Update rules. A sweep visits the spins class by class of the graph's colouring
 * and draws one uniform u per spin; the rule decides from u and the spin's field
 * f = h_i + sum_j J_ij s_j. Heat-bath (KV_RULE_HEAT_BATH, every handle's and
 * run's rule until set otherwise) makes the spin +1 when u < 1 / (exp(-2 beta f)
 * + 1); with it every export gives, bit for bit, what it always gave.
 * Metropolis (KV_RULE_METROPOLIS) flips spin s_i when dE = (2 s_i) * f, the
 * energy change of the flip, is <= 0, and otherwise when u < exp((-beta) * dE),
 * the product rounded once and exp the C library's; a NaN dE never flips. Both
 * draw the same uniforms in the same order, so a sweep leaves the random stream
 * where the other rule would, and both give the same bits on every
 * instruction-set path (kv_cpu_path). The rule of a handle is read by kv_sweep,
 * kv_sweep_record, kv_anneal, kv_anneal_reads and kv_anneal_reads_from, and
 * kept by kv_save / kv_load; population annealing and certification sweep by
 * heat-bath whatever it is. */

/** Sets the update rule of the handle's later sweeps: KV_RULE_HEAT_BATH or
 *  KV_RULE_METROPOLIS. Not while another export runs on the handle.
 *  @return 1, or 0 (rule unchanged) for NULL or an unknown code (the reason
 *  in kv_last_error). */
KV_API int32_t kv_set_rule(kv_sim *handle, uint32_t rule);

/** @return the handle's update rule (a KV_RULE_ code), UINT32_MAX for NULL. */
KV_API uint32_t kv_rule(const kv_sim *handle);

/** Runs count chromatic sweeps of the handle's update rule at its beta, continuing its
 *  reproducible random stream; count 0 changes nothing. A stop (kv_stop) ends
 *  it between sweeps, as kv_sweep of the sweeps run would have ended.
 *  @return the handle's new total of sweeps, 0 for NULL. */
KV_API uint64_t kv_sweep(kv_sim *handle, uint32_t count);

/** Runs count sweeps exactly as kv_sweep(handle, count) would (the same spins, sweep
 *  total and ledger afterwards) and records the chain on the way: after sweep t,
 *  energy[t] is kv_energy and magnetization[t] is kv_magnetization of the spins.
 *  Either array may be NULL; each non-NULL one must hold count doubles. A stop
 *  ends it between sweeps; the entries of the sweeps not run are not written.
 *  @return the handle's new total of sweeps, 0 for NULL (nothing written). */
KV_API uint64_t kv_sweep_record(kv_sim *handle, uint32_t count, double *energy, double *magnetization);

/** Anneals along a geometric ladder of rungs inverse temperatures from beta_min to
 *  beta_max with sweeps sweeps each; the handle keeps the best spins seen, its sweep
 *  total grows by rungs * sweeps and its beta becomes beta_max. A stop ends it
 *  between sweeps: the spins are the best of the sweeps run, the sweep total
 *  grows by those sweeps (kv_sweeps tells how many) and beta is that of the
 *  rung of the last sweep run (the first rung's when none ran).
 *  @return the best energy, or NaN (nothing changed) for NULL, rungs < 2, sweeps 0,
 *  beta_min <= 0, beta_min >= beta_max, a NaN bound or an infinite one (a mend:
 *  beta_max = inf was once annealed, as no other ladder export allows), or when memory for the
 *  ladder or the sampler runs out ("out of memory while annealing: ..." in
 *  kv_last_error). */
KV_API double kv_anneal(kv_sim *handle, uint32_t rungs, uint32_t sweeps, double beta_min, double beta_max);

/** Tabu search from a random start drawn from the handle's seed (not its sweep
 *  chain, so the same arguments repeat the result). iterations 0 runs one
 *  iteration; tenure 0 picks max(n / 10, 10); restart_after 0 never restarts on
 *  stalling. The handle takes the best spins and caches the result; the ledger
 *  grows by n per selection scan; sweeps and beta are unchanged. A stop ends it
 *  between iterations, exactly as a search of the iterations run would end
 *  (kv_tabu_iterations tells how many).
 *  @return the best energy, or NaN (nothing changed) for NULL or when memory runs out. */
KV_API double kv_tabu(kv_sim *handle, uint32_t iterations, uint32_t tenure, uint32_t restart_after);

/** kv_tabu with the random start drawn from seed instead of the handle's seed, so
 *  independent runs need no new handle; kv_tabu_seeded(h, ..., s) with the seed h
 *  was created with is kv_tabu(h, ...). The result is cached as by kv_tabu.
 *  @return the best energy, or NaN (nothing changed) for NULL or when memory runs out. */
KV_API double kv_tabu_seeded(kv_sim *handle, uint32_t iterations, uint32_t tenure, uint32_t restart_after,
                             uint64_t seed);

/** Multistart tabu search: the search kv_tabu_seeded(handle, iterations, tenure,
 *  0, seed) makes, from the same random start, until its trajectory goes
 *  restart_after iterations without a new best of its own (0 picks
 *  max(1000, 10 n)); the trajectory's best then joins a set of the 8 best
 *  distinct states found, and the search goes on from one of them picked at
 *  random with 2% to 15% of its spins flipped and the tenure redrawn between
 *  half and 1.5 times tenure's, until the iterations are spent. Every draw
 *  comes from seed, so the same arguments repeat the result on any machine.
 *  The handle, cache, ledger and stops are as for kv_tabu (kv_tabu_iterations
 *  counts its iterations).
 *  @return the best energy, or NaN (nothing changed) for NULL or when memory runs out. */
KV_API double kv_tabu_multistart(kv_sim *handle, uint32_t iterations, uint32_t tenure, uint32_t restart_after,
                                 uint64_t seed);

/** Iterations of the last kv_tabu on this handle: those asked for, fewer when
 *  a stop ended it. @return that count, or 0 for NULL or when kv_tabu has not run. */
KV_API uint64_t kv_tabu_iterations(const kv_sim *handle);

/** Runs reads independent anneals on the handle's graph. Read r is exactly what a
 *  fresh handle built from the same graph with seed seeds[r] gives from one
 *  kv_anneal(rungs, sweeps, beta_min, beta_max): a random start drawn from
 *  seeds[r], then the geometric ladder. Row r of samples (reads x n int8_t, row
 *  after row) receives that read's best spins and energies[r] their energy, which
 *  is the value kv_anneal returns. The handle is only read: this is the one
 *  family of exports (with kv_tabu_reads, kv_beta_range, kv_biases and
 *  kv_couplings) that several threads may call on the same handle at once, each
 *  with its own output arrays, as long as no other export runs on it meanwhile.
 *  A stop (kv_stop on the handle) ends every such call between sweeps: the
 *  read it cuts short is dropped, and its row and those after it are left as
 *  they were.
 *  @return the reads completed, rows 0 .. result-1 filled; 0 for NULL arguments,
 *  reads 0, or ladder arguments kv_anneal refuses; fewer than reads when memory
 *  runs out (the reason in kv_last_error) or a stop came (kv_last_error empty). */
KV_API uint32_t kv_anneal_reads(const kv_sim *handle, uint32_t reads, const uint64_t *seeds, uint32_t rungs,
                                uint32_t sweeps, double beta_min, double beta_max, int8_t *samples,
                                double *energies);

/** kv_anneal_reads from given starts: read r is the read kv_anneal_reads makes
 *  with seeds[r], its random start replaced by a start (the draws of its sweeps
 *  stay those of seeds[r], so a read is reproducible from its seed and its
 *  start). starts holds start_rows rows of n spins of -1 or +1: one row shared
 *  by every read, or reads rows, one per read. A read's best is never above its
 *  start's energy. Threads and stops as for kv_anneal_reads.
 *  @return as kv_anneal_reads; also 0 with a message for NULL starts, a
 *  start_rows other than 1 or reads, or a spin that is not -1 or +1. */
KV_API uint32_t kv_anneal_reads_from(const kv_sim *handle, uint32_t reads, const uint64_t *seeds,
                                     const int8_t *starts, uint32_t start_rows, uint32_t rungs, uint32_t sweeps,
                                     double beta_min, double beta_max, int8_t *samples, double *energies);

/** Runs reads independent tabu searches on the handle's graph. Read r is exactly
 *  what kv_tabu(iterations, tenure, restart_after) gives on a fresh handle built
 *  from the same graph with seed seeds[r]: row r of samples (reads x n) receives
 *  its best spins and energies[r] their energy. The handle is only read, and
 *  several threads may call this on one handle at once (see kv_anneal_reads).
 *  A stop ends it between iterations, as it ends kv_anneal_reads.
 *  @return the reads completed, as for kv_anneal_reads. */
KV_API uint32_t kv_tabu_reads(const kv_sim *handle, uint32_t reads, const uint64_t *seeds, uint32_t iterations,
                              uint32_t tenure, uint32_t restart_after, int8_t *samples, double *energies);

/** kv_tabu_reads from given starts: read r is the read kv_tabu_reads makes with
 *  seeds[r], its random start replaced by a start (the draws of its restarts
 *  stay those of seeds[r], so a read is reproducible from its seed and its
 *  start, and the start seeds[r] would draw gives exactly kv_tabu_reads' read).
 *  starts holds start_rows rows of n spins of -1 or +1: one row shared by every
 *  read, or reads rows, one per read. A read's best is never above its start's
 *  energy. Threads and stops as for kv_tabu_reads.
 *  @return as kv_tabu_reads; also 0 with a message for NULL starts, a
 *  start_rows other than 1 or reads, or a spin that is not -1 or +1. */
KV_API uint32_t kv_tabu_reads_from(const kv_sim *handle, uint32_t reads, const uint64_t *seeds,
                                   const int8_t *starts, uint32_t start_rows, uint32_t iterations, uint32_t tenure,
                                   uint32_t restart_after, int8_t *samples, double *energies);

/** kv_tabu_reads with multistart searches: read r is exactly what
 *  kv_tabu_multistart(iterations, tenure, restart_after, seeds[r]) gives.
 *  Threads and stops as for kv_tabu_reads.
 *  @return as kv_tabu_reads. */
KV_API uint32_t kv_tabu_multistart_reads(const kv_sim *handle, uint32_t reads, const uint64_t *seeds,
                                         uint32_t iterations, uint32_t tenure, uint32_t restart_after,
                                         int8_t *samples, double *energies);

/** The seeds of reads first .. first+count-1 of a many-read run drawn from seed:
 *  read r gets splitmix64(seed + (r + 1) * 0x9E3779B97F4A7C15), where
 *  splitmix64(z) = z1 ^ (z1 >> 31) with z1 = (z0 ^ (z0 >> 27)) * 0x94D049BB133111EB
 *  and z0 = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9, all modulo 2^64. Nearby seeds
 *  and nearby reads give unrelated streams; the tool's --reads and the Python
 *  sample sets draw their seeds with this rule, so a read is the same wherever it runs.
 *  Writes count values to out; needs no handle and is safe from any thread.
 *  @return count, or 0 (nothing written) when out is NULL. */
KV_API uint64_t kv_read_seeds(uint64_t seed, uint64_t first, uint64_t count, uint64_t *out);

/** A default annealing range read from the coefficients. With dE_max = 2 max_i
 *  (|h_i| + sum_j |J_ij|), the largest energy change one flip can cost, and
 *  dE_min = 2 min(non-zero |h_i| and |J_ij|), the change a single smallest term
 *  makes, beta_min = ln 2 / dE_max (the costliest flip is accepted about half the
 *  time at the hottest rung) and beta_max = ln 100 / dE_min (the cheapest about
 *  1% of the time at the coldest). Scaling every coefficient by c > 0 divides
 *  both by c. The handle is only read (threads: see kv_anneal_reads).
 *  @return 1 with both written, or 0 with nothing written for NULL arguments, a
 *  model whose coefficients are all zero, or a range that is not finite. */
KV_API int32_t kv_beta_range(const kv_sim *handle, double *beta_min, double *beta_max);

/** Population annealing of population replicas along the linear ladder
 *  beta * k / steps, k = 0 .. steps, with sweeps Gibbs sweeps per replica and
 *  rung (each of population, sweeps and steps: 0 reads as 1), seeded from the
 *  handle's seed so the same arguments repeat the result. The handle takes the
 *  lowest-energy spins seen and caches ln Z and rho; its sweeps, beta and ledger
 *  are unchanged. A stop ends it before a replica's sweeps, with the best so
 *  far, and ln Z at the beta of the last rung resampled to
 *  (kv_popanneal_steps tells which).
 *  @return the best energy, or NaN (nothing changed) for NULL, a beta that is
 *  NaN, infinite or negative, or when memory runs out. */
KV_API double kv_popanneal(kv_sim *handle, uint32_t population, uint32_t sweeps, uint32_t steps, double beta);

/** kv_popanneal seeded from seed instead of the handle's seed, so independent runs
 *  (and an error bar on ln Z) need no new handle; with the seed h was created with it
 *  is kv_popanneal(h, ...). Caches ln Z and rho for the accessors below as kv_popanneal does.
 *  @return the best energy, or NaN (nothing changed) for NULL, a beta that is NaN,
 *  infinite or negative, or when memory runs out. */
KV_API double kv_popanneal_seeded(kv_sim *handle, uint32_t population, uint32_t sweeps, uint32_t steps, double beta,
                                  uint64_t seed);

/** Estimate of ln Z at the final beta of the last kv_popanneal.
 *  @return the estimate, or NaN for NULL, before any kv_popanneal, or when the
 *  run had no absolute estimate. */
KV_API double kv_popanneal_ln_z(const kv_sim *handle);

/** Family statistic rho (>= 1) of the last kv_popanneal: how few initial
 *  replicas the population descends from. @return rho, or NaN for NULL or
 *  before any kv_popanneal. */
KV_API double kv_popanneal_rho(const kv_sim *handle);

/** Resampling steps the last kv_popanneal made: steps, or fewer when a stop or
 *  a breakdown of the weights ended it early; ln Z is at beta * result / steps.
 *  @return the count, or 0 for NULL or before any kv_popanneal. */
KV_API uint32_t kv_popanneal_steps(const kv_sim *handle);

/** ln Z after each resampling step of the last population annealing on the
 *  handle: out[k - 1] estimates ln Z at beta * k / steps, for k = 1 ..
 *  kv_popanneal_steps (the free energy there is -ln Z / that beta); ln Z at
 *  beta 0 is n ln 2. Caller-buffer convention with values: a NULL out asks for
 *  the count. @return the count, or the values copied (min(cap, count)); 0 for
 *  NULL or before any population annealing. */
KV_API uint32_t kv_popanneal_ln_zs(const kv_sim *handle, double *out, uint32_t cap);

/* A population annealing run in steps. kv_popanneal_begin draws the initial
 * population of kv_popanneal_seeded(handle, population, sweeps, steps, beta,
 * seed) and keeps the run in the handle; kv_popanneal_advance continues it by
 * whole rungs (the ladder has steps + 1 of them, the first at beta 0). After
 * each call the handle holds, as kv_popanneal leaves it, the lowest-energy
 * spins seen so far and the run's results so far (kv_popanneal_ln_z, _rho,
 * _steps, _ln_zs); the run is dropped when its last rung ends. Begun and
 * advanced to its end, a run gives kv_popanneal_seeded's result bit for bit,
 * however its rungs were split, stopped or saved (kv_save) between calls. A
 * kv_popanneal cut short by a stop keeps its run too, so kv_popanneal_advance
 * finishes it. */

/** Begins a population annealing run on the handle, replacing any run in
 *  progress (arguments as kv_popanneal_seeded).
 *  @return 1, or 0 (nothing changed) for NULL, a beta that is NaN, infinite or
 *  negative, or when memory runs out. */
KV_API int32_t kv_popanneal_begin(kv_sim *handle, uint32_t population, uint32_t sweeps, uint32_t steps, double beta,
                                  uint64_t seed);

/** Continues the handle's run until rungs more rungs have had all their sweeps
 *  (rungs 0 does nothing), its ladder ends, or a stop (kv_stop) comes, looked
 *  at before each replica's sweeps; a rung cut short is finished by the next
 *  call. @return the rungs finished by this call; 0 for NULL or when no run is
 *  in progress (with a message), and 0 with the run dropped when memory runs
 *  out. */
KV_API uint32_t kv_popanneal_advance(kv_sim *handle, uint32_t rungs);

/** @return the rungs of the handle's run in progress not yet finished, 0 for
 *  NULL or when no run is in progress. */
KV_API uint32_t kv_popanneal_rungs_left(const kv_sim *handle);

/*======  Checkpoints  ======*/

/* A checkpoint is the whole state of a simulation handle (kv_save) or of a
 * replica-exchange run (kv_replicas_save) as bytes: loaded in any process on
 * any machine, the run continues bit for bit as the saved one would have, so
 * 2N sweeps (or rounds, or rungs) equal N, save, load, N. The library reads
 * and writes no files: write the bytes to a temporary file in the target's
 * directory, flush it to disk and rename it over the target, so that a crash
 * never leaves half a checkpoint (the Python package's save does so).
 *
 * Layout, every number little-endian and every real its IEEE-754 bits:
 *   8 bytes  "KVSTATE" and a zero byte
 *   u32      format version, 1
 *   u32      kind: 1 a simulation handle, 2 a replica-exchange run
 *   u64      payload length L
 *   L bytes  payload: the fields of the state in a fixed order, each list
 *            preceded by its u64 length
 *   u64      FNV-1a 64-bit hash of every byte before it
 *
 * A load refuses, with a message in kv_last_error and nothing made, bytes
 * that are not a checkpoint, another version or kind, truncated or extended
 * bytes, a hash that does not match, and fields that are inconsistent (spins
 * not -1 or +1, couplings out of range, sizes that disagree). A simulation
 * handle's checkpoint holds its graph and terms, spins, beta, update rule, seed,
 * sweep total, ledger, ground energy when known, the cached results of kv_tabu and
 * population annealing, and a population annealing run in progress; the
 * results of certification and branch and bound are not kept (run them
 * again). */

/** The handle's checkpoint (caller-buffer convention, rebuilt on every call).
 *  The handle is only read. @return as kv_write; 0 for NULL or when memory runs out. */
KV_API uint64_t kv_save(const kv_sim *handle, uint8_t *dst, uint64_t cap);

/** A handle from a checkpoint kv_save wrote: every export then gives what it
 *  gives on the saved handle. @return the handle (free with kv_free), or NULL
 *  with the reason in kv_last_error for NULL bytes, a checkpoint refused, or
 *  when memory runs out. */
KV_API kv_sim *kv_load(const uint8_t *bytes, uint64_t len);

/*======  Portfolio  ======*/

/* The best answer within a budget from several of the library's methods. The
 * portfolio drawn from a seed is a sequence of tasks in generations of four:
 * task 4g is an anneal from a random start, 4g + 1 a tabu search from the
 * elite (the best state of generations 0 .. g-1, a few percent of its spins
 * flipped; a random start when there is none), 4g + 2 a replica-exchange run
 * and 4g + 3 a population annealing, each with settings read from the model
 * (the beta range of kv_beta_range, more rungs for more spins), each
 * generation doing twice the work of the one before (from about 128 sweeps
 * a task, up to 2^14 times that). Task t runs from the seed
 * kv_read_seeds gives read t. A caller runs a generation's four tasks on any
 * threads, takes the lowest energy (the earliest task on ties) of those that
 * finished and its own elite, and goes on to the next generation: the answer
 * after any number of whole generations is the same on every machine and
 * for any number of threads. The tool's solve without a method and the
 * Python package's Ising.solve drive it so. */

#define KV_METHOD_ANNEAL 1u
#define KV_METHOD_TABU 2u
#define KV_METHOD_REPLICAS 3u
#define KV_METHOD_POPANNEAL 4u

/** @return the method of portfolio task task: a KV_METHOD_ code. */
KV_API uint32_t kv_portfolio_method(uint64_t task);

/** Runs portfolio task task drawn from seed on the handle's graph and writes
 *  the best state it saw to spins (n values) and its energy to energy. elite
 *  is NULL or the n spins of the best state of the generations before the
 *  task's (read by tabu tasks only). The handle is only read: several
 *  threads may run tasks on one handle at once (see kv_anneal_reads). A stop
 *  (kv_stop) ends the task between its steps with the best it saw, written
 *  as for a finished task.
 *  @return 1 when the task ran to its end, 0 when a stop cut it short
 *  (kv_last_error empty; spins and energy written), and 0 with nothing
 *  written and a message for NULL spins or energy, an elite spin that is not
 *  -1 or +1, or when memory runs out; 0 for a NULL handle. */
KV_API int32_t kv_portfolio_task(const kv_sim *handle, uint64_t seed, uint64_t task, const int8_t *elite,
                                 int8_t *spins, double *energy);

/*======  Exact solvers  ======*/

/** Exact ground energy by variable elimination over a min-fill order. The handle is only read.
 *  @return the ground energy, or NaN for NULL, when the order's width exceeds max_width, or when
 *  its tables could not be allocated. */
KV_API double kv_exact_ground(const kv_sim *handle, uint32_t max_width);

/** Writes the n spins (-1/+1) of one ground state to out (ties go to -1).
 *  @return 1, or 0 with nothing written for NULL handle or out, len != n, a width above max_width
 *  or tables that could not be allocated. */
KV_API int32_t kv_exact_ground_state(const kv_sim *handle, uint32_t max_width, int8_t *out, uint32_t len);

/** Exact ln Z at inverse temperature beta (used as given, without a range test).
 *  @return ln Z, or NaN for NULL, a width above max_width or tables that could not be allocated. */
KV_API double kv_exact_log_z(const kv_sim *handle, uint32_t max_width, double beta);

/** Width of the min-fill elimination order of the handle's graph; elimination costs grow as 2^width.
 *  @return the width, 0 for NULL. */
KV_API uint64_t kv_exact_width(const kv_sim *handle);

/*======  Bounds and branch and bound  ======*/

/** Lower bound on the ground energy with every bias and coupling at its own
 *  minimum: -sum|h_i| - sum|J_ij|. Changes nothing.
 *  @return the bound (0 for a graph without spins), NaN for NULL. */
KV_API double kv_bound_decoupled(const kv_sim *handle);

/** Lower bound from a decomposition of the couplings into spanning forests,
 *  each solved exactly, with the biases split among them and the split
 *  improved over `iterations` subgradient steps (0: the equal split only).
 *  Changes nothing. @return the best bound found (the exact ground energy when
 *  the graph has no couplings); NaN for NULL or when memory runs out. */
KV_API double kv_bound_forest(const kv_sim *handle, uint32_t iterations);

/** The decoupled bound raised by 2*min|J| for each frustrated cycle of at most
 *  max_length edges in an edge-disjoint family; max_length <= 2 gives the
 *  decoupled bound. Changes nothing. @return the bound; NaN for NULL or when
 *  memory runs out. */
KV_API double kv_bound_odd_cycle(const kv_sim *handle, uint32_t max_length);

/** Lower bound from the semidefinite relaxation: a dual point found by
 *  `iterations` mixing sweeps (0 counts as 1) from `seed` and proved positive
 *  definite under floating-point rounding, then re-verified. Reproducible from
 *  (graph, iterations, seed). Changes nothing.
 *  @return the verified bound (-0.0 for a graph without spins); NaN for NULL,
 *  when no dual point verifies, or when memory runs out (the d x d matrix,
 *  d = n or n + 1, may not fit). */
KV_API double kv_bound_sdp(const kv_sim *handle, uint32_t iterations, uint64_t seed);

/** Depth-first branch and bound from the handle's spins as incumbent, within
 *  node_limit search steps (0 counts as 1). Writes the best configuration into
 *  the handle's spins and caches the result for kv_branch_nodes and
 *  kv_branch_proved. @return its energy; NaN (nothing changed) for NULL or
 *  when memory runs out. */
KV_API double kv_branch(kv_sim *handle, uint64_t node_limit);

/** Search steps of the last kv_branch. @return 0 for NULL or before any run. */
KV_API uint64_t kv_branch_nodes(const kv_sim *handle);

/** @return 1 when the last kv_branch finished within its budget, so the
 *  handle's spins it wrote are a ground state; 0 otherwise, for NULL, or
 *  before any run. */
KV_API int32_t kv_branch_proved(const kv_sim *handle);

/*======  Replica exchange  ======*/

/* Parallel tempering over a copy of a simulation handle's graph: R replicas on
 * an ascending ladder of inverse temperatures beta_0 < ... < beta_{R-1}, the
 * "rungs". Replica k starts at rung k from its own random spins, drawn by a
 * Gibbs sampler seeded with the k-th 64-bit value (high word first) of the PCG
 * stream 0xA5E1 under the handle's seed. A round sweeps every replica once
 * (the sweep of kv_sweep, of the run's update rule: heat-bath unless
 * kv_replicas_set_rule says otherwise) at its rung's beta, then tries to swap the
 * configurations of neighbouring rungs: pairs (0,1), (2,3), ... on even rounds
 * and (1,2), (3,4), ... on odd ones (counting from 0), each accepted when a
 * uniform u from the PCG stream 0xA5E2 under the seed satisfies
 * u < exp((beta_k - beta_{k+1}) * (E_k - E_{k+1})); every attempt draws one u.
 * Results are reproducible bit for bit from the graph, ladder, seed and number
 * of rounds, however the rounds are split into calls. Readers "at rung k"
 * follow the swaps: they see whichever replica holds rung k now.
 *
 * A paired run (kv_replicas_new_paired) holds two copies of the run, each
 * its own ladder of R replicas and its own exchanges: copy 0 is the run
 * kv_replicas_new starts, copy 1 draws its replicas' seeds from the stream
 * 0xA5E3 and its exchanges from 0xA5E4. A round runs a round of each copy,
 * then, at every rung k from 0 up whose beta is at least cluster_beta_min,
 * makes one isoenergetic cluster move between the two configurations at rung
 * k: when they differ in d sites, 0 < d <= n / 2, a site drawn uniformly among
 * those d (one uniform of the stream 0xA5E5) seeds the cluster of differing
 * sites connected to it through nonzero couplings, and that cluster is swapped
 * between the two configurations (both flip it). Their total energy is
 * unchanged, so the move is always made; it does nothing, and draws nothing,
 * when the configurations are equal or differ in more than half the sites
 * (where such clusters usually span the graph, and swapping them exchanges
 * little more than the configurations). Such moves help most on sparse graphs
 * (lattices in 2 and 3 dimensions, random graphs of low degree) at rungs
 * cold enough that the differing sites do not percolate: the colder half of
 * the ladder is the usual choice. The readers without a copy argument read
 * copy 0, but for kv_replicas_round_trips (summed over both copies) and the
 * best seen (over both copies, copy 0's rungs first on ties). */

/** A replica-exchange run: its own copy of a graph, its replicas and tallies. */
typedef struct kv_replicas kv_replicas;

/** New run on a copy of sim's graph (sim is only read) over the count given
 *  inverse temperatures, which must be finite, >= 0 and strictly ascending.
 *  @return the run (free with kv_replicas_free), or NULL for a NULL sim or
 *  betas, count 0, a ladder breaking those rules, or when memory runs out;
 *  every refusal but a NULL sim leaves its reason in kv_last_error. */
KV_API kv_replicas *kv_replicas_new(const kv_sim *sim, const double *betas, uint32_t count, uint64_t seed);

/** New run over the geometric ladder of kv_anneal: count rungs from beta_min
 *  by the ratio (beta_max / beta_min)^(1 / (count - 1)).
 *  @return the run (free with kv_replicas_free), or NULL for a NULL sim,
 *  count < 2, beta_min <= 0, beta_max <= beta_min, a NaN or infinite bound,
 *  rungs that round to equal values, or when memory runs out; every refusal
 *  but a NULL sim leaves its reason in kv_last_error. */
KV_API kv_replicas *kv_replicas_new_geometric(const kv_sim *sim, uint32_t count, double beta_min, double beta_max,
                                              uint64_t seed);

/** New paired run (see above) on a copy of sim's graph over the count given
 *  inverse temperatures, as kv_replicas_new, with cluster moves at the rungs
 *  whose beta is at least cluster_beta_min (0 or -inf: every rung; +inf:
 *  none, leaving two independent runs side by side).
 *  @return the run (free with kv_replicas_free), or NULL for a NULL sim or
 *  betas, count 0, a ladder kv_replicas_new refuses, a NaN cluster_beta_min,
 *  or when memory runs out; every refusal but a NULL sim leaves its reason in
 *  kv_last_error. */
KV_API kv_replicas *kv_replicas_new_paired(const kv_sim *sim, const double *betas, uint32_t count, uint64_t seed,
                                           double cluster_beta_min);

/** Releases a run. NULL is ignored. */
KV_API void kv_replicas_free(kv_replicas *replicas);

/** Sets the update rule of every replica's sweeps from the next round on:
 *  KV_RULE_HEAT_BATH or KV_RULE_METROPOLIS (see "Update rules"); swaps are
 *  unchanged. Checkpoints keep it. Not while kv_replicas_run runs.
 *  @return 1, or 0 (rule unchanged) for NULL or an unknown code (the reason
 *  in kv_last_error). */
KV_API int32_t kv_replicas_set_rule(kv_replicas *replicas, uint32_t rule);

/** @return the run's update rule (a KV_RULE_ code), UINT32_MAX for NULL. */
KV_API uint32_t kv_replicas_rule(const kv_replicas *replicas);

/** Runs rounds rounds (0 runs one). With energies and/or magnetizations
 *  non-NULL, each receives rounds * R values, cap entries at least: entry
 *  r * R + k is the energy (mean spin) at rung k at the end of the r-th round
 *  of this call. Either may be NULL; cap is then ignored for it. A stop
 *  (kv_replicas_stop) ends it before a round: the rounds run are exactly those
 *  of a call asking for them, and the entries of the others are not written.
 *  @return the run's total of rounds, or 0 (nothing changed) for NULL or a
 *  recording array with cap < rounds * R (the reason in kv_last_error). */
KV_API uint64_t kv_replicas_run(kv_replicas *replicas, uint32_t rounds, double *energies, double *magnetizations,
                                uint64_t cap);

/** Asks kv_replicas_run to stop before its next round; the request stays
 *  until kv_replicas_stop_clear (see "Stopping a long run"). Async-signal-safe;
 *  may be called from any thread while kv_replicas_run runs. NULL is ignored. */
KV_API void kv_replicas_stop(kv_replicas *replicas);

/** Withdraws a stop request; not while kv_replicas_run runs. NULL is ignored. */
KV_API void kv_replicas_stop_clear(kv_replicas *replicas);

/** @return 1 while a stop request is pending, else 0 (0 for NULL); safe from any thread. */
KV_API int32_t kv_replicas_stopped(const kv_replicas *replicas);

/** Number of rungs R. @return 0 for NULL. */
KV_API uint32_t kv_replicas_count(const kv_replicas *replicas);

/** Number of spins n of the graph (low 32 bits). @return 0 for NULL. */
KV_API uint32_t kv_replicas_len(const kv_replicas *replicas);

/** Rounds run so far. @return 0 for NULL. */
KV_API uint64_t kv_replicas_rounds(const kv_replicas *replicas);

/** Inverse temperature of rung k. @return NaN for NULL or k >= R. */
KV_API double kv_replicas_beta(const kv_replicas *replicas, uint32_t k);

/** Energy of the configuration at rung k. @return NaN for NULL or k >= R. */
KV_API double kv_replicas_energy(const kv_replicas *replicas, uint32_t k);

/** Mean spin of the configuration at rung k. @return NaN for NULL, k >= R or
 *  a graph without spins. */
KV_API double kv_replicas_magnetization(const kv_replicas *replicas, uint32_t k);

/** Which replica (0 .. R-1, its starting rung) holds rung k.
 *  @return the replica, or KV_NO_INDEX for NULL or k >= R. */
KV_API uint32_t kv_replicas_label(const kv_replicas *replicas, uint32_t k);

/** Copies the n spins at rung k to out.
 *  @return 1, or 0 with nothing written for NULL replicas or out, k >= R or len != n. */
KV_API int32_t kv_replicas_spins(const kv_replicas *replicas, uint32_t k, int8_t *out, uint32_t len);

/** Swaps tried between rungs k and k + 1. @return 0 for NULL or k >= R - 1. */
KV_API uint64_t kv_replicas_attempts(const kv_replicas *replicas, uint32_t k);

/** Swaps accepted between rungs k and k + 1. @return 0 for NULL or k >= R - 1. */
KV_API uint64_t kv_replicas_accepts(const kv_replicas *replicas, uint32_t k);

/** Accepted over tried swaps between rungs k and k + 1.
 *  @return the ratio, or NaN for NULL, k >= R - 1 or before any attempt. */
KV_API double kv_replicas_acceptance(const kv_replicas *replicas, uint32_t k);

/** Round trips completed, summed over replicas. A replica completes one each
 *  time it reaches the coldest rung R - 1 after having gone from that rung to
 *  the hottest rung 0; its first trip starts when it first holds rung R - 1
 *  (at creation for replica R - 1). Positions are looked at after each round's
 *  swaps. @return the count; 0 for NULL or R = 1. */
KV_API uint64_t kv_replicas_round_trips(const kv_replicas *replicas);

/** Lowest energy held at any rung at creation or at the end of any round.
 *  @return it, or NaN for NULL. */
KV_API double kv_replicas_best_energy(const kv_replicas *replicas);

/** Copies the n spins of that lowest energy (the first seen, rungs scanned
 *  from 0, on ties). @return 1, or 0 with nothing written for NULL replicas
 *  or out, or len != n. */
KV_API int32_t kv_replicas_best_spins(const kv_replicas *replicas, int8_t *out, uint32_t len);

/** Overlap q = (1/n) sum_i a_i b_i of the configurations at rung k of two runs
 *  (the spin-glass order parameter when the runs are independent: seeded apart).
 *  @return q, or NaN for a NULL run, k beyond either ladder, different n, n = 0,
 *  or different inverse temperatures at rung k. */
KV_API double kv_replicas_overlap(const kv_replicas *a, const kv_replicas *b, uint32_t k);

/** Copies in the run: 2 for a paired run, else 1. @return it, 0 for NULL. */
KV_API uint32_t kv_replicas_copies(const kv_replicas *replicas);

/** Energy of the configuration at rung k of copy c (0 or 1).
 *  @return it, or NaN for NULL, c >= kv_replicas_copies or k >= R. */
KV_API double kv_replicas_copy_energy(const kv_replicas *replicas, uint32_t c, uint32_t k);

/** Mean spin of the configuration at rung k of copy c.
 *  @return it, or NaN for NULL, c >= kv_replicas_copies, k >= R or a graph
 *  without spins. */
KV_API double kv_replicas_copy_magnetization(const kv_replicas *replicas, uint32_t c, uint32_t k);

/** Which replica of copy c (0 .. R-1, its starting rung) holds rung k.
 *  @return the replica, or KV_NO_INDEX for NULL, c >= kv_replicas_copies or k >= R. */
KV_API uint32_t kv_replicas_copy_label(const kv_replicas *replicas, uint32_t c, uint32_t k);

/** Copies the n spins at rung k of copy c to out. @return 1, or 0 with
 *  nothing written for NULL replicas or out, c >= kv_replicas_copies, k >= R
 *  or len != n. */
KV_API int32_t kv_replicas_copy_spins(const kv_replicas *replicas, uint32_t c, uint32_t k, int8_t *out,
                                      uint32_t len);

/** Overlap q = (1/n) sum_i a_i b_i of the two copies' configurations at rung
 *  k of a paired run (cluster moves leave it unchanged).
 *  @return q, or NaN for NULL, a run of one copy, k >= R or n = 0. */
KV_API double kv_replicas_pair_overlap(const kv_replicas *replicas, uint32_t k);

/** @return the inverse temperature from which a paired run makes cluster
 *  moves; +inf for a run of one copy, NaN for NULL. */
KV_API double kv_replicas_cluster_beta_min(const kv_replicas *replicas);

/** Cluster moves made at rung k (moves that did nothing are not counted).
 *  @return the count; 0 for NULL, k >= R or a run of one copy. */
KV_API uint64_t kv_replicas_cluster_moves(const kv_replicas *replicas, uint32_t k);

/** Mean number of sites the cluster moves at rung k swapped.
 *  @return it, or NaN for NULL, k >= R or before any move there. */
KV_API double kv_replicas_cluster_size(const kv_replicas *replicas, uint32_t k);

/** The run's whole state as a checkpoint (caller-buffer convention, rebuilt on
 *  every call; see "Checkpoints"): graph, ladder, every replica's spins and
 *  generator, the assignment of replicas to rungs, swap tallies, round-trip
 *  marks, the exchange generator, rounds, and the best seen; for a paired run
 *  the second copy's too, and the cluster generator and tallies. The run is only
 *  read. @return as kv_write; 0 for NULL or when memory runs out. */
KV_API uint64_t kv_replicas_save(const kv_replicas *replicas, uint8_t *dst, uint64_t cap);

/** A run from a checkpoint kv_replicas_save wrote: its rounds continue, and
 *  every reader answers, exactly as the saved run's would.
 *  @return the run (free with kv_replicas_free), or NULL with the reason in
 *  kv_last_error for NULL bytes, a checkpoint refused (see "Checkpoints"), or
 *  when memory runs out. */
KV_API kv_replicas *kv_replicas_load(const uint8_t *bytes, uint64_t len);

/*======  Sampler certification  ======*/

/** Continues the handle's chain for draws draws, thin sweeps apart (thin 0 counts as 1), and
 *  certifies them against the Boltzmann distribution at the handle's beta: fitted effective beta,
 *  autocorrelation, drift, and for at most 20 spins the total variation from the exact
 *  distribution. Spins, sweep total and ledger advance; the new certificate replaces the old one.
 *  @return 1, or 0 with nothing changed for NULL, draws < 16 or storage that cannot be had. */
KV_API int32_t kv_certify(kv_sim *handle, uint32_t draws, uint32_t thin);

/** @return 1 when a certificate is stored and has no findings, else 0 (also for NULL). */
KV_API int32_t kv_cert_passed(const kv_sim *handle);

/** @return the number of findings of the stored certificate, 0 for NULL or none stored. */
KV_API uint32_t kv_cert_findings(const kv_sim *handle);

/** Copies the text of finding index to dst under the caller-buffer convention.
 *  @return the text's length for a NULL dst, else the bytes copied; 0 with nothing written for
 *  NULL, no certificate or index out of range. */
KV_API size_t kv_cert_finding(const kv_sim *handle, uint32_t index, uint8_t *dst, uint32_t cap);

/** Total variation distance from the exact distribution.
 *  @return NaN for NULL, no certificate, or a model of more than 20 spins. */
KV_API double kv_cert_tv(const kv_sim *handle);

/** Sampling-noise floor of the total variation.
 *  @return NaN for NULL, no certificate, or a model of more than 20 spins. */
KV_API double kv_cert_floor(const kv_sim *handle);

/** Fitted effective inverse temperature (NaN when the fit had no data). @return NaN for NULL or none stored. */
KV_API double kv_cert_beta_eff(const kv_sim *handle);

/** Lower end of the 95% interval of the effective beta. @return NaN for NULL or none stored. */
KV_API double kv_cert_beta_lo(const kv_sim *handle);

/** Upper end of the 95% interval of the effective beta. @return NaN for NULL or none stored. */
KV_API double kv_cert_beta_hi(const kv_sim *handle);

/** Integrated autocorrelation time used by the tests (+inf for a frozen chain). @return NaN for NULL or none stored. */
KV_API double kv_cert_tau(const kv_sim *handle);

/** Effective sample size. @return NaN for NULL or none stored. */
KV_API double kv_cert_ess(const kv_sim *handle);

/* The verdict. The certificate's tests above are 95% checks: on a correct
 * sampler they report a finding several times in a hundred, which is right
 * for a diagnosis but wrong for a pass or fail. kv_certify therefore also
 * judges the same draws with tests whose false-alarm rate is known: a score
 * test of the requested beta (the draws' pseudo-likelihood score at beta, in
 * standard errors from batch means of the draws, fails beyond 3.5), for at
 * most 20 spins a chi-square test of the states' counts against the exact
 * distribution (cells expecting fewer than 5 draws pooled, the statistic
 * divided by max(2 tau, 1); fails below p = 0.001), and the certificate's
 * drift test. Together they fail a correct sampler well under 1% of the time.
 * Too few draws, or draws worth fewer than 50 independent samples, make the
 * verdict inconclusive rather than failed. */

/** The verdict on the draws of the last kv_certify: a KV_VERDICT_ code.
 *  @return KV_VERDICT_NONE for NULL or before any certification. */
KV_API uint32_t kv_cert_verdict(const kv_sim *handle);

/** The score test's statistic: the draws' pseudo-likelihood score at the
 *  requested beta in standard errors (positive: the draws lean colder).
 *  @return it, or NaN for NULL, no verdict, or no spin with a field. */
KV_API double kv_cert_score_z(const kv_sim *handle);

/** The chi-square test's p-value. @return it, or NaN for NULL, no verdict, more
 *  than 20 spins, or fewer than 2 cells to compare. */
KV_API double kv_cert_chi2_p(const kv_sim *handle);

/** Number of reasons the verdict gives: why it failed, or why it cannot tell
 *  (0 when it passed). @return 0 for NULL or no verdict. */
KV_API uint32_t kv_cert_reasons(const kv_sim *handle);

/** Copies reason index (UTF-8) under the caller-buffer convention.
 *  @return the full length for a NULL dst, else the bytes copied; 0 for NULL,
 *  no verdict or an index out of range. */
KV_API uint32_t kv_cert_reason(const kv_sim *handle, uint32_t index, uint8_t *dst, uint32_t cap);

/*======  Certifying a compiled model  ======*/

/** Certifies the Gibbs sampler on the compiled graph of a model handle with the
 *  tests of kv_certify: a fresh sampler (seed 1) at beta, 200 burn-in sweeps, then
 *  draws draws each after thin sweeps (0 counts as 1). Deterministic in the compiled
 *  model and the arguments; the new certificate replaces the old one.
 *  @return 1, or 0 (nothing changed) for NULL, no compiled model, draws < 16,
 *  beta <= 0 or NaN, or storage that cannot be had. */
KV_API int32_t kv_model_certify(kv_model *model, uint32_t draws, uint32_t thin, double beta);

/** Total-variation distance of the stored model certificate.
 *  @return NaN for NULL, no certificate, or a compiled graph of more than 20 spins. */
KV_API double kv_model_cert_tv(const kv_model *model);

/** Sampling-noise floor of that distance. @return NaN as for kv_model_cert_tv. */
KV_API double kv_model_cert_floor(const kv_model *model);

/** Fitted effective inverse temperature (not the requested one). @return NaN for NULL or no certificate. */
KV_API double kv_model_cert_beta(const kv_model *model);

/** Integrated autocorrelation time of the energy. @return NaN for NULL or no certificate. */
KV_API double kv_model_cert_tau(const kv_model *model);

/** Effective sample size. @return NaN for NULL or no certificate. */
KV_API double kv_model_cert_ess(const kv_model *model);

/** Number of findings; 0 means the sampler passed. @return 0 for NULL or no certificate. */
KV_API uint32_t kv_model_cert_findings(const kv_model *model);

/** Copies the text of finding index to dst (caller-buffer convention).
 *  @return the full length for a NULL dst, else the count copied; 0 for NULL,
 *  no certificate or index out of range. */
KV_API size_t kv_model_cert_finding(const kv_model *model, uint32_t index, uint8_t *dst, uint32_t cap);

/** The verdict on the same draws (see kv_cert_verdict): a KV_VERDICT_ code.
 *  @return KV_VERDICT_NONE for NULL or no certificate. */
KV_API uint32_t kv_model_cert_verdict(const kv_model *model);

/** The verdict's score statistic, as kv_cert_score_z. @return NaN for NULL or no certificate. */
KV_API double kv_model_cert_score_z(const kv_model *model);

/** The verdict's chi-square p-value, as kv_cert_chi2_p. @return NaN for NULL, no
 *  certificate, more than 20 compiled spins, or fewer than 2 cells. */
KV_API double kv_model_cert_chi2_p(const kv_model *model);

/** Number of reasons the verdict gives. @return 0 for NULL or no certificate. */
KV_API uint32_t kv_model_cert_reasons(const kv_model *model);

/** Copies reason index (UTF-8) under the caller-buffer convention.
 *  @return the full length for a NULL dst, else the bytes copied; 0 for NULL,
 *  no certificate or an index out of range. */
KV_API uint32_t kv_model_cert_reason(const kv_model *model, uint32_t index, uint8_t *dst, uint32_t cap);

/*======  Modelling  ======*/

/* Modelling exports that fail leave one explanatory sentence in the handle's
 * error text (kv_model_error) where noted; a rejected call changes nothing
 * except that counting constraints and products always consume the literal
 * buffer. Declaring exports return the new variable's index (low 32 bits) or
 * KV_NO_INDEX; int results are 1 on success and 0 on failure; a NULL handle
 * gives the failure value without a message. */

/** New, empty model handle (automatic penalty weight with floor 2). Never NULL:
 *  running out of memory here stops the process. Free with kv_model_free. */
KV_API kv_model *kv_model_new(void);

/** Releases the handle and everything it owns. NULL is ignored. */
KV_API void kv_model_free(kv_model *model);

/** Declares a 0/1 variable, one-hot encoded, named "v{index}".
 *  @return its index, or KV_NO_INDEX for NULL. */
KV_API uint32_t kv_model_binary(kv_model *model);

/** Declares a 0/1 variable with a chosen encoding: KV_ENCODING_ONE_HOT gives
 *  what kv_model_binary gives (two spins under a penalty), KV_ENCODING_BINARY a
 *  single spin (+1 for the value 1) with no penalty at all. Both indicators of
 *  such a one-spin binary are linear, so it may appear wherever a one-hot 0/1
 *  variable may: objective terms and products, every constraint kind, linear
 *  expressions and their indicators. It always decodes.
 *  @return its index, or 0xFFFFFFFF: for NULL (no message), for an encoding
 *  above 2 (the message of kv_model_integer_as) or for KV_ENCODING_DOMAIN_WALL
 *  (a message). */
KV_API uint32_t kv_model_binary_as(kv_model *model, uint32_t encoding);

/** Declares an integer variable over lo..hi (both included), one-hot encoded.
 *  @return its index, or KV_NO_INDEX (no message) for NULL or hi <= lo. */
KV_API uint32_t kv_model_integer(kv_model *model, int64_t lo, int64_t hi);

/** As kv_model_integer with a KV_ENCODING_ code: 0 one-hot, 1 binary, 2 domain-wall.
 *  @return its index, or KV_NO_INDEX: for an encoding above 2 (with a message,
 *  tested first), or for hi <= lo (no message). */
KV_API uint32_t kv_model_integer_as(kv_model *model, int64_t lo, int64_t hi, uint32_t encoding);

/** Declares a variable with the n values 0..n-1, one-hot encoded.
 *  @return its index, or KV_NO_INDEX (no message) for NULL or n < 2. */
KV_API uint32_t kv_model_categorical(kv_model *model, uint32_t n);

/** As kv_model_categorical with a chosen encoding (as kv_model_integer_as).
 *  @return its index, or KV_NO_INDEX (a message for an unknown encoding). */
KV_API uint32_t kv_model_categorical_as(kv_model *model, uint32_t n, uint32_t encoding);

/** Renames variable var to the len bytes at name (UTF-8, may be empty). The bytes
 *  are copied. @return 1; 0 without message for NULL arguments or an undeclared
 *  variable; 0 with a message for invalid UTF-8 or a name another variable has. */
KV_API int32_t kv_model_name(kv_model *model, uint32_t var, const uint8_t *name, uint32_t len);

/** Pushes the literal (var = first value of its domain) onto the literal buffer.
 *  @return 1, or 0 (with a message for an undeclared variable). */
KV_API int32_t kv_model_var(kv_model *model, uint32_t var);

/** Pushes the literal (var = value) onto the literal buffer.
 *  @return 1; 0 without message for NULL or an undeclared variable; 0 with a
 *  message when value is outside the variable's domain. */
KV_API int32_t kv_model_lit(kv_model *model, uint32_t var, int64_t value);

/** Number of literals in the buffer. @return 0 for NULL. */
KV_API uint32_t kv_model_lits(const kv_model *model);

/** Empties the literal buffer. @return 1, or 0 for NULL. */
KV_API int32_t kv_model_lits_clear(kv_model *model);

/** Copies the last error text (UTF-8) under the caller-buffer convention.
 *  @return the full length for a NULL dst, else the bytes copied; 0 for NULL. */
KV_API uint32_t kv_model_error(const kv_model *model, uint8_t *dst, uint32_t cap);

/** Requires var to take value (hard). Empties the error text on success.
 *  @return 1, or 0 with a message (undeclared variable, value outside the domain). */
KV_API int32_t kv_model_fix(kv_model *model, uint32_t var, int64_t value);

/** Requires a and b to take the same value (hard). Empties the error text on success.
 *  @return 1, or 0 with a message (a == b, tested first; an undeclared variable). */
KV_API int32_t kv_model_equal(kv_model *model, uint32_t a, uint32_t b);

/** Requires a and b to take different values (hard); otherwise as kv_model_equal. */
KV_API int32_t kv_model_not_equal(kv_model *model, uint32_t a, uint32_t b);

/** Requires at least k of the literals (v_i = value) of the first count (at most 4)
 *  variables v0..v3 to hold (hard). Does not use the literal buffer.
 *  @return 1; 0 for count 0, an undeclared variable, fewer than 2 literals or fewer
 *  literals than k (no message), or a value outside a domain (message). */
KV_API int32_t kv_model_at_least(kv_model *model, uint32_t count, uint32_t k, int64_t value, uint32_t v0,
                                 uint32_t v1, uint32_t v2, uint32_t v3);

/** As kv_model_at_least, requiring at most k of the literals to hold. */
KV_API int32_t kv_model_at_most(kv_model *model, uint32_t count, uint32_t k, int64_t value, uint32_t v0,
                                uint32_t v1, uint32_t v2, uint32_t v3);

/** As kv_model_at_least, requiring exactly k of the literals to hold. */
KV_API int32_t kv_model_cardinality(kv_model *model, uint32_t count, uint32_t k, int64_t value, uint32_t v0,
                                    uint32_t v1, uint32_t v2, uint32_t v3);

/** Turns the whole literal buffer into one hard counting constraint of a KV_COUNT_
 *  kind: 0 exactly k, 1 at most k, 2 at least k, 3 exactly one, 4 at most one, 5 all
 *  different (over the literals' variables). The buffer is empty afterwards, whatever the outcome.
 *  @return 1, or 0 with a message (fewer than 2 literals, k above the literal count
 *  for kinds 0-2, an unknown kind). */
KV_API int32_t kv_model_close(kv_model *model, uint32_t kind, uint32_t k);

/** As kv_model_close, but the constraint is soft with the given price (finite, > 0;
 *  otherwise 0 with a message, and the buffer is still emptied). */
KV_API int32_t kv_model_close_soft(kv_model *model, uint32_t kind, uint32_t k, double price);

/** Makes the most recent constraint soft with the given price.
 *  @return 1, or 0 with a message (price not finite or not > 0; no constraint yet). */
KV_API int32_t kv_model_soften_last(kv_model *model, double price);

/** Adds coef * [var = value] to the objective, negated when maximise is non-zero.
 *  @return 1; 0 without message for an undeclared variable or a non-finite coef;
 *  0 with a message for a value outside the domain. */
KV_API int32_t kv_model_objective_term(kv_model *model, int32_t maximise, uint32_t var, int64_t value, double coef);

/** Adds coef * [a = value_a] * [b = value_b] to the objective (negated when maximising).
 *  @return 1; 0 without message for an undeclared variable, a == b or a non-finite
 *  coef; 0 with a message for a value outside a domain (a's tested first). */
KV_API int32_t kv_model_objective_pair(kv_model *model, int32_t maximise, uint32_t a, int64_t value_a, uint32_t b,
                                       int64_t value_b, double coef);

/** Adds coef times the product of the whole literal buffer's indicators to the
 *  objective (negated when maximising); the buffer is empty afterwards, whatever
 *  the outcome. @return 1, or 0 with a message (empty buffer; non-finite coef). */
KV_API int32_t kv_model_objective_product(kv_model *model, int32_t maximise, double coef);

/** The penalty weight of hard constraints: the fixed one, or max(floor 2,
 *  2 * largest |objective coefficient|) while automatic. @return NaN for NULL. */
KV_API double kv_model_penalty(const kv_model *model);

/** Fixes the penalty weight at x for good (no way back to automatic); may be
 *  called again with another x. A kv_model_compile after only this and
 *  kv_model_constraint_factor re-weighs the previous compilation cheaply, with
 *  a result identical to a full one, so a sweep over P is not a string of
 *  full compiles.
 *  @return 1, or 0 with a message when x is not finite or not > 0. */
KV_API int32_t kv_model_fixed_penalty(kv_model *model, double x);

/** Sets the sense the objective is meant in: maximised when maximise is
 *  non-zero, else minimised (the initial sense). Terms are stored in minimise
 *  form either way (objective exports with maximise set negate them), so the
 *  sense changes no compiled graph and no answer; it says how an objective is
 *  reported (a maximised one's value is the stored total negated: see
 *  kv_model_decode_reads) and written (kv_model_ommx_model_as).
 *  @return 1, or 0 for NULL. */
KV_API int32_t kv_model_set_sense(kv_model *model, int32_t maximise);

/** @return 1 when the model's objective is maximised (kv_model_set_sense), 0
 *  when minimised or for NULL. */
KV_API int32_t kv_model_maximises(const kv_model *model);

/* Linear expressions: sum of coef * value(var) + sum of coef * [var = value] +
 * constant, built term by term on the handle and then closed as a constraint or
 * added to the objective. value(var) is the variable's number (lo + index for an
 * integer) under any encoding; an indicator needs a one-hot or domain-wall
 * variable or a one-spin binary (kv_model_binary_as). Compiling an equality adds weight * (expr - bound)^2 (weight: the
 * penalty weight when hard, the price when soft); an inequality adds the same
 * square with a slack variable in binary digits that spans exactly what the
 * expression can still add before it reaches the bound, so a soft one costs
 * price * amount^2 like any other. An inequality needs coefficients and constant
 * that some 2^k (k <= 30) makes whole numbers (0.25 is fine, 0.1 is refused when
 * compiling); its expression then only takes its constant plus multiples of the
 * greatest common divisor of its coefficients, the bound is moved inward onto
 * that grid, and the slack and an answer's amount count from there. Such a
 * constraint whose range reaches beyond 2^53 is refused. Equalities take any
 * real coefficients, and an answer then holds within 1e-9 of the magnitudes
 * summed. A hard constraint that no
 * assignment meets is refused when compiling; one that every assignment meets
 * compiles to nothing, with a caveat, and a model that uses linear terms gets a
 * caveat when its compiled coefficients span more than 10^6 (largest over
 * smallest non-zero magnitude). The pending expression is kept by a
 * refused call and emptied by a successful close or objective. */

/** Adds coef * value(var) to the pending linear expression.
 *  @return 1, or 0 with a message (undeclared variable; non-finite coef). */
KV_API int32_t kv_model_linear_value(kv_model *model, uint32_t var, double coef);

/** Adds coef * [var = value] to the pending linear expression.
 *  @return 1, or 0 with a message (undeclared variable; non-finite coef; value
 *  outside the domain; a binary-encoded variable of more than two values, whose
 *  indicator is not linear). */
KV_API int32_t kv_model_linear_indicator(kv_model *model, uint32_t var, int64_t value, double coef);

/** Adds coef * a * b to the pending expression, each side a variable's value
 *  (its indicator flag 0) or the indicator [var = value] (flag non-zero, value
 *  as kv_model_linear_indicator takes it). Both sides are linear in their
 *  spins under every encoding (but indicators of binary-encoded variables of
 *  more than two values, refused), so the product compiles to biases and
 *  couplings: a pending expression with products can go to the objective
 *  (kv_model_linear_objective), where a value term counts |coef| times both
 *  sides' spans towards the automatic penalty, or close a soft constraint,
 *  which compiles only when the square of its expression keeps terms of at
 *  most two spins (a single product of 0/1 values does; most others are
 *  refused when compiling, naming the constraint). A hard constraint over
 *  products is refused at once. A product's range counts from its sides'
 *  extreme values, so an inequality over products may get a wider slack
 *  than it needs; the coefficient-span caveat applies as for linear terms.
 *  @return 1, or 0 with a message (an undeclared variable; non-finite coef;
 *  an indicator's value outside its domain; an indicator that is not linear). */
KV_API int32_t kv_model_linear_product(kv_model *model, uint32_t a, int32_t a_indicator, int64_t a_value, uint32_t b,
                                       int32_t b_indicator, int64_t b_value, double coef);

/** Adds c to the pending linear expression's constant.
 *  @return 1, or 0 with a message when c is not finite. */
KV_API int32_t kv_model_linear_constant(kv_model *model, double c);

/** Empties the pending linear expression. @return 1, or 0 for NULL. */
KV_API int32_t kv_model_linear_clear(kv_model *model);

/** Number of terms in the pending linear expression, products included.
 *  @return 0 for NULL. */
KV_API uint32_t kv_model_linear_terms(const kv_model *model);

/** Requires the pending expression to be at most, equal to or at least bound
 *  (a KV_LINEAR_ sense: 0 at most, 1 equal, 2 at least), hard.
 *  @return 1 and an empty pending expression, or 0 with a message (unknown
 *  sense; non-finite bound; no term; a product in the expression). */
KV_API int32_t kv_model_linear_close(kv_model *model, uint32_t sense, double bound);

/** As kv_model_linear_close, soft with the given price (finite, > 0; tested first). */
KV_API int32_t kv_model_linear_close_soft(kv_model *model, uint32_t sense, double bound, double price);

/** Adds the pending expression to the objective (negated when maximise is
 *  non-zero); its constant joins the objective constant. While the penalty is
 *  automatic, a value term counts as |coef| * (hi - lo) in it.
 *  @return 1 and an empty pending expression, or 0 with a message (no term). */
KV_API int32_t kv_model_linear_objective(kv_model *model, int32_t maximise);

/** Adds coef * value(var) to the objective (negated when maximising) without
 *  touching the pending expression.
 *  @return 1, or 0 with a message (undeclared variable; non-finite coef). */
KV_API int32_t kv_model_objective_value(kv_model *model, int32_t maximise, uint32_t var, double coef);

/** Compiles the model into a pairwise graph and keeps it in the handle,
 *  replacing the previous compiled model; the stored answer is not touched.
 *  When the model changed since the last successful compilation in its
 *  penalty weight and constraint factors only, that compilation's validation,
 *  layout, caveats and adjacency are reused and only the coefficients are
 *  re-weighed; the result is bit for bit the one a full compilation gives.
 *  Any other change, or a failure in between, compiles in full.
 *  @return the compiled graph's spin count (low 32 bits, never 0) and an empty
 *  error text; 0 with the reason in the error text (no compiled model is then
 *  kept), or 0 for NULL. */
KV_API uint32_t kv_model_compile(kv_model *model);

/** Number of caveats (warnings) the last compilation found.
 *  @return 0 for NULL or without a compiled model. */
KV_API uint32_t kv_model_caveats(const kv_model *model);

/** Copies caveat index (UTF-8) under the caller-buffer convention.
 *  @return the full length for a NULL dst, else the bytes copied; 0 for NULL,
 *  without a compiled model or for an index out of range. */
KV_API uint32_t kv_model_caveat(const kv_model *model, uint32_t index, uint8_t *dst, uint32_t cap);

/** Ancilla spins the higher-order reduction added to the compiled graph.
 *  @return 0 for NULL, without a compiled model, or when none was needed. */
KV_API uint32_t kv_model_ancillas(const kv_model *model);

/** Writes the compiled model as kvp program text (rendered afresh on every
 *  call) under the caller-buffer convention.
 *  @return the full length for a NULL dst, else the bytes copied; 0 for NULL or
 *  without a compiled model. */
KV_API uint64_t kv_model_kvp(const kv_model *model, uint8_t *dst, uint32_t cap);

/*======  Answers  ======*/

/* Solving anneals the compiled graph once per try with seeds 0, 1, 2, ...,
 * decodes each run and stores the best: feasible before infeasible, then lower
 * energy, the earlier run on ties. It is deterministic. The queries read the
 * stored answer, which lives until the next successful solve or kv_model_free;
 * compiling again does not remove it.
 *
 * kv_model_stop stops a solve from another thread or a signal handler, as
 * kv_stop does a simulation handle's runs (see "Stopping a long run"): the try
 * under way ends between sweeps and competes with the best configuration it
 * had seen, no later try starts, and the answer is stored as usual (try 0
 * always runs, if only to its random start). The request stays until
 * kv_model_stop_clear; kv_model_solve_tries says how many tries ran. */

/** Solves the compiled model with tries runs (0 counts as 1) on the default
 *  ladder (120 rungs of 40 sweeps, beta 0.05 to 8) and stores the answer.
 *  @return 1; 0 (nothing changes) for NULL or without a compiled model. */
KV_API int32_t kv_model_solve(kv_model *model, uint32_t tries);

/** As kv_model_solve on a geometric ladder of rungs (0: 120) rungs of sweeps
 *  (0: 40) sweeps from beta_min (<= 0: 0.05) to beta_max (<= 0: 8).
 *  @return 1; 0 (nothing changes) for NULL, a NaN beta, no compiled model,
 *  beta_min >= beta_max or an infinite beta after defaults, or rungs = 1. */
KV_API int32_t kv_model_solve_with(kv_model *model, uint32_t tries, uint32_t rungs, uint32_t sweeps,
                                   double beta_min, double beta_max);

/** kv_model_solve_with that starts no try after the first one whose answer is
 *  feasible with energy <= target (NaN: no target, exactly kv_model_solve_with).
 *  Which tries ran depends on the target alone, not on the machine.
 *  @return as kv_model_solve_with. */
KV_API int32_t kv_model_solve_until(kv_model *model, uint32_t tries, uint32_t rungs, uint32_t sweeps,
                                    double beta_min, double beta_max, double target);

/** Tries the last successful solve ran: tries, or fewer when a target or a
 *  stop ended it. @return the count, 0 for NULL or before any solve. */
KV_API uint32_t kv_model_solve_tries(const kv_model *model);

/** Asks a solve running on the model to stop (see above); the request stays
 *  until kv_model_stop_clear. Async-signal-safe; may be called from any thread
 *  while a solve runs. NULL is ignored. */
KV_API void kv_model_stop(kv_model *model);

/** Withdraws a stop request; not while a solve runs. NULL is ignored. */
KV_API void kv_model_stop_clear(kv_model *model);

/** @return 1 while a stop request is pending, else 0 (0 for NULL); safe from any thread. */
KV_API int32_t kv_model_stopped(const kv_model *model);

/** Value of variable var in the stored answer, looked up by its current name.
 *  @return the value; KV_NO_VALUE (INT64_MIN) for NULL, no answer, an undeclared variable, or a
 *  variable the answer has no value for (undecodable, or renamed since). */
KV_API int64_t kv_model_value(const kv_model *model, uint32_t var);

/** Number of constraints the stored answer breaks. @return 0 for NULL or no answer. */
KV_API uint32_t kv_model_violations(const kv_model *model);

/** Copies the message of violation index (UTF-8) under the caller-buffer convention.
 *  @return the full length for a NULL dst, else the bytes copied; 0 for NULL, no
 *  answer or an index out of range. */
KV_API uint64_t kv_model_violation(const kv_model *model, uint32_t index, uint8_t *dst, uint32_t cap);

/** How far violation index is from holding (> 0).
 *  @return NaN for NULL, no answer or an index out of range. */
KV_API double kv_model_violation_amount(const kv_model *model, uint32_t index);

/** @return 1 when violation index is of a hard constraint, 0 when soft; 1 for NULL,
 *  no answer or an index out of range. */
KV_API int32_t kv_model_violation_is_hard(const kv_model *model, uint32_t index);

/** Energy of the stored answer's spins on the compiled graph.
 *  @return NaN for NULL or no answer. */
KV_API double kv_model_energy(const kv_model *model);

/** @return 1 when every variable of the stored answer decoded and no hard
 *  constraint is broken; 0 otherwise, for NULL or no answer. */
KV_API int32_t kv_model_feasible(const kv_model *model);

/** Sum of price * amount^2 over the soft constraints the stored answer breaks.
 *  @return 0.0 for NULL or no answer. */
KV_API double kv_model_soft_cost(const kv_model *model);

/** The objective of the stored answer in the model's sense (kv_model_set_sense):
 *  its terms at the decoded values as kv_model_eval_objective sums them, negated
 *  when the model maximises, computed from the objective as it was compiled.
 *  @return NaN for NULL, no answer or an answer with a variable that did not
 *  decode. */
KV_API double kv_model_answer_objective(const kv_model *model);

/*======  Many reads of a compiled model  ======*/

/* A compiled model's graph can be handed to the many-read samplers
 * (kv_anneal_reads, kv_tabu_reads) as a simulation handle, and their reads
 * judged as answers in one call, each read on its own: its values, how far
 * each constraint is from holding, its objective in the model's sense,
 * feasibility and soft cost. Nothing of this is stored in the handle. */

/** A new simulation handle over a copy of the compiled graph (spins of every
 *  variable, then slacks, then ancillas), its spins drawn from seed at beta as
 *  kv_builder_build does. It lives on its own: free it with kv_free.
 *  @return the handle; NULL for NULL, without a compiled model, or when the
 *  memory cannot be had (then with a message). */
KV_API kv_sim *kv_model_sim(const kv_model *model, uint64_t seed, double beta);

/** Judges reads rows of n spins each (samples, row after row, as the
 *  many-read samplers write them) against the compiled model. For read r:
 *  values[r * variables + v] is variable v's value, or KV_NO_VALUE when its
 *  spins spell no value of its domain; amounts[r * constraints + c] is how far
 *  constraint c is from holding (0.0 when it holds, NaN when it names a
 *  variable without a value); objectives[r] is the objective in the model's
 *  sense (NaN unless every variable has a value); feasible[r] is 1 when every
 *  variable has a value and no hard constraint is broken; soft_costs[r] is the
 *  sum of price * amount^2 over the soft constraints judged broken. Any output
 *  may be NULL. n, variables and constraints must be the compiled model's
 *  counts (kv_model_variables and kv_model_constraints of the model as
 *  compiled). The handle is only read, but the error text.
 *  @return reads; 0 for NULL, and 0 with a message without a compiled model,
 *  for NULL samples or for counts that are not the compiled model's. */
KV_API uint32_t kv_model_decode_reads(kv_model *model, uint32_t reads, const int8_t *samples, uint32_t n,
                                      uint32_t variables, uint32_t constraints, int64_t *values, double *amounts,
                                      double *objectives, int32_t *feasible, double *soft_costs);

/** @return 1 when constraint index is hard, 0 when soft; -1 for NULL or an
 *  index out of range. */
KV_API int32_t kv_model_constraint_hard(const kv_model *model, uint32_t index);

/** Number of notes of the compiled model: advice beyond the caveats, found
 *  while compiling, such as a penalty weight far above what the objective
 *  gains per unit of a hard constraint, or a higher-order reduction whose
 *  ancillas are held so strongly that the model's own terms are lost beside
 *  them. @return 0 for NULL or without a compiled model. */
KV_API uint32_t kv_model_notes(const kv_model *model);

/** Copies note index (UTF-8) under the caller-buffer convention.
 *  @return the full length for a NULL dst, else the bytes copied; 0 for NULL,
 *  without a compiled model or for an index out of range. */
KV_API uint32_t kv_model_note(const kv_model *model, uint32_t index, uint8_t *dst, uint32_t cap);

/*======  Constraint names, reports and evaluation  ======*/

/* Every constraint has a name: the one given with kv_model_constraint_name, or
 * else a short description built from the variables' current names, such as
 * "fix(x = 2)", "not_equal(a, b)" or "at_most(2; a = 1, b = 1, c = 1, d = 1,
 * ... 9 in all)". Names need not be unique: constraints are identified by
 * their index (insertion order), and one name may label a family of them. A
 * compiled model keeps the names as they were at compile time. */

/** Names the most recently added constraint, of whatever kind: the len bytes at
 *  name (UTF-8, may be empty) are copied.
 *  @return 1; 0 without message for NULL arguments; 0 with a message for
 *  invalid UTF-8 or when there is no constraint yet. */
KV_API int32_t kv_model_constraint_name(kv_model *model, const uint8_t *name, uint32_t len);

/** Weighs hard constraint index with factor * P instead of the penalty weight P
 *  (kv_model_penalty), from the next compilation on: a constraint that the
 *  sampler keeps breaking can be made dearer without raising every penalty.
 *  The encoding penalties keep weight P, so a large factor can make breaking a
 *  variable's encoding the cheaper way out (the answer then does not decode).
 *  The factor replaces the previous one (initially 1); a constraint softened
 *  later is weighed by its price alone. Like a penalty change, a factor change
 *  alone leaves the next kv_model_compile cheap (see there).
 *  @return 1; 0 for NULL; 0 with a message for a factor not finite or not > 0,
 *  an index out of range, or a soft constraint. */
KV_API int32_t kv_model_constraint_factor(kv_model *model, uint32_t index, double factor);

/** Number of constraints in the model. @return 0 for NULL. */
KV_API uint32_t kv_model_constraints(const kv_model *model);

/** Copies the current name of constraint index (UTF-8) under the caller-buffer
 *  convention. @return the full length for a NULL dst, else the bytes copied; 0
 *  for NULL or an index out of range. */
KV_API uint32_t kv_model_constraint_name_of(const kv_model *model, uint32_t index, uint8_t *dst, uint32_t cap);

/** Copies the current name of variable var (UTF-8) under the caller-buffer
 *  convention. @return the full length for a NULL dst, else the bytes copied; 0
 *  for NULL or an undeclared variable. */
KV_API uint32_t kv_model_var_name(const kv_model *model, uint32_t var, uint8_t *dst, uint32_t cap);

/** The number of declared variables (their indices are 0 .. count-1).
 *  @return 0 for NULL. */
KV_API uint32_t kv_model_variables(const kv_model *model);

/** Number of variables whose spins in the stored answer are no valid pattern of
 *  their encoding. @return 0 for NULL or no answer. */
KV_API uint32_t kv_model_undecoded(const kv_model *model);

/** The index of the index-th such variable, in ascending order (its name:
 *  kv_model_var_name). @return KV_NO_INDEX for NULL, no answer or an index out
 *  of range. */
KV_API uint32_t kv_model_undecoded_var(const kv_model *model, uint32_t index);

/** Checks a complete assignment, values[v] being the value of variable v, against
 *  every constraint of the model as it stands and evaluates its objective. It
 *  needs no compilation (the model's own constraints and objective are used) and
 *  changes neither the model nor the stored answer; the result replaces the
 *  previous evaluation and is read with kv_model_eval_ and the kv_model_report_
 *  readers (KV_REPORT_EVALUATION). values is only read during the call.
 *  @return 1; 0 without message for NULL or a NULL values with count > 0; 0
 *  with a message when count is not the number of declared variables or a value
 *  lies outside its variable's domain (the first such, in variable order). A
 *  refused call keeps the previous evaluation. */
KV_API int32_t kv_model_evaluate(kv_model *model, const int64_t *values, uint32_t count);

/** The objective of the last evaluation in the form the model stores it,
 *  minimise: terms added with maximise set count negated, so for a model
 *  maximised throughout this is minus the declared objective (negate it when
 *  kv_model_maximises says so). It is the sum of the coefficients of the terms
 *  whose literals all hold, in the order the terms were added, then the linear
 *  terms and the products of values, plus the objective constant.
 *  @return NaN for NULL or no evaluation. */
KV_API double kv_model_eval_objective(const kv_model *model);

/** @return 1 when the last evaluation breaks no hard constraint; 0 otherwise,
 *  for NULL or no evaluation. */
KV_API int32_t kv_model_eval_feasible(const kv_model *model);

/** Sum of price * amount^2 over the soft constraints the last evaluation breaks.
 *  @return NaN for NULL or no evaluation. */
KV_API double kv_model_eval_soft_cost(const kv_model *model);

/* The report readers. report is KV_REPORT_ANSWER or KV_REPORT_EVALUATION. The
 * answer's report differs from kv_model_violations in one way: when some
 * variables did not decode, every constraint over decoded variables alone is
 * still checked and reported (the variables themselves: kv_model_undecoded).
 * An entry's message, amount, hardness and cost are those of kv_model_violation
 * and its companions; a soft entry's cost is price * amount^2, a hard one's 0. */

/** Number of broken constraints in the report.
 *  @return 0 for NULL, an unknown report or none made yet. */
KV_API uint32_t kv_model_report_len(const kv_model *model, uint32_t report);

/** The index of the constraint entry index breaks.
 *  @return KV_NO_INDEX for NULL, an unknown report, none made or an index out of range. */
KV_API uint32_t kv_model_report_constraint(const kv_model *model, uint32_t report, uint32_t index);

/** Copies the name of that constraint (as it was when the report was made,
 *  UTF-8) under the caller-buffer convention. @return the full length for a
 *  NULL dst, else the bytes copied; 0 where kv_model_report_constraint fails. */
KV_API uint32_t kv_model_report_name(const kv_model *model, uint32_t report, uint32_t index, uint8_t *dst,
                                     uint32_t cap);

/** Copies entry index's message (UTF-8) under the caller-buffer convention.
 *  @return as kv_model_report_name. */
KV_API uint64_t kv_model_report_message(const kv_model *model, uint32_t report, uint32_t index, uint8_t *dst,
                                        uint32_t cap);

/** How far entry index's constraint is from holding (> 0).
 *  @return NaN where kv_model_report_constraint fails. */
KV_API double kv_model_report_amount(const kv_model *model, uint32_t report, uint32_t index);

/** @return 1 when entry index's constraint is hard, 0 when soft; 1 where
 *  kv_model_report_constraint fails (as kv_model_violation_is_hard). */
KV_API int32_t kv_model_report_is_hard(const kv_model *model, uint32_t report, uint32_t index);

/** Entry index's cost: price * amount^2 when soft, 0.0 when hard.
 *  @return NaN where kv_model_report_constraint fails. */
KV_API double kv_model_report_cost(const kv_model *model, uint32_t report, uint32_t index);

/** The rule of kv_beta_range applied to the compiled graph, encoding and
 *  constraint penalties included: a ladder scaled to the coefficients for
 *  kv_model_solve_with, where the default 0.05 to 8 suits coefficients of order 1 only.
 *  @return 1 with both written; 0 with nothing written for NULL arguments, no
 *  compiled model, or a graph kv_beta_range would refuse. */
KV_API int32_t kv_model_beta_range(const kv_model *model, double *beta_min, double *beta_max);

/*======  Interchange  ======*/

/* Lengths: kv_ommx_read and kv_model_ommx take 32-bit byte counts, the width
 * the exports were first published with, which they keep so that existing
 * callers link unchanged; they refuse (or cap) what does not fit. The exports
 * added since (kv_ommx_constraints, kv_model_ommx_model, kv_model_from_ommx)
 * take 64-bit counts, so that an instance above 4 GiB can cross the boundary
 * where the memory allows. The caller-buffer convention is the same for both. */

/** Reads a serialised ommx.v1.Instance whose variables are all binary with bounds
 *  [0, 1] and whose objective is at most quadratic, and makes a handle over the
 *  equivalent Ising model (spin i is the variable with the i-th smallest id, spin +1
 *  its value 1; initial spins drawn from seed; beta stored without a range test).
 *  The bytes are only read during the call. On success *constant (when constant is
 *  not NULL) receives the offset such that energy + offset equals the objective
 *  (its negation for a maximising instance), and this thread's OMMX error text is
 *  emptied. @return the new handle (free with kv_free), or NULL with the reason in
 *  this thread's OMMX error text and *constant untouched. */
KV_API kv_sim *kv_ommx_read(const uint8_t *bytes, uint32_t len, uint64_t seed, double *constant, double beta);

/** Copies this thread's OMMX error text (set by its last kv_ommx_read) to dst.
 *  @return with a NULL dst the full length, else the count copied (min(cap, length));
 *  0 after a successful read. */
KV_API uint32_t kv_ommx_error(uint8_t *dst, uint32_t cap);

/** Counts the entries of a serialised ommx.v1.Instance's constraints field, which
 *  kv_ommx_read does not read: a host can refuse, rather than silently relax, a
 *  constrained instance. The bytes are only read during the call; no error text is
 *  set. @return the count (0 for an unconstrained instance), or UINT64_MAX for NULL
 *  bytes or bytes that do not parse as an instance. */
KV_API uint64_t kv_ommx_constraints(const uint8_t *bytes, uint64_t len);

/** Writes the compiled graph of a model handle as an ommx.v1.Instance: one binary
 *  variable per spin (x = (1 + s) / 2, named s0, s1, ...), no constraints, and a
 *  minimised quadratic objective equal to the Ising energy, its constant included.
 *  Rebuilt on every call. @return with a NULL dst the full length, else the count
 *  copied (min(cap, length)); 0 for NULL or no compiled model. */
KV_API uint64_t kv_model_ommx(const kv_model *model, uint8_t *dst, uint32_t cap);

/** The constant of that objective (already contained in it).
 *  @return 0.0 for NULL or no compiled model. */
KV_API double kv_model_ommx_constant(const kv_model *model);

/** Writes the model itself, not its compiled spins, as an ommx.v1.Instance, so
 *  that another solver sees the problem as it was written; no compile is needed.
 *  Variable i has id i and its name: a binary is KIND_BINARY [0, 1], an integer
 *  KIND_INTEGER with its bounds, a categorical of n values KIND_INTEGER [0, n-1]
 *  (the value's index). The objective is written in minimise form (sense 1) as a
 *  constant, linear, quadratic or polynomial function of the variables, with an
 *  indicator [x = 1] written as x and [x = 0] as 1 - x. Hard constraint i becomes
 *  constraint id i, f = 0 or f <= 0 over the variables' values, under its name
 *  (kv_model_constraint_name_of). There is no fallback: what has no such form (an indicator of a
 *  non-binary variable, not_equal or all_different over non-binaries, a soft
 *  constraint) makes the call fail, and kv_model_error then names the causes:
 *  the first three, and how many more there are.
 *  @return with a NULL dst the full length, else the count copied (min(cap,
 *  length)); 0 for NULL or when the model has no OMMX form. */
KV_API uint64_t kv_model_ommx_model(const kv_model *model, uint8_t *dst, uint64_t cap);

/** Reads a serialised ommx.v1.Instance with constraints as a new model: binary
 *  and integer decision variables (finite integral bounds), an objective of any
 *  degree (sense 2 is maximised) and linear constraints, f = 0 or f <= 0, which
 *  become hard linear constraints under their names. Each variable keeps its name ("x{id}" when it
 *  has none, "{name}#{id}" when another has it too); an integer of at most 8
 *  values, or one in a product of the objective (at most 64 values), is one-hot,
 *  any other binary-encoded; products of integers expand value by value (at most
 *  4096 combinations each). Anything else (continuous variables, a quadratic
 *  constraint, an unknown equality) is refused with where it was found, in the
 *  text kv_ommx_error returns. The model is uncompiled; free it with kv_model_free.
 *  @return the model, or NULL (see kv_ommx_error). */
KV_API kv_model *kv_model_from_ommx(const uint8_t *bytes, uint64_t len);

/** As kv_model_ommx_model, with KV_OMMX_ options. KV_OMMX_SENSE writes the
 *  objective in the model's sense: sense 2 with the objective as declared
 *  when the model maximises (kv_model_set_sense), sense 1 otherwise.
 *  KV_OMMX_ONE_HOT writes each categorical of n values as n KIND_BINARY
 *  variables named after it, the j-th with the subscript j (field 5), and a
 *  constraint "one_hot({name})" that exactly one is 1; its indicators are
 *  those binaries and its value sum_j j * x_j, so a not_equal or all_different
 *  over categoricals becomes one row per shared value (at most one of them
 *  takes it), and ids (of variables and constraints) are given in order
 *  rather than by model index. A refusal's message lists at most three
 *  causes and counts the rest, as kv_model_ommx_model's does.
 *  @return as kv_model_ommx_model; 0 with a message for unknown option bits. */
KV_API uint64_t kv_model_ommx_model_as(const kv_model *model, uint8_t *dst, uint64_t cap, uint32_t options);

/** As kv_model_from_ommx, with KV_OMMX_ options. KV_OMMX_SENSE: a maximising
 *  instance gives a maximising model (its objective stored, as always, in
 *  minimise form). KV_OMMX_ONE_HOT: binaries sharing a name whose single
 *  subscripts are 0..n-1, with an equality constraint that exactly one of
 *  them is 1, become one categorical of that name (the constraint is dropped
 *  and the binaries become its indicators); other variables with subscripts
 *  are named "{name}[{s},...]". KV_OMMX_ONE_SPIN: binaries are one-spin
 *  binaries. kv_model_from_ommx is this with no option.
 *  @return the model, or NULL (see kv_ommx_error; unknown option bits are
 *  refused there too). */
KV_API kv_model *kv_model_from_ommx_as(const uint8_t *bytes, uint64_t len, uint32_t options);

/*======  Problem files  ======*/

/* One reader and one writer per format, shared by every caller (the tool and
 * the Python package read and write through these). A handle made from a file
 * carries the file's terms: energy + kv_offset is the file's own energy in
 * minimise form, kv_vartype says how its variables map to spins and kv_sense
 * whether the file maximises (its objective is then -(energy + offset)).
 * Handles made any other way have offset 0, spins and minimise.
 *
 *   format  variables and objective
 *   kvp     the pairwise program; annotations `observe constant=C`,
 *           `observe vartype=SPIN|BINARY`, `observe sense=minimise|maximise`
 *   ommx    a binary quadratic objective (minimised or maximised)
 *   gset    max-cut graph `n m`, then `i j w` (1-based): J_ij = -w/2 and
 *           offset = -(sum w)/2, so energy + offset = -cut; sense maximise
 *   qubo    qbsolv text: `p qubo 0 n nnodes ncouplers`, 0-based `i j v`
 *   coo     0-based `i j v`, `# vartype=SPIN|BINARY` (BINARY when absent)
 *   mtx     MatrixMarket coordinate matrix Q (real, integer or pattern;
 *           general or symmetric), energy x'Qx
 *
 * A 0/1 file (qubo, BINARY coo, mtx, ommx) becomes spins by x = (1 + s) / 2 in
 * one order: J_ij is the sum of -v/4 over the pair's entries; h_i is the sum
 * of the merged J of spin i in ascending neighbour order, minus a_i / 2 for
 * its summed linear terms a_i; offset = C - E(all spins -1) for the file's
 * constant C. The writers invert it, so what is read and written back reads as
 * the same graph and terms bit for bit; a writer refuses, with the reason in
 * kv_last_error, a model its format cannot hold exactly (a gset graph has no
 * biases and its constant is always -(sum w)/2). The COO writer names its last
 * variable in an entry (a zero one when nothing else does), since COO readers
 * count variables by the largest index.
 *
 * Bounded input: a declared spin count (gset and qbsolv headers, the
 * MatrixMarket size line, a kvp `spins` line) or a COO index above 2^20 must
 * be backed by at least one byte of the file per spin, so that a few bytes
 * cannot claim gigabytes. Messages quote at most 60 characters of the input,
 * with control characters and ill-formed UTF-8 escaped. */

/** Reads the bytes of a problem file in format (a KV_FORMAT_ code) into a new
 *  handle over its Ising model, with the file's terms (see above); initial spins
 *  drawn from seed, beta stored without a range test. An OMMX instance with
 *  constraints is refused unless flags has KV_READ_DROP_CONSTRAINTS. The bytes
 *  are only read during the call.
 *  @return the handle (free with kv_free), or NULL with the reason in
 *  kv_last_error: "line N: reason" for a line of a text file, or the reason
 *  alone for the file as a whole; NULL bytes with len > 0, an unknown format or
 *  flag, a model whose biases, couplings or constant are not finite, and
 *  exhausted memory are refused the same way. */
KV_API kv_sim *kv_read(const uint8_t *bytes, uint64_t len, uint32_t format, uint32_t flags, uint64_t seed,
                       double beta);

/** A problem file being read as it arrives (kv_reader_new, kv_reader_feed,
 *  kv_reader_finish), so that its bytes need not all be held at once. */
typedef struct kv_reader kv_reader;

/** Starts reading a file of format (a KV_FORMAT_ code, flags as kv_read) whose
 *  whole length is size bytes: a declared spin count is checked against it, so
 *  it must not be larger than what will be fed. The gset, qubo and mtx readers
 *  take each line as it comes; kvp, OMMX and COO keep the bytes until finish.
 *  @return the reader (consumed by kv_reader_finish, or freed with
 *  kv_reader_free), or NULL for an unknown format or flag (reason in
 *  kv_last_error) or when memory runs out. */
KV_API kv_reader *kv_reader_new(uint32_t format, uint32_t flags, uint64_t size);

/** Feeds the next len bytes of the file, cut anywhere (within a line, a number
 *  or a character); they are only read during the call.
 *  @return 1, or 0 for a NULL reader, NULL bytes with len > 0, or a line
 *  refused (the reason in kv_last_error as for kv_read); after a refusal every
 *  call refuses again. */
KV_API int32_t kv_reader_feed(kv_reader *reader, const uint8_t *bytes, uint64_t len);

/** Ends the file and makes the handle kv_read makes of the same bytes, however
 *  they were cut. Consumes the reader, whatever the result.
 *  @return the handle (free with kv_free), or NULL for a NULL reader, or with
 *  the reason in kv_last_error as for kv_read. */
KV_API kv_sim *kv_reader_finish(kv_reader *reader, uint64_t seed, double beta);

/** Frees a reader that was not finished. NULL is ignored. */
KV_API void kv_reader_free(kv_reader *reader);

/** Writes the handle's model with its terms in format (caller-buffer
 *  convention; rebuilt on every call). Reading the bytes back gives the same
 *  graph and terms bit for bit. The handle is only read.
 *  @return with a NULL dst the full length, else the count copied (min(cap,
 *  length)); 0 for NULL, an unknown format, or a model the format cannot hold,
 *  with the reason in kv_last_error. */
KV_API uint64_t kv_write(const kv_sim *handle, uint32_t format, uint8_t *dst, uint64_t cap);

/** The format of a file from its name (a final ".gz" set aside; .kvp, .ommx,
 *  .gset and .rudy, .qubo, .coo, .mtx in any letter case) or, for a name without
 *  an extension, from its first bytes head (after decompression): kvp text or an
 *  OMMX instance. Either pointer may be NULL with length 0.
 *  @return a KV_FORMAT_ code, or KV_FORMAT_UNKNOWN with a message naming the
 *  formats and how to choose one in kv_last_error. */
KV_API uint32_t kv_format_guess(const uint8_t *name, uint64_t name_len, const uint8_t *head, uint64_t head_len);

/** The constant that, added to the energy, gives the problem's own energy in
 *  minimise form. @return it (0.0 unless a file or kv_set_terms set it), NaN for NULL. */
KV_API double kv_offset(const kv_sim *handle);

/** How the problem's variables map to spins. @return KV_VARTYPE_SPIN or
 *  KV_VARTYPE_BINARY (x = (1 + s) / 2); KV_VARTYPE_SPIN for NULL. */
KV_API uint32_t kv_vartype(const kv_sim *handle);

/** Whether the problem maximises its objective, -(energy + offset).
 *  @return KV_SENSE_MINIMISE or KV_SENSE_MAXIMISE; KV_SENSE_MINIMISE for NULL. */
KV_API uint32_t kv_sense(const kv_sim *handle);

/** Sets the terms a conversion made outside the library leaves (offset, vartype,
 *  sense); nothing else of the handle changes. A negative zero offset is stored as 0.
 *  @return 1, or 0 (handle unchanged) for NULL, an offset that is not finite, or
 *  an unknown vartype or sense, with the reason in kv_last_error. */
KV_API int32_t kv_set_terms(kv_sim *handle, double offset, uint32_t vartype, uint32_t sense);

/** The energies of count spin configurations (count x n int8_t, row after row),
 *  each exactly kv_energy's value for those spins, into energies[0 .. count-1].
 *  The handle is only read (threads: see kv_anneal_reads).
 *  @return the rows done: count, or fewer when a row holds a value other than
 *  -1 or +1 (rows before it written, the reason in kv_last_error); 0 for NULL
 *  or NULL arrays while count > 0. */
KV_API uint64_t kv_energies(const kv_sim *handle, const int8_t *samples, uint64_t count, double *energies);

/*======  Hardware targets and energy ledger  ======*/

/* GPU layout. Each kv_gpu_ call builds the handle's padded layout on first use
 * and keeps it: n rows of K = max(largest degree, 1) entries, row i starting at
 * i * K. Row i holds i's neighbours in ascending order, then i itself with
 * weight 0.0 as padding. Returned pointers stay valid until kv_free on the
 * handle; for a handle without spins the arrays are empty and their
 * pointers may be NULL. The first call mutates the handle (one thread at a time). */

/** Neighbour table, n * K uint32_t. @return NULL for NULL or when memory runs out. */
KV_API const uint32_t *kv_gpu_nbr(kv_sim *handle);

/** Coupling weights rounded to single precision, n * K floats (padding 0.0).
 *  @return NULL for NULL or when memory runs out. */
KV_API const float *kv_gpu_w(kv_sim *handle);

/** Biases rounded to single precision, n floats. @return NULL for NULL or when memory runs out. */
KV_API const float *kv_gpu_h(kv_sim *handle);

/** Row width K (at least 1 for a handle). @return 0 for NULL. */
KV_API uint32_t kv_gpu_k(kv_sim *handle);

/** Number of colour classes. @return 0 for NULL. */
KV_API uint32_t kv_gpu_classes(kv_sim *handle);

/** Number of nodes in colour class cls. @return 0 for NULL or cls >= kv_gpu_classes. */
KV_API uint32_t kv_gpu_class_len(kv_sim *handle, uint32_t cls);

/** The node list of colour class cls, kv_gpu_class_len entries.
 *  @return NULL for NULL or cls >= kv_gpu_classes. */
KV_API const uint32_t *kv_gpu_class_ptr(kv_sim *handle, uint32_t cls);

/** The WGSL compute shader performing one colour class of a Gibbs sweep per
 *  dispatch (workgroup size 64), UTF-8 without a terminating zero. Bindings
 *  (group 0): 0 uniform Params { dims: vec4<u32> = (n, K, class length, step),
 *  ctl: vec4<f32> = (beta, -, -, -) }; 1 kv_gpu_nbr; 2 kv_gpu_w; 3 kv_gpu_h;
 *  4 the active class's node list; 5 read_write spins as i32; 6 read_write
 *  n floats receiving each updated node's local field. Change step between
 *  sweeps for fresh randomness. Built once per process on first call (thread-safe).
 *  @return a pointer valid for the life of the process. */
KV_API const char *kv_shader(void);

/** Length of the kv_shader text in bytes. */
KV_API uint32_t kv_shader_len(void);

/** A handle on the z1 device grid: width x height spins (index row * width +
 *  column), each coupled with J to its partners at the four chiral offsets
 *  (1,0), (2,1), (2,3), (4,1) and their quarter turns, each with bias h. J and h are
 *  not checked; a zero width or height gives a handle without spins.
 *  @return the handle (free with kv_free), or NULL when width * height exceeds
 *  2^32 - 1 or memory runs out. */
KV_API kv_sim *kv_z1_new(uint32_t width, uint32_t height, uint64_t seed, double J, double h, double beta);

/** Single-spin updates performed through this handle (sweeps, annealing,
 *  certification, tabu selection scans). @return 0 for NULL. */
KV_API uint64_t kv_ledger_updates(const kv_sim *handle);

/** The energy in joules the ledger's work would cost on the z1 device.
 *  @return 0.0 for NULL. */
KV_API double kv_ledger_joules_z1(const kv_sim *handle);

/*======  Instance generators  ======*/

/** Frustrated-loop instance: loops plaquettes on a periodic L x L lattice, each
 *  frustrated but satisfied by a hidden configuration on three of its edges.
 *  kv_ground_energy gives its ground energy, -2 * loops. The seed draws the
 *  instance and the initial spins.
 *  @return the handle (free with kv_free), or NULL when L < 3, L > 65535,
 *  loops == 0 or memory runs out. */
KV_API kv_sim *kv_planted_frustrated(uint32_t L, uint32_t loops, uint64_t seed, double beta);

/** Wishart instance: n fully coupled spins from round(alpha * n) (at least 1)
 *  Gaussian columns made orthogonal to a hidden configuration, which is a
 *  ground state; kv_ground_energy gives its energy. The seed draws the instance
 *  and the initial spins. Cost grows as n * n * alpha * n.
 *  @return the handle (free with kv_free), or NULL when n < 3, alpha is not a
 *  positive finite number, or memory runs out. */
KV_API kv_sim *kv_planted_wishart(uint32_t n, uint64_t seed, double alpha, double beta);

/** Periodic L x L square lattice (index row * L + column), coupling J between
 *  neighbours (2J when L == 2), no biases. L = 0 gives no spins, L = 1 one free spin.
 *  @return the handle (free with kv_free), or NULL when L > 65535 or memory runs out. */
KV_API kv_sim *kv_ising2d_new(uint32_t L, uint64_t seed, double J, double beta);

/** Onsager's exact spontaneous magnetisation of the infinite square lattice with
 *  unit coupling, (1 - sinh(2 beta)^-4)^(1/8); 0.0 at or below the critical
 *  beta (about 0.4406868), the same for -beta, NaN for NaN. */
KV_API double kv_onsager(double beta);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIN_H */
