#include "solve_model.hpp"

#include <span>
#include <variant>
#include <vector>

#include "args.hpp"
#include "compiled.hpp"
#include "numtext.hpp"
#include "ommx_model.hpp"
#include "report.hpp"
#include "schedule.hpp"
#include "solve_reads.hpp"

namespace kv::tool {

int solve_constrained(const Args& args, const std::string& path, const std::string& bytes,
                      std::chrono::steady_clock::time_point start) {
  refuse_unread(args, {"format", "rungs", "sweeps", "beta-min", "beta-max", "reads"}, [&](const std::string&) {
    return "to " + path + ": an instance with constraints is solved as a model, by annealing runs with seeds 0, "
           "1, ...; pass --drop-constraints to solve its objective alone";
  });
  auto read = kv::ommx::import_instance(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (auto* why = std::get_if<std::string>(&read)) fail(path + ": " + *why);
  const auto& instance = std::get<kv::ommx::ImportedInstance>(read);
  auto converted = kv::ommx::to_model(instance);
  if (auto* why = std::get_if<std::string>(&converted)) fail(path + ": " + *why);
  const kv::Model& model = std::get<kv::Model>(converted);
  auto compiled_or = model.compile();
  if (auto* error = std::get_if<kv::CompileError>(&compiled_or)) fail(path + ": " + error->text());
  const kv::Compiled& compiled = std::get<kv::Compiled>(compiled_or);

  // The ladder's ends follow the compiled coefficients, penalties included,
  // unless given: a fixed range is too hot or too cold for most instances.
  const auto range = kv::coefficient_beta_range(compiled.graph);
  const double beta_min = real_option(args, "beta-min", range ? range->beta_min : 0.05);
  const double beta_max = real_option(args, "beta-max", range ? range->beta_max : 8.0);
  if (!(beta_min > 0.0) || !(beta_max > beta_min)) fail("need 0 < --beta-min < --beta-max");
  const uint64_t rungs = unsigned_option(args, "rungs", 120, 2, 1u << 20);
  const uint64_t sweeps = unsigned_option(args, "sweeps", 40, 1, 1u << 20);
  const uint64_t tries = unsigned_option(args, "reads", 1, 1, 1u << 20);
  const kv::Solution answer =
      compiled.solve_best_with(kv::Schedule::geometric(rungs, sweeps, beta_min, beta_max), tries);
  const kv::Report checked = compiled.report(answer);

  Report report;
  report.json_only("file", json_string(path));
  report.json_only("method", json_string("model"));
  std::string text, json = "{";
  std::vector<int64_t> values;
  for (uint64_t v = 0; v < model.decls.size(); ++v) {
    const std::string& name = model.decls[v].name;
    const auto found = answer.assignment.find(name);
    const std::string value = found == answer.assignment.end() ? "null" : kv::integer_text(found->second);
    if (found != answer.assignment.end()) values.push_back(found->second);
    text += (v > 0 ? " " : "") + name + "=" + value;
    json += (v > 0 ? ", " : "") + json_string(name) + ": " + value;
  }
  report.add("values", text, json + "}");
  const bool decoded = values.size() == model.decls.size();
  if (decoded) {
    // In the instance's own sense: the model keeps a maximised objective negated.
    const double objective = kv::evaluate(model, values).objective;
    const double shown = instance.maximise ? -objective : objective;
    report.add("objective", kv::number_text(shown), json_number(shown));
  } else {
    report.add("objective", "none (not every variable decoded)", "null");
  }
  report.add("feasible", answer.feasible() ? "yes" : "no", answer.feasible() ? "true" : "false");
  std::string undecoded = "[";
  for (size_t k = 0; k < checked.undecoded.size(); ++k) {
    const std::string& name = model.decls[checked.undecoded[k]].name;
    report.text_only("undecoded " + name);
    undecoded += (k > 0 ? ", " : "") + json_string(name);
  }
  report.json_only("undecoded", undecoded + "]");
  std::string breaches = "[";
  for (size_t k = 0; k < checked.breaches.size(); ++k) {
    const kv::Breach& b = checked.breaches[k];
    report.text_only("violated " + b.name + ": " + b.violation.message);
    breaches += std::string(k > 0 ? ", " : "") + "{\"constraint\": " + kv::integer_text(b.constraint) +
                ", \"name\": " + json_string(b.name) + ", \"message\": " + json_string(b.violation.message) +
                ", \"amount\": " + json_number(b.violation.amount) + "}";
  }
  report.json_only("violations", breaches + "]");
  std::string caveats = "[";
  for (size_t k = 0; k < compiled.caveats.size(); ++k) {
    report.text_only("caveat " + compiled.caveats[k]);
    caveats += (k > 0 ? ", " : "") + json_string(compiled.caveats[k]);
  }
  report.json_only("caveats", caveats + "]");
  report.add("energy", kv::number_text(answer.energy), json_number(answer.energy));
  report.add("seconds", json_number(seconds_since(start)));
  report.print(args.json);
  return 0;
}

}  // namespace kv::tool
