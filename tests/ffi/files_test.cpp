/*
 * Tests the file and term exports: reading and writing each format, the offset, vartype and sense
 * terms, energies of sample batches, format guessing, the QUBO builder and the piecewise reader.
 * Every refusal is checked through the last-error text, which error_text copies out with the
 * caller-buffer convention: a sizing call, then a copying call. The successful paths are
 * cross-checked against handles the fixture's builders make, comparing weights, biases, spins and
 * terms.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "formats.hpp"
#include "kelvarin.h"
#include "protoc.hpp"

namespace kv {
namespace {

// The first call, with no buffer, returns the length; the second copies that many bytes. An empty
// string means no error is set.
std::string error_text() {
  std::string text(kv_last_error(nullptr, 0), '\0');
  kv_last_error(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

const uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Reads with beta 0.5 and, by default, seed 3 and no flags.
testing::SimPtr read(const std::string& text, uint32_t format, uint32_t flags = 0, uint64_t seed = 3) {
  return testing::SimPtr(kv_read(bytes_of(text), text.size(), format, flags, seed, 0.5));
}

// The sizing call gives the full length; the result is cut to what the second call copied.
std::string written(const kv_sim* h, uint32_t format) {
  std::string out(kv_write(h, format, nullptr, 0), '\0');
  const uint64_t copied = kv_write(h, format, reinterpret_cast<uint8_t*>(out.data()), out.size());
  out.resize(copied);
  return out;
}

// Header "n m", then m lines "i j w" with 1-based spins.
const std::string kGset = "3 3\n1 2 1\n2 3 2\n1 3 -1\n";

TEST(FileExports, ReadMakesAHandleWithTheFilesTerms) {
  testing::SimPtr h = read(kGset, KV_FORMAT_GSET);
  ASSERT_NE(h, nullptr) << error_text();
  EXPECT_EQ(error_text(), "");
  EXPECT_EQ(kv_len(h.get()), 3u);
  // Reading gset as a max-cut gives J = -w/2 and offset -sum(w)/2, so the cut weight is -(E +
  // offset).
  EXPECT_EQ(kv_offset(h.get()), -1.0);  // -(1 + 2 - 1) / 2
  EXPECT_EQ(kv_vartype(h.get()), KV_VARTYPE_SPIN);
  EXPECT_EQ(kv_sense(h.get()), KV_SENSE_MAXIMISE);
  EXPECT_EQ(h->beta, 0.5);
  // The handle is the one a builder makes of the same couplings and seed.
  testing::SimPtr same = testing::build_sim(3, {{0, 1, -0.5}, {1, 2, -1.0}, {0, 2, 0.5}}, {}, 3, 0.5);
  EXPECT_EQ(h->spins, same->spins);
  EXPECT_EQ(h->graph.weights, same->graph.weights);
  // All spins different from spin 1: edges 1-2 and 2-3 cut, weight 3.
  const int8_t state[3] = {1, -1, 1};
  ASSERT_EQ(kv_set_spins(h.get(), state, 3), 1);
  // Here E = -(0.5 + 1 + 0.5) = -2, and -2 + -1 = -3, the negated cut weight.
  EXPECT_EQ(kv_energy(h.get()) + kv_offset(h.get()), -3.0);

  // Handles made any other way read in plain spin terms.
  EXPECT_EQ(std::bit_cast<uint64_t>(kv_offset(same.get())), 0u);
  EXPECT_EQ(kv_vartype(same.get()), KV_VARTYPE_SPIN);
  EXPECT_EQ(kv_sense(same.get()), KV_SENSE_MINIMISE);
}

TEST(FileExports, RefusalsSayWhy) {
  // Encodes a text-form instance with one decision variable and one constraint.
  const std::vector<uint8_t> constrained = testing::encode_instance(R"(
    decision_variables { id: 0 kind: 1 }
    constraints { id: 0 function { constant: 1 } })");
  const std::string instance(constrained.begin(), constrained.end());
  const struct {
    const uint8_t* bytes;
    uint64_t len;
    uint32_t format, flags;
    std::string text;
  } cases[] = {
      {nullptr, 4, KV_FORMAT_GSET, 0, "no bytes were given"},
      {bytes_of(kGset), kGset.size(), 6, 0, "format 6 is none of the KV_FORMAT_ codes (0 to 5)"},
      {bytes_of(kGset), kGset.size(), KV_FORMAT_GSET, 2, "flags 2 name no option of kv_read"},
      {bytes_of(kGset), kGset.size() - 1, KV_FORMAT_QUBO, 0,
       "line 1: expected the `p qubo 0 maxnodes nnodes ncouplers` line before any entry"},
      {nullptr, 0, KV_FORMAT_GSET, 0, "line 1: empty file: expected the header `n m`"},
      {bytes_of(instance), instance.size(), KV_FORMAT_OMMX, 0,
       "the instance has 1 constraint, and reading it as an Ising model keeps only its objective, so answers could "
       "break it; read it as a model to enforce them, or ask for the objective alone (--drop-constraints, "
       "drop_constraints=True)"},
  };
  // Every case returns null and leaves exactly its message as the last error.
  for (const auto& c : cases) {
    EXPECT_EQ(kv_read(c.bytes, c.len, c.format, c.flags, 0, 1.0), nullptr) << c.text;
    EXPECT_EQ(error_text(), c.text);
  }
  // The same constrained bytes are accepted once constraints are dropped.
  testing::SimPtr dropped(kv_read(bytes_of(instance), instance.size(), KV_FORMAT_OMMX, KV_READ_DROP_CONSTRAINTS, 0, 1.0));
  EXPECT_NE(dropped, nullptr) << error_text();
}

TEST(FileExports, WriteCopiesUnderTheCallerBufferConvention) {
  testing::SimPtr h = read(kGset, KV_FORMAT_GSET);
  ASSERT_NE(h, nullptr);
  const std::string text = written(h.get(), KV_FORMAT_GSET);
  // Edges come out in (i, j) order, so 1 3 now precedes 2 3.
  EXPECT_EQ(text, "3 3\n1 2 1\n1 3 -1\n2 3 2\n");
  uint8_t small[5] = {};
  // With a buffer, the return is the bytes copied, and the copy is cut short with no terminator.
  EXPECT_EQ(kv_write(h.get(), KV_FORMAT_GSET, small, sizeof small), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 5), "3 3\n1");
  // Every format reads back as the same handle, terms included where the format holds them.
  for (uint32_t format = KV_FORMAT_KVP; format <= KV_FORMAT_MTX; ++format) {
    testing::SimPtr back = read(written(h.get(), format), format);
    ASSERT_NE(back, nullptr) << format << ": " << error_text();
    EXPECT_EQ(back->graph.weights, h->graph.weights) << format;
    EXPECT_EQ(kv_offset(back.get()), kv_offset(h.get())) << format;
  }
  testing::SimPtr kvp = read(written(h.get(), KV_FORMAT_KVP), KV_FORMAT_KVP);
  // The KVP text also carries the maximise sense of the gset read.
  EXPECT_EQ(kv_sense(kvp.get()), KV_SENSE_MAXIMISE);

  testing::SimPtr biased = testing::build_sim(2, {{0, 1, 1.0}}, {0.5, 0.0});
  // A bias cannot be written as gset, so the sizing call returns 0 and sets the error.
  EXPECT_EQ(kv_write(biased.get(), KV_FORMAT_GSET, nullptr, 0), 0u);
  EXPECT_EQ(error_text(), "spin 0 has bias 0.5, and a gset graph has no biases; write another format");
  EXPECT_EQ(kv_write(biased.get(), 9, nullptr, 0), 0u);
  EXPECT_EQ(error_text(), "format 9 is none of the KV_FORMAT_ codes (0 to 5)");
  EXPECT_EQ(kv_write(nullptr, KV_FORMAT_KVP, nullptr, 0), 0u);
  // A null handle returns 0 and leaves the previous error text in place.
  EXPECT_EQ(error_text(), "format 9 is none of the KV_FORMAT_ codes (0 to 5)");  // a NULL handle leaves it
}

TEST(FileExports, TermsAreSetAllOrNothing) {
  testing::SimPtr h = testing::build_sim(2, {{0, 1, 1.0}});
  ASSERT_EQ(kv_set_terms(h.get(), -0.0, KV_VARTYPE_BINARY, KV_SENSE_MAXIMISE), 1);
  // -0.0 is stored as +0.0.
  EXPECT_EQ(std::bit_cast<uint64_t>(kv_offset(h.get())), 0u);  // no negative zero
  ASSERT_EQ(kv_set_terms(h.get(), 2.5, KV_VARTYPE_BINARY, KV_SENSE_MAXIMISE), 1);
  const struct {
    double offset;
    uint32_t vartype, sense;
    std::string text;
  } refused[] = {
      {std::nan(""), 0, 0, "the offset is NaN; it must be finite"},
      {-HUGE_VAL, 0, 0, "the offset is -inf; it must be finite"},
      {0.0, 2, 0, "vartype 2 is neither KV_VARTYPE_SPIN nor KV_VARTYPE_BINARY"},
      {0.0, 0, 7, "sense 7 is neither KV_SENSE_MINIMISE nor KV_SENSE_MAXIMISE"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(kv_set_terms(h.get(), c.offset, c.vartype, c.sense), 0) << c.text;
    EXPECT_EQ(error_text(), c.text);
    // Each refused call leaves the earlier terms 2.5, binary, maximise in place.
    EXPECT_EQ(kv_offset(h.get()), 2.5);
    EXPECT_EQ(kv_vartype(h.get()), KV_VARTYPE_BINARY);
    EXPECT_EQ(kv_sense(h.get()), KV_SENSE_MAXIMISE);
  }
  // A null handle reads as offset NaN, spin vartype and minimise sense, and kv_set_terms refuses
  // it.
  EXPECT_TRUE(std::isnan(kv_offset(nullptr)));
  EXPECT_EQ(kv_vartype(nullptr), KV_VARTYPE_SPIN);
  EXPECT_EQ(kv_sense(nullptr), KV_SENSE_MINIMISE);
  EXPECT_EQ(kv_set_terms(nullptr, 0.0, 0, 0), 0);
}

TEST(FileExports, EnergiesOfManySamplesAreTheHandlesEnergies) {
  testing::SimPtr h = testing::build_sim(3, {{0, 1, 0.3}, {1, 2, -1.1}}, {0.25, 0.0, -0.7});
  // Three samples of three spins each, stored row after row.
  const int8_t rows[] = {1, 1, 1, -1, 1, -1, -1, -1, -1};
  double energies[3] = {};
  ASSERT_EQ(kv_energies(h.get(), rows, 3, energies), 3u);
  for (int r = 0; r < 3; ++r) {
    ASSERT_EQ(kv_set_spins(h.get(), rows + 3 * r, 3), 1);
    EXPECT_EQ(energies[r], kv_energy(h.get())) << r;
  }
  const int8_t bad[] = {1, 1, 1, 1, 0, 1};
  // Sample 1 of 2 holds a 0, and the call returns 1.
  EXPECT_EQ(kv_energies(h.get(), bad, 2, energies), 1u);
  EXPECT_EQ(error_text(), "sample 1 has 0 at spin 1; spins are -1 or +1");
  EXPECT_EQ(kv_energies(h.get(), nullptr, 2, energies), 0u);
  EXPECT_EQ(error_text(), "no arrays were given for 2 samples");
  // Zero samples with null arrays is a plain 0.
  EXPECT_EQ(kv_energies(h.get(), nullptr, 0, nullptr), 0u);
  EXPECT_EQ(kv_energies(nullptr, rows, 3, energies), 0u);
}

TEST(FileExports, FormatGuessNamesTheFormatsWhenItCannotTell) {
  const std::string gset = "G1.gset.gz", text = "G1.txt", head = "kvp 1\n";
  // The trailing .gz is looked past, so the name still reads as gset.
  EXPECT_EQ(kv_format_guess(bytes_of(gset), gset.size(), nullptr, 0), KV_FORMAT_GSET);
  // With only the two bytes "G1" there is no extension, so the head bytes decide.
  EXPECT_EQ(kv_format_guess(bytes_of(text), 2, bytes_of(head), head.size()), KV_FORMAT_KVP);  // "G1"
  // An unknown extension gives UNKNOWN, and the message lists the accepted formats.
  EXPECT_EQ(kv_format_guess(bytes_of(text), text.size(), nullptr, 0), KV_FORMAT_UNKNOWN);
  EXPECT_EQ(error_text(),
            "cannot tell the format from the extension `.txt`; name the format with --format (format= in Python): "
            "kvp, ommx, gset (.gset, .rudy), qubo, coo or mtx");
  EXPECT_EQ(kv_format_guess(nullptr, 0, nullptr, 0), KV_FORMAT_UNKNOWN);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(FileExports, AQuboBuilderMakesTheModelAQuboFileReadsAs) {
  // Header per the QUBO error text: 4 variables, 3 diagonal and 4 off-diagonal entries; 0 1 and 1
  // 0 name the same pair.
  const std::string text = "p qubo 0 4 3 4\n0 0 0.3\n1 1 -0.7\n3 3 0.1\n0 1 0.1\n1 0 0.2\n1 2 1.3e-5\n2 3 0.6\n";
  testing::SimPtr file = read(text, KV_FORMAT_QUBO);
  ASSERT_NE(file, nullptr) << error_text();
  const uint32_t i[] = {0, 1, 3, 0, 1, 1, 2};
  const uint32_t j[] = {0, 1, 3, 1, 0, 2, 3};
  const double v[] = {0.3, -0.7, 0.1, 0.1, 0.2, 1.3e-5, 0.6};
  kv_builder* b = kv_builder_new(4);
  // The batches split the entries into the 3 diagonal and 4 off-diagonal ones, and must add up to
  // the same model.
  ASSERT_EQ(kv_builder_qubo(b, i, j, v, 3), 1);  // in two batches, as one
  ASSERT_EQ(kv_builder_qubo(b, i + 3, j + 3, v + 3, 4), 1);
  testing::SimPtr built(kv_builder_build(b, 3, 0.5));
  ASSERT_NE(built, nullptr) << error_text();
  EXPECT_EQ(built->graph.weights, file->graph.weights);
  EXPECT_EQ(built->graph.h, file->graph.h);
  EXPECT_EQ(kv_offset(built.get()), kv_offset(file.get()));
  EXPECT_EQ(kv_vartype(built.get()), KV_VARTYPE_BINARY);

  // One kind of entries per builder, and every entry checked before any is added.
  const double one = 1.0, huge = 1e308, nan = std::nan("");
  const uint32_t zero = 0, four = 4;
  kv_builder* spins = kv_builder_new(2);
  ASSERT_EQ(kv_builder_bias(spins, 0, 1.0), 1);
  // A builder that already holds a spin bias refuses QUBO entries.
  EXPECT_EQ(kv_builder_qubo(spins, &zero, &zero, &one, 1), 0);
  EXPECT_EQ(error_text(), "this builder holds spin biases and couplings; a QUBO needs a builder of its own");
  // This builder is never built, so it is freed here.
  kv_builder_free(spins);
  kv_builder* q = kv_builder_new(2);
  // A single diagonal entry of 1e308 is finite, so it is accepted.
  ASSERT_EQ(kv_builder_qubo(q, &zero, &zero, &huge, 1), 1);
  const struct {
    const uint32_t *i, *j;
    const double* v;
    std::string text;
  } refused[] = {
      {&zero, &four, &one, "entry 0: no variable 4 in a builder of 2; nothing was added"},
      {&zero, &zero, &nan, "entry 0: the entry of variables 0 and 0 is NaN; entries must be finite; nothing was added"},
      {&zero, &zero, &huge,
       "entry 0: the linear terms of variable 0 add up to inf; they must be finite; nothing was added"},
      {nullptr, &zero, &one, "no arrays were given for 1 QUBO entries"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(kv_builder_qubo(q, c.i, c.j, c.v, 1), 0) << c.text;
    EXPECT_EQ(error_text(), c.text);
  }
  // The reverse mix is refused too: no spin bias on a QUBO builder.
  EXPECT_EQ(kv_builder_bias(q, 0, 1.0), 0);
  EXPECT_EQ(error_text(), "this builder holds a QUBO; add its entries with kv_builder_qubo");
  EXPECT_EQ(kv_builder_qubo(nullptr, &zero, &zero, &one, 1), 0);
  testing::SimPtr one_term(kv_builder_build(q, 1, 1.0));
  ASSERT_NE(one_term, nullptr);
  // With x = (1 + s) / 2, the linear term v x becomes v/2 + (v/2) s, so h = -v/2 = -1e308 / 2 =
  // -5e307.
  EXPECT_EQ(one_term->graph.h[0], -5e307);  // nothing of the refused entries was added
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(FileExports, AReaderTakesTheFileInPieces) {
  const std::string text = kGset;
  // Takes the format, the flags and the total size of the bytes to come.
  kv_reader* r = kv_reader_new(KV_FORMAT_GSET, 0, text.size());
  ASSERT_NE(r, nullptr);
  // Four-byte pieces split lines and numbers in the middle, so the reader must carry partial lines
  // across feeds.
  for (size_t at = 0; at < text.size(); at += 4)
    ASSERT_EQ(kv_reader_feed(r, bytes_of(text) + at, std::min<size_t>(4, text.size() - at)), 1) << error_text();
  // Same seed 3 and beta 0.5 as read, so the two handles can be compared.
  testing::SimPtr pieces(kv_reader_finish(r, 3, 0.5));
  testing::SimPtr whole = read(text, KV_FORMAT_GSET);
  ASSERT_NE(pieces, nullptr) << error_text();
  EXPECT_EQ(pieces->graph.weights, whole->graph.weights);
  EXPECT_EQ(pieces->spins, whole->spins);
  EXPECT_EQ(kv_offset(pieces.get()), kv_offset(whole.get()));
  EXPECT_EQ(kv_sense(pieces.get()), KV_SENSE_MAXIMISE);

  // A refused line is refused again by every later call, and finish says it too.
  kv_reader* bad = kv_reader_new(KV_FORMAT_GSET, 0, 20);
  const std::string lines = "3 1\n1 4 1\n";
  EXPECT_EQ(kv_reader_feed(bad, bytes_of(lines), lines.size()), 0);
  EXPECT_EQ(error_text(), "line 2: spin 4 is not one of 1 .. 3");
  // Once a line is refused, each later feed fails with the same message, whatever bytes it gets.
  EXPECT_EQ(kv_reader_feed(bad, bytes_of(lines), 2), 0);
  EXPECT_EQ(error_text(), "line 2: spin 4 is not one of 1 .. 3");
  // finish consumes the reader even on failure, so there is no kv_reader_free here.
  EXPECT_EQ(kv_reader_finish(bad, 0, 1.0), nullptr);  // consumed
  EXPECT_EQ(error_text(), "line 2: spin 4 is not one of 1 .. 3");
  // The size given is what a declared spin count is checked against.
  kv_reader* small = kv_reader_new(KV_FORMAT_GSET, 0, 12);
  const std::string header = "50000000 0\n";
  EXPECT_EQ(kv_reader_feed(small, bytes_of(header), header.size()), 0);
  // Only the first 54 characters are compared; the message goes on past them.
  EXPECT_EQ(error_text().substr(0, 54), "line 1: 50000000 spins, but the file has only 12 bytes");
  kv_reader_free(small);

  EXPECT_EQ(kv_reader_new(9, 0, 0), nullptr);
  EXPECT_EQ(error_text(), "format 9 is none of the KV_FORMAT_ codes (0 to 5)");
  kv_reader* unused = kv_reader_new(KV_FORMAT_OMMX, KV_READ_DROP_CONSTRAINTS, 0);
  // A null pointer with a nonzero length is refused.
  EXPECT_EQ(kv_reader_feed(unused, nullptr, 3), 0);
  EXPECT_EQ(error_text(), "no bytes were given");
  kv_reader_free(unused);
  EXPECT_EQ(kv_reader_feed(nullptr, bytes_of(text), 1), 0);
  EXPECT_EQ(kv_reader_finish(nullptr, 0, 1.0), nullptr);
  kv_reader_free(nullptr);
}

}  // namespace
}  // namespace kv
