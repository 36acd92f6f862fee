// solve --trace: an SVG of the best energy per rung of an anneal.
#pragma once

#include <string>

namespace kv::tool {

struct Problem;
struct Solved;

// Draws s's trace to out, with the exact ground energy as a reference line
// when it is cheap to have, else the best lower bound; an interrupted run is
// drawn without a reference.
void write_trace(const Problem& p, const Solved& s, const std::string& out);

}  // namespace kv::tool
