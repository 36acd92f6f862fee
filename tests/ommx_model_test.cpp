#include "ommx_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "kelvarin.h"
#include "protoc.hpp"

namespace kv::ommx {
namespace {

using kv::testing::decode;

Model binaries(int count) {
  Model m;
  for (int i = 0; i < count; ++i) m.declare(std::string(1, static_cast<char>('a' + i)), Domain::make_binary(), Encoding::OneHot);
  return m;
}

std::string exported_text(const Model& m) {
  auto out = export_model(m);
  if (const auto* refusal = std::get_if<NoOmmxForm>(&out)) {
    ADD_FAILURE() << refusal->text();
    return "";
  }
  return decode("Instance", std::get<std::vector<uint8_t>>(out));
}

std::string refusal_text(const Model& m) {
  auto out = export_model(m);
  const auto* refusal = std::get_if<NoOmmxForm>(&out);
  return refusal == nullptr ? "(exported)" : refusal->text();
}

// Indicators expand as [x = 1] = x and [x = 0] = 1 - x, products multiply
// out with x * x = x, and every hard constraint keeps its sense and name.
TEST(OmmxModelExport, WritesVariablesObjectiveAndConstraints) {
  Model m = binaries(3);
  m.declare("t", Domain::make_integers(-2, 5), Encoding::Binary);
  m.declare("colour", Domain::make_values(4), Encoding::OneHot);
  m.objective(false, Expr::lit(Lit{0, 1}, 2.0));
  m.objective(true, Expr::pair(Lit{0, 1}, Lit{1, 0}, 3.0));  // maximise 3 a (1 - b)
  m.constant = 1.5;
  m.constrain(Constraint{Constraint::Exactly{2, {Lit{0, 1}, Lit{1, 1}, Lit{2, 0}}}});
  m.constrain(Constraint{Constraint::AtLeast{1, {Lit{0, 1}, Lit{1, 1}}}});
  m.constrain(Constraint{Constraint::Fix{3, 4}});
  m.constrain(Constraint{Constraint::Equal{3, 4}});
  m.constrain(Constraint{Constraint::NotEqual{0, 2}});

  const std::string want = R"pb(decision_variables {
  id: 0
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "a"
}
decision_variables {
  id: 1
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "b"
}
decision_variables {
  id: 2
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "c"
}
decision_variables {
  id: 3
  kind: 2
  bound {
    lower: -2
    upper: 5
  }
  name: "t"
}
decision_variables {
  id: 4
  kind: 2
  bound {
    lower: 0
    upper: 3
  }
  name: "colour"
}
objective {
  quadratic {
    rows: 0
    columns: 1
    values: 3
    linear {
      terms {
        id: 0
        coefficient: -1
      }
      constant: 1.5
    }
  }
}
constraints {
  id: 0
  equality: 1
  function {
    linear {
      terms {
        id: 0
        coefficient: 1
      }
      terms {
        id: 1
        coefficient: 1
      }
      terms {
        id: 2
        coefficient: -1
      }
      constant: -1
    }
  }
  name: "exactly 2 of [a = 1], [b = 1], [c = 0]"
}
constraints {
  id: 1
  equality: 2
  function {
    linear {
      terms {
        id: 0
        coefficient: -1
      }
      terms {
        id: 1
        coefficient: -1
      }
      constant: 1
    }
  }
  name: "at least 1 of [a = 1], [b = 1]"
}
constraints {
  id: 2
  equality: 1
  function {
    linear {
      terms {
        id: 3
        coefficient: 1
      }
      constant: -4
    }
  }
  name: "fix [t = 4]"
}
constraints {
  id: 3
  equality: 1
  function {
    linear {
      terms {
        id: 3
        coefficient: 1
      }
      terms {
        id: 4
        coefficient: -1
      }
    }
  }
  name: "equal(\'t\', \'colour\')"
}
constraints {
  id: 4
  equality: 1
  function {
    linear {
      terms {
        id: 0
        coefficient: 1
      }
      terms {
        id: 2
        coefficient: 1
      }
      constant: -1
    }
  }
  name: "not_equal(\'a\', \'c\')"
}
sense: 1
)pb";
  EXPECT_EQ(exported_text(m), want);
}

TEST(OmmxModelExport, HigherOrderObjectiveIsAPolynomialAndContradictionsCancel) {
  Model m = binaries(3);
  m.objective(false, Expr::product({Lit{0, 1}, Lit{1, 1}, Lit{2, 1}}, 2.0));
  m.objective(false, Expr::pair(Lit{0, 1}, Lit{0, 0}, 7.0));  // a (1 - a) = 0
  EXPECT_EQ(exported_text(m), std::string(R"pb(decision_variables {
  id: 0
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "a"
}
decision_variables {
  id: 1
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "b"
}
decision_variables {
  id: 2
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "c"
}
objective {
  polynomial {
    terms {
      ids: 0
      ids: 1
      ids: 2
      coefficient: 2
    }
  }
}
sense: 1
)pb"));
}

// Every cause is listed at once, so a modeller fixes them in one pass.
TEST(OmmxModelExport, RefusesWhatHasNoFormListingEveryCause) {
  Model m = binaries(1);
  m.declare("t", Domain::make_integers(0, 3), Encoding::OneHot);
  m.declare("u", Domain::make_integers(0, 3), Encoding::OneHot);
  m.declare("w", Domain::make_integers(0, 3), Encoding::OneHot);
  m.objective(false, Expr::lit(Lit{1, 2}, 1.0));
  m.soft(Constraint{Constraint::Fix{0, 1}}, 2.0);
  m.constrain(Constraint{Constraint::NotEqual{1, 2}});
  m.constrain(Constraint{Constraint::AllDifferent{{1, 2, 3}}});
  m.constrain(Constraint{Constraint::AtMostOne{{Lit{0, 1}, Lit{1, 3}}}});
  m.constrain(Constraint{Constraint::Equal{1, 2}});  // linear: not a cause
  EXPECT_EQ(refusal_text(m),
            "this model has no OMMX form: the objective term on [t = 2] (an indicator of a non-binary variable); "
            "constraint 0 (fix [a = 1]) is soft, with a price; constraint 1: not_equal('t', 'u') over non-binary "
            "variables; constraint 2: all_different('t', 'u', 'w'); constraint 3: the literal [t = 3] is no "
            "linear function of an integer");
}

TEST(OmmxModelExport, ExportSetsTheModelErrorAndKeepsTheCallerBuffer) {
  kv_model* m = kv_model_new();
  const uint32_t t = kv_model_integer(m, 0, 3);
  ASSERT_EQ(kv_model_objective_term(m, 0, t, 2, 1.0), 1);
  uint8_t buffer[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(kv_model_ommx_model(m, buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], 7);
  std::string text(kv_model_error(m, nullptr, 0), '\0');
  kv_model_error(m, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(text, "this model has no OMMX form: the objective term on [v0 = 2] (an indicator of a non-binary variable)");

  kv_model* ok = kv_model_new();
  kv_model_binary(ok);
  const uint64_t full = kv_model_ommx_model(ok, nullptr, 0);
  ASSERT_GT(full, 0u);
  std::vector<uint8_t> bytes(full);
  EXPECT_EQ(kv_model_ommx_model(ok, bytes.data(), full), full);
  EXPECT_NE(decode("Instance", bytes).find("name: \"v0\""), std::string::npos);
  EXPECT_EQ(kv_model_ommx_model(nullptr, bytes.data(), full), 0u);
  kv_model_free(ok);
  kv_model_free(m);
}

}  // namespace
}  // namespace kv::ommx
