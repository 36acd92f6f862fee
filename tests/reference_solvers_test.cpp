// Comparisons with independent solvers from the distribution's packages:
// sdpa for the semidefinite relaxation, toulbar2 for exact ground energies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "graph.hpp"
#include "kelvarin.h"
#include "rng.hpp"
#include "sdp.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A scratch directory removed when the test ends.
struct ScratchDir {
  fs::path path;
  explicit ScratchDir(const std::string& tag) {
    path = fs::temp_directory_path() / ("kelvarin-" + tag + "-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value after "key" and "=" or ":" on the first line holding key.
std::optional<double> value_after(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  size_t pos = text.find_first_of("=:", at + key.size());
  if (pos == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + pos + 1, nullptr);
}

struct Instance {
  uint32_t n;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<double> J;
  std::vector<double> h;
};

// Random sparse instance with small integer weights: about `degree` couplings
// per spin, every spin joined to the next so the graph is connected.
Instance sparse_instance(uint32_t n, double degree, uint64_t seed, bool biases) {
  Pcg32 rng(seed, 17);
  Instance in{n, {}, {}, std::vector<double>(n, 0.0)};
  auto weight = [&] { return static_cast<double>(rng.spin()) * static_cast<double>(1 + rng.index_below(3)); };
  for (uint32_t i = 0; i + 1 < n; ++i) {
    in.pairs.emplace_back(i, i + 1);
    in.J.push_back(weight());
  }
  const auto extra = static_cast<uint64_t>(std::max(0.0, (degree - 2.0) * n / 2.0));
  for (uint64_t e = 0; e < extra; ++e) {
    const auto a = static_cast<uint32_t>(rng.index_below(n));
    const auto b = static_cast<uint32_t>(rng.index_below(n));
    if (a == b) continue;
    in.pairs.emplace_back(a, b);
    in.J.push_back(weight());
  }
  if (biases)
    for (auto& v : in.h) v = static_cast<double>(static_cast<int>(rng.index_below(5)) - 2);
  return in;
}

testing::SimPtr to_sim(const Instance& in, uint64_t seed) {
  kv_builder* b = kv_builder_new(in.n);
  for (uint32_t i = 0; i < in.n; ++i) kv_builder_bias(b, i, in.h[i]);
  for (size_t e = 0; e < in.pairs.size(); ++e) kv_builder_couple(b, in.pairs[e].first, in.pairs[e].second, in.J[e]);
  return testing::SimPtr(kv_builder_build(b, seed, 1.0));
}

// The same max-cut-form relaxation min <C, X>, diag(X) = 1, X psd, written as
// SDPA's dual problem max <-C, Y> s.t. <E_ii, Y> = 1, Y psd.
void write_sdpa(const sdp::Cost& cost, const fs::path& file) {
  std::ofstream out(file);
  out.precision(17);
  out << "\"ising relaxation\"\n" << cost.d << "\n1\n" << cost.d << "\n";
  for (size_t i = 0; i < cost.d; ++i) out << "1 ";
  out << "\n";
  for (size_t i = 0; i < cost.d; ++i)
    for (size_t j = i + 1; j < cost.d; ++j)
      if (cost.dense[i * cost.d + j] != 0.0) out << "0 1 " << i + 1 << " " << j + 1 << " " << -cost.dense[i * cost.d + j] << "\n";
  for (size_t i = 0; i < cost.d; ++i) out << i + 1 << " 1 " << i + 1 << " " << i + 1 << " 1\n";
}

TEST(ReferenceSdpa, CertifiedBoundMeetsTheRelaxationOptimum) {
  const auto sdpa = find_program("sdpa");
  if (!sdpa) GTEST_SKIP() << "sdpa is not installed (Debian package sdpa); comparison skipped";
  ScratchDir dir("sdpa");
  const struct {
    uint32_t n;
    double degree;
    bool biases;
  } cases[] = {{20, 4.0, false}, {30, 3.0, true}, {45, 5.0, false}, {60, 4.0, true}};
  uint64_t seed = 0;
  for (const auto& c : cases) {
    ++seed;
    SCOPED_TRACE("n " + std::to_string(c.n));
    const Instance in = sparse_instance(c.n, c.degree, seed, c.biases);
    const auto sim = to_sim(in, seed);
    const sdp::Cost cost = sdp::Cost::build(sim->graph);
    const fs::path data = dir.path / ("relaxation" + std::to_string(seed) + ".dat-s");
    const fs::path result = dir.path / ("relaxation" + std::to_string(seed) + ".out");
    write_sdpa(cost, data);
    std::ostringstream command_text;
    command_text << "OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 " << *sdpa << " -ds " << data << " -o " << result
                 << " -numThreads 1 > /dev/null 2>&1";
    const std::string command = command_text.str();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string report = read_file(result);
    ASSERT_NE(report.find("pdOPT"), std::string::npos) << report;
    const auto dual = value_after(report, "objValDual");
    const auto gap = value_after(report, "gap  ");
    ASSERT_TRUE(dual && gap) << report;
    // SDPA's dual value is the objective of a feasible Y, so -dual is at
    // least the relaxation's optimum; gap is SDPA's own accuracy.
    const double optimum = -*dual;
    const double bound = kv_bound_sdp(sim.get(), 300, seed);
    EXPECT_LE(bound, optimum + std::fabs(*gap));
    EXPECT_GE(bound, optimum - 0.01 * std::fabs(optimum));
  }
}

// Unary and binary cost tables over values 0 (spin -1) and 1 (spin +1),
// shifted to be non-negative; the shift is returned.
double write_wcsp(const Instance& in, const fs::path& file) {
  std::ofstream out(file);
  double shift = 0.0;
  size_t functions = 0;
  std::stringstream body;
  for (uint32_t i = 0; i < in.n; ++i) {
    if (in.h[i] == 0.0) continue;
    const double a = std::fabs(in.h[i]);
    // -h s + |h| for s = -1, +1.
    body << "1 " << i << " 0 2\n0 " << in.h[i] + a << "\n1 " << -in.h[i] + a << "\n";
    shift += a;
    ++functions;
  }
  for (size_t e = 0; e < in.pairs.size(); ++e) {
    const double J = in.J[e];
    const double a = std::fabs(J);
    // -J s_a s_b + |J|: equal spins cost |J| - J, different ones |J| + J.
    body << "2 " << in.pairs[e].first << " " << in.pairs[e].second << " 0 4\n"
         << "0 0 " << a - J << "\n0 1 " << a + J << "\n1 0 " << a + J << "\n1 1 " << a - J << "\n";
    shift += a;
    ++functions;
  }
  const auto top = static_cast<long long>(2.0 * shift + 1.0);
  out << "ising " << in.n << " 2 " << functions << " " << top << "\n";
  for (uint32_t i = 0; i < in.n; ++i) out << (i ? " " : "") << 2;
  out << "\n" << body.str();
  return shift;
}

TEST(ReferenceToulbar2, BranchAndBoundProvesTheSameGroundEnergy) {
  const auto toulbar2 = find_program("toulbar2");
  if (!toulbar2) GTEST_SKIP() << "toulbar2 is not installed (Debian package toulbar2); comparison skipped";
  ScratchDir dir("toulbar2");
  const struct {
    uint32_t n;
    double degree;
    bool biases;
  } cases[] = {{40, 3.0, true}, {50, 3.0, false}, {60, 2.6, true}, {80, 2.4, true}};
  uint64_t seed = 100;
  for (const auto& c : cases) {
    ++seed;
    SCOPED_TRACE("n " + std::to_string(c.n));
    const Instance in = sparse_instance(c.n, c.degree, seed, c.biases);
    const fs::path problem = dir.path / ("ising" + std::to_string(seed) + ".wcsp");
    const fs::path log = dir.path / ("ising" + std::to_string(seed) + ".log");
    const double shift = write_wcsp(in, problem);
    std::ostringstream command_text;
    command_text << *toulbar2 << " " << problem << " > " << log << " 2>&1";
    const std::string command = command_text.str();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string report = read_file(log);
    const auto optimum = value_after(report, "Optimum");
    ASSERT_TRUE(optimum) << report;
    const double ground = *optimum - shift;

    const auto sim = to_sim(in, seed);
    // A sampler's answer as the incumbent, then the proof.
    kv_anneal(sim.get(), 20, 50, 0.1, 5.0);
    const double energy = kv_branch(sim.get(), 2'000'000'000);
    EXPECT_EQ(kv_branch_proved(sim.get()), 1);
    EXPECT_EQ(energy, ground);
  }
}

}  // namespace
}  // namespace kv
