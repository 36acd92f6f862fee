#include "device.hpp"

namespace kv::device {

namespace {

struct Offset {
  int64_t m;  // column step
  int64_t o;  // row step
};

// Each stands for its four quarter-turn rotations but not its mirror images,
// so the pattern is chiral. The first gives the nearest neighbours.
constexpr Offset kBase[] = {{1, 0}, {2, 1}, {2, 3}, {4, 1}};

constexpr double kJoulesPerUpdate = 7.09e-15;
constexpr double kJoulesPerB = 1.692e-12;
constexpr double kJoulesPerC = 1.536e-10;

}  // namespace

Graph z1_grid(uint64_t width, uint64_t height, double J, double h) {
  GraphBuilder b(width * height);
  const auto rows = static_cast<int64_t>(height);
  const auto columns = static_cast<int64_t>(width);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < columns; ++c) {
      const auto spin = static_cast<uint32_t>(r * columns + c);
      // NaN counts as non-zero.
      if (!(h == 0.0)) b.add_bias(spin, h);
      for (const Offset& v : kBase) {
        const Offset turns[] = {{v.m, v.o}, {-v.o, v.m}, {-v.m, -v.o}, {v.o, -v.m}};
        for (const Offset& t : turns) {
          const int64_t pr = r + t.o;
          const int64_t pc = c + t.m;
          if (pr < 0 || pr >= rows || pc < 0 || pc >= columns) continue;
          const auto partner = static_cast<uint32_t>(pr * columns + pc);
          // Each unordered pair once, from its smaller index.
          if (partner > spin) b.add_coupling(spin, partner, J);
        }
      }
    }
  return std::move(b).build();
}

double joules_z1(uint64_t updates, uint64_t ledger_b, uint64_t ledger_c) {
  const auto u = static_cast<double>(updates);
  const auto b = static_cast<double>(ledger_b);
  const auto c = static_cast<double>(ledger_c);
  return (b * kJoulesPerB + u * kJoulesPerUpdate) + c * kJoulesPerC;
}

}  // namespace kv::device
