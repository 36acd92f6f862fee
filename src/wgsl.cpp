/*
 * Holds the WGSL source for one colour class's block-Gibbs update and hands it out with the
 * workgroup size filled in. Each invocation looks up its node in cls and sums w times the
 * neighbour spins over dims.y padded slots at row i * dims.y, starting from h[i]. It stores that
 * field in dbg, then sets the spin to +1 with probability sigma(2 beta f). The uniform it compares
 * against comes from hashing dims.w and the node index alone, so a host must change dims.w between
 * dispatches to get fresh draws; a repeated step repeats every node's draw.
 */
#include "wgsl.hpp"

#include <string_view>

namespace kv::wgsl {

namespace {

// Binding contract: 0 uniform Params, 1 nbr, 2 w, 3 h, 4 the active class's
// node list, 5 spins as i32, 6 the local field of each updated node.
constexpr std::string_view kTemplate = R"wgsl(// kelvarin: chromatic block-Gibbs sweep.
// Generated. One invocation per node of the active colour class.
// Nodes sharing a colour share no edges, so this is race-free by construction, not by locking.

// vec4 members, not eight scalars. A struct of scalars has 4-byte alignment, and the uniform
// address space requires 16. That mismatch does not fail loudly: the pipeline is simply invalid and
// every dispatch becomes a silent no-op, so the shader appears to run and changes nothing. Vectors
// carry 16-byte alignment by construction, which makes the layout correct rather than merely
// accepted.
struct Params {
  dims: vec4<u32>,   // n, k, class_len, step
  ctl:  vec4<f32>,   // beta, unused, unused, unused
};

@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var<storage, read>       nbr:   array<u32>;
@group(0) @binding(2) var<storage, read>       w:     array<f32>;
@group(0) @binding(3) var<storage, read>       h:     array<f32>;
// `class` is a RESERVED KEYWORD in WGSL, so this is `cls`.
@group(0) @binding(4) var<storage, read>       cls:   array<u32>;
@group(0) @binding(5) var<storage, read_write> spin:  array<i32>;
// The local field each lane computed. One extra store per node, and it means the shader being
// inspected is the shader that runs rather than a debug copy that might differ.
@group(0) @binding(6) var<storage, read_write> dbg:   array<f32>;

// Counter-based RNG. A pure function of (seed, node, step), so a lane needs no state and the run
// reproduces regardless of the order lanes happen to execute in.
fn hash(a0: u32, b0: u32, c0: u32) -> u32 {
  // WGSL requires parentheses when mixing * and ^; it will not guess a precedence.
  var x: u32 = (a0 * 0x9E3779B9u) ^ (b0 * 0x85EBCA6Bu) ^ (c0 * 0xC2B2AE35u);
  x = x ^ (x >> 16u);
  x = x * 0x7FEB352Du;
  x = x ^ (x >> 15u);
  x = x * 0x846CA68Bu;
  x = x ^ (x >> 16u);
  return x;
}

fn unit(a0: u32, b0: u32, c0: u32) -> f32 {
  // 24 bits into [0,1); f32 has 24 bits of mantissa, so asking for more would be theatre
  return f32(hash(a0, b0, c0) >> 8u) * (1.0 / 16777216.0);
}

@compute @workgroup_size(@WORKGROUP@)
fn sweep(@builtin(global_invocation_id) gid: vec3<u32>) {
  let t = gid.x;
  if (t >= P.dims.z) { return; }
  let i = cls[t];

  // local field: sum_j J_ij s_j + h_i. Padded slots carry weight 0.0 and contribute nothing.
  var f: f32 = h[i];
  let base = i * P.dims.y;
  for (var s: u32 = 0u; s < P.dims.y; s = s + 1u) {
    let idx = base + s;
    f = f + w[idx] * f32(spin[nbr[idx]]);
  }

  dbg[i] = f;

  // the one update: P(s_i = +1) = sigma(2 beta f)
  let p = 1.0 / (1.0 + exp(-2.0 * P.ctl.x * f));
  if (unit(P.dims.w, i, 0x5BF03635u) < p) {
    spin[i] = 1;
  } else {
    spin[i] = -1;
  }
}

)wgsl";

constexpr std::string_view kWorkgroupMark = "@WORKGROUP@";

std::string build() {
  std::string text(kTemplate);
  // Only the first occurrence is replaced, and the template holds the mark exactly once.
  text.replace(text.find(kWorkgroupMark), kWorkgroupMark.size(), std::to_string(kWorkgroupSize));
  return text;
}

}  // namespace

// The returned reference is to a static, so callers may keep it for the life of the process.
const std::string& sweep_shader() {
  // A function-local static is initialised exactly once even under
  // concurrent first calls.
  static const std::string text = build();
  return text;
}

}  // namespace kv::wgsl
