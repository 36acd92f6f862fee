/*
 * Reads and writes the line-oriented kvp text form of a Program, and converts programs to and from
 * Graph. from_kvp cuts the text into lines, rejects invalid UTF-8, strips `#` comments and splits
 * on Unicode white space. It hands each line's tokens to a Reader, whose per-directive methods
 * validate arguments and fill a Program. finish then checks for the required header and spin
 * count, and take assembles the colour classes. to_kvp writes the directives back in an order the
 * reader accepts, and from_graph and to_graph bridge to the pairwise graph.
 */
#include "kvp.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "invariant.hpp"
#include "numtext.hpp"
#include "utf8.hpp"

namespace kv {

// ---------------------------------------------------------------- writer

namespace {

// These are the keywords to_kvp writes and Reader::encode matches; a value outside the three
// enumerators falls out of the switch and aborts.
const char* encoding_word(Encoding encoding) {
  switch (encoding) {
    case Encoding::OneHot:
      return "onehot";
    case Encoding::Binary:
      return "binary";
    case Encoding::DomainWall:
      return "domainwall";
  }
  invariant_failure("encoded variable with unknown encoding " + integer_text(static_cast<uint64_t>(encoding)));
}

// A uint64_t needs at most 20 decimal digits, so the 24-byte buffer always suffices and to_chars
// cannot run out of room.
void append_integer(std::string& out, uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

// `spins` is written before any bias, factor or color line, since the reader rejects spin
// references before `spins <n>`. Empty colour classes still get a bare `color c` line, so the
// class count survives being read back.
std::string Program::to_kvp() const {
  std::string out = "kvp 1\n";
  if (name) out += "name " + *name + "\n";
  out += "spins ";
  append_integer(out, n);
  out += '\n';
  for (const Bias& b : biases) {
    out += "bias ";
    append_integer(out, b.spin);
    out += ' ';
    append_number(out, b.value);
    out += '\n';
  }
  for (const Factor& f : factors) {
    out += "factor ";
    append_number(out, f.weight);
    for (const uint32_t s : f.spins) {
      out += ' ';
      append_integer(out, s);
    }
    out += '\n';
  }
  for (size_t c = 0; c < classes.size(); ++c) {
    out += "color ";
    append_integer(out, c);
    for (const uint64_t s : classes[c]) {
      out += ' ';
      append_integer(out, s);
    }
    out += '\n';
  }
  // Each encoded variable is written as base, k and the keyword that Reader::encode matches.
  for (const EncodedVar& e : encoded) {
    out += "encode ";
    append_integer(out, e.base);
    out += ' ';
    append_integer(out, e.k);
    out += ' ';
    out += encoding_word(e.encoding);
    out += '\n';
  }
  // The four fields are written in the order Reader::stage reads them: beta, sweeps, domain-wall
  // penalty, copy penalty.
  for (const Stage& s : stages) {
    out += "stage ";
    append_number(out, s.beta);
    out += ' ';
    append_integer(out, s.sweeps);
    out += ' ';
    append_number(out, s.domain_wall_penalty);
    out += ' ';
    append_number(out, s.copy_penalty);
    out += '\n';
  }
  for (const std::string& o : observe) out += "observe " + o + "\n";
  if (target) out += "target " + *target + "\n";
  if (price) out += "price " + *price + "\n";
  return out;
}

// ---------------------------------------------------------------- graph forms

Program Program::from_graph(const Graph& graph, const Schedule& schedule) {
  Program p;
  p.n = graph.n;
  p.factors.reserve(graph.neighbours.size() / 2);  // each edge is listed from both ends
  for (uint64_t i = 0; i < graph.n; ++i) {
    for (uint64_t k = graph.offsets[i]; k < graph.offsets[i + 1]; ++k) {
      const uint64_t j = graph.neighbours[k];
      // Keeping only slots with j > i emits each edge once, from its smaller end, with the weight
      // both slots share.
      if (j <= i) continue;
      const uint64_t pair[2] = {i, j};
      FactorResult f = Factor::make(pair, graph.n, graph.weights[k]);
      // The builder only stores distinct indices below n, so a rejected pair means the graph
      // itself is broken; this aborts instead of returning an error result.
      if (auto* error = std::get_if<FactorError>(&f)) invariant_failure("graph edges are valid: " + error->text());
      p.factors.push_back(std::move(std::get<Factor>(f)));
    }
  }
  // Zero biases are not written out; -0.0 compares equal to 0.0 and is dropped too.
  for (uint64_t i = 0; i < graph.n; ++i)
    if (graph.h[i] != 0.0) p.biases.push_back({i, graph.h[i]});
  p.classes.reserve(graph.classes.size());
  // Class members widen from uint32_t to uint64_t.
  for (const auto& members : graph.classes) p.classes.emplace_back(members.begin(), members.end());
  p.stages = schedule.stages;
  return p;
}

GraphResult Program::to_graph() const {
  // The reader guarantees every index is below n; a hand-built program that
  // breaks this is a caller bug, not bad input.
  if (n > kMaxSpins) invariant_failure("program of " + integer_text(n) + " spins cannot become a graph");
  GraphBuilder builder(n);
  for (const Bias& b : biases) {
    if (b.spin >= n) invariant_failure("bias on spin " + integer_text(b.spin) + " of a " + integer_text(n) + "-spin program");
    builder.add_bias(static_cast<uint32_t>(b.spin), b.value);
  }
  for (const Factor& f : factors) {
    if (f.spins.size() == 1) {
      if (f.spins[0] >= n) invariant_failure("factor on spin " + integer_text(uint64_t{f.spins[0]}) + " of a " + integer_text(n) + "-spin program");
      builder.add_bias(f.spins[0], f.weight);
    } else if (f.spins.size() == 2) {
      // add_coupling aborts when the two spins are equal or either is not below n.
      builder.add_coupling(f.spins[0], f.spins[1], f.weight);
    } else {
      return ParseError{"factor of arity " + integer_text(uint64_t{f.spins.size()}) +
                            " cannot become a graph directly; lower it with `kelvarin::reduce::to_pairwise`, which "
                            "adds an ancilla spin per substituted pair and preserves every state's ordering",
                        0};
    }
  }
  return std::move(builder).build();
}

// ---------------------------------------------------------------- reader

namespace {

// Byte length of the white-space character (Unicode White_Space) starting at
// text[i] of valid UTF-8, or 0.
size_t space_length(std::string_view text, size_t i) {
  // Positions past the end read as 0, which matches no byte tested below, so a character cut off
  // at the end of the line gives 0.
  const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned char b0 = byte(i);
  // This covers ASCII space and the controls from tab through carriage return, so the carriage
  // return of a CRLF line ending is dropped as white space.
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2) return (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (b0 == 0xE1) return (byte(i + 1) == 0x9A && byte(i + 2) == 0x80) ? 3 : 0;  // U+1680
  // Several three-byte characters share this lead byte; only the second and third bytes tested
  // here are accepted.
  if (b0 == 0xE2) {
    const unsigned char b1 = byte(i + 1), b2 = byte(i + 2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    return 0;
  }
  if (b0 == 0xE3) return (byte(i + 1) == 0x80 && byte(i + 2) == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Tokens are maximal runs of non-white-space characters, held as views into line and so into the
// caller's text, which must outlive them. Clearing first lets callers reuse one vector across
// lines.
void split_tokens(std::string_view line, std::vector<std::string_view>& tokens) {
  tokens.clear();
  size_t i = 0;
  while (i < line.size()) {
    if (const size_t w = space_length(line, i)) {
      i += w;
      continue;
    }
    const size_t start = i;
    while (i < line.size() && space_length(line, i) == 0) ++i;
    tokens.push_back(line.substr(start, i - start));
  }
}

// An optional "+" and one or more ASCII digits, at most max.
std::optional<uint64_t> parse_unsigned(std::string_view token, uint64_t max) {
  // The plus sign is optional, but a bare `+` is rejected because digits must remain.
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // This rejects before multiplying whenever value*10+digit would exceed max. With max
    // 4294967295, value 429496729 accepts digit 5, since 4294967290/10 is 429496729, but not digit
    // 6, since 4294967289/10 is 429496728.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// word must be given in lower case; only the ASCII letters of token are folded.
bool equals_ignoring_case(std::string_view token, std::string_view word) {
  if (token.size() != word.size()) return false;
  for (size_t k = 0; k < token.size(); ++k) {
    char c = token[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal reals with optional sign, fraction and exponent, or inf, infinity
// and nan in any letter case. The grammar is checked here; the digits are
// converted with correct rounding by from_chars.
std::optional<double> parse_real(std::string_view token) {
  // The sign is removed before parsing and reapplied at the end, so from_chars only ever sees
  // unsigned text and `-0` yields negative zero.
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(token, "inf") || equals_ignoring_case(token, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  // copysign sets the NaN's sign bit directly from the parsed sign.
  if (equals_ignoring_case(token, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  size_t i = 0;
  size_t integer_digits = 0, fraction_digits = 0;
  while (i < token.size() && is_digit(token[i])) ++i, ++integer_digits;
  if (i < token.size() && token[i] == '.') {
    ++i;
    while (i < token.size() && is_digit(token[i])) ++i, ++fraction_digits;
  }
  // At least one mantissa digit is needed on either side of the point: `1.` and `.5` pass, while
  // `.` and `e5` do not.
  if (integer_digits + fraction_digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < token.size() && is_digit(token[i])) ++i, ++exponent_digits;
    // An exponent marker needs digits, so `1e` and `1e+` are rejected.
    if (exponent_digits == 0) return std::nullopt;
  }
  // Any trailing character, such as a second point or sign, rejects the token.
  if (i != token.size()) return std::nullopt;

  double value = 0.0;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: decide which from the decimal
    // exponent of the leading non-zero digit, as a correctly rounded
    // conversion would (to infinity or to zero).
    int64_t exponent = 0;
    // mantissa_end short of the end means an exponent follows, already checked to be well formed,
    // so k stays inside the token.
    if (mantissa_end < token.size()) {
      size_t k = mantissa_end + 1;
      bool exponent_negative = false;
      if (token[k] == '+' || token[k] == '-') exponent_negative = token[k++] == '-';
      for (; k < token.size(); ++k) {
        exponent = exponent * 10 + (token[k] - '0');
        if (exponent > 1'000'000'000) break;  // saturate: far beyond any double
      }
      if (exponent_negative) exponent = -exponent;
    }
    // position is the digits before the point minus the leading zeros, so position + exponent is
    // one more than the decimal exponent of the first non-zero digit. For `0.0012e-400`, position
    // is -2 and the sum -402 gives zero; for `12e400` it is 2 + 400 and gives infinity.
    int64_t position = static_cast<int64_t>(integer_digits);  // digits before the point
    for (size_t k = 0; k < mantissa_end; ++k) {
      if (token[k] == '.') continue;
      if (token[k] != '0') break;
      --position;
    }
    value = position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc() || result.ptr != token.data() + token.size()) {
    return std::nullopt;
  }
  return sign * value;
}

// This wraps a token in backticks for error messages; the token comes from a line already checked
// to be valid UTF-8.
std::string quoted(std::string_view token) {
  std::string out;
  out.reserve(token.size() + 2);
  out += '`';
  out += token;
  out += '`';
  return out;
}

std::string encoding_list_error(std::string_view word) {
  return "unknown encoding " + quoted(word) + "; expected onehot, binary or domainwall";
}

// Consumes tokenised lines one at a time in file order and builds a Program. The calls must run as
// line for each non-blank line, then finish, then take on a successful finish.
class Reader {
 public:
  std::optional<ParseError> line(const std::vector<std::string_view>& tokens, uint64_t number);
  std::optional<ParseError> finish() const;
  Program take() &&;

 private:
  using Step = std::optional<std::string>;  // an error message, or nothing

  Step header(const std::vector<std::string_view>& tokens);
  Step spins(const std::vector<std::string_view>& tokens);
  Step bias(const std::vector<std::string_view>& tokens);
  Step factor(const std::vector<std::string_view>& tokens);
  Step color(const std::vector<std::string_view>& tokens);
  Step encode(const std::vector<std::string_view>& tokens);
  Step stage(const std::vector<std::string_view>& tokens);

  // Checks a spin against the declared count and records the largest index seen, with its line,
  // for the later `spins` check.
  Step check_spin(uint64_t spin);

  Program program_;
  // This is set by a valid `kvp 1` line; until then any other directive is an error.
  bool header_ = false;
  bool spins_declared_ = false;
  // This holds the number of the line being processed, recorded by line() for where-used messages.
  uint64_t line_ = 0;
  // The largest spin and colour class referred to so far, and where: a later
  // `spins` line must keep them in range.
  std::optional<uint64_t> top_spin_, top_class_;
  uint64_t top_spin_line_ = 0, top_class_line_ = 0;
  // Colour lines in order (a later line for a class replaces an earlier
  // one), and the number of classes they imply.
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> class_lines_;
  // This is one past the largest class number named so far, and take() sizes the class list to it.
  uint64_t classes_ = 0;
};

// Class lines are applied in file order, so a later line for the same class overwrites an earlier
// one; classes never named stay empty.
Program Reader::take() && {
  program_.classes.resize(classes_);
  for (auto& [colour, members] : class_lines_) program_.classes[colour] = std::move(members);
  return std::move(program_);
}

// Token `index` as an unsigned integer of at most max, or the label's error.
template <typename T>
struct Arg {
  // When error is set, value is meaningless; callers test error first.
  T value{};
  std::optional<std::string> error;
};

// A missing token and a malformed token give different messages, each naming label.
Arg<uint64_t> unsigned_arg(const std::vector<std::string_view>& tokens, size_t index, const char* label,
                           uint64_t max = std::numeric_limits<uint64_t>::max()) {
  if (index >= tokens.size()) return {0, std::string("missing ") + label};
  if (const auto v = parse_unsigned(tokens[index], max)) return {*v, std::nullopt};
  return {0, std::string("bad ") + label + ": " + quoted(tokens[index])};
}

Arg<double> real_arg(const std::vector<std::string_view>& tokens, size_t index, const char* label) {
  if (index >= tokens.size()) return {0.0, std::string("missing ") + label};
  if (const auto v = parse_real(tokens[index])) return {*v, std::nullopt};
  return {0.0, std::string("bad ") + label + ": " + quoted(tokens[index])};
}

// Only the first argument is kept; an absent one gives an empty string, and further tokens are
// ignored.
std::string optional_token(const std::vector<std::string_view>& tokens) {
  return tokens.size() > 1 ? std::string(tokens[1]) : std::string();
}

// tokens is never empty here, because from_kvp skips blank lines. Directive names match exactly
// and in lower case. A repeated `name`, `target` or `price` line replaces the earlier value, while
// `observe` lines accumulate.
std::optional<ParseError> Reader::line(const std::vector<std::string_view>& tokens, uint64_t number) {
  line_ = number;
  const std::string_view directive = tokens[0];
  Step step;
  // Before the header, only `kvp` is accepted.
  if (!header_ && directive != "kvp") {
    step = "expected `kvp <version>` first, found " + quoted(directive);
  } else if (directive == "kvp") {
    step = header(tokens);
  } else if (directive == "spins") {
    step = spins(tokens);
  } else if (directive == "name") {
    program_.name = optional_token(tokens);
  } else if (directive == "bias") {
    step = bias(tokens);
  } else if (directive == "factor") {
    step = factor(tokens);
  } else if (directive == "color") {
    step = color(tokens);
  } else if (directive == "encode") {
    step = encode(tokens);
  } else if (directive == "stage") {
    step = stage(tokens);
  } else if (directive == "observe") {
    program_.observe.push_back(optional_token(tokens));
  } else if (directive == "target") {
    program_.target = optional_token(tokens);
  } else if (directive == "price") {
    program_.price = optional_token(tokens);
  } else {
    step = "unknown directive " + quoted(directive);
  }
  // An error from a directive method gets this line's number attached.
  if (step) return ParseError{std::move(*step), number};
  return std::nullopt;
}

std::optional<ParseError> Reader::finish() const {
  if (!header_) return ParseError{"empty or missing `kvp <version>` header", 0};
  if (!spins_declared_) return ParseError{"missing `spins <n>`", 0};
  return std::nullopt;
}

Reader::Step Reader::header(const std::vector<std::string_view>& tokens) {
  // The version is bounded to the uint32_t range before it is compared with 1, so an oversized
  // number is reported as a bad version argument.
  const auto version = unsigned_arg(tokens, 1, "kvp version", std::numeric_limits<uint32_t>::max());
  if (version.error) return version.error;
  if (version.value != 1) return "unsupported format version " + integer_text(version.value) + ", expected 1";
  header_ = true;
  return std::nullopt;
}

Reader::Step Reader::spins(const std::vector<std::string_view>& tokens) {
  const auto n = unsigned_arg(tokens, 1, "spins");
  if (n.error) return n.error;
  if (n.value > Program::kMaxSpins)
    return integer_text(n.value) + " spins, but spin indices are u32 so at most 4294967295 can be addressed";
  // Indices were checked against the count declared when they were read; a
  // smaller count now would leave them out of range.
  const auto shrinks = [&](const char* what, uint64_t index, uint64_t where) -> Step {
    return "`spins " + integer_text(n.value) + "` leaves " + what + " " + integer_text(index) + ", used on line " +
           integer_text(where) + ", out of range; a later `spins` line may not lower the count below an index in use";
  };
  // A later `spins` line may raise the count, but may lower it only while every recorded spin and
  // class index stays below it.
  if (top_spin_ && *top_spin_ >= n.value) return shrinks("spin", *top_spin_, top_spin_line_);
  if (top_class_ && *top_class_ >= n.value) return shrinks("colour class", *top_class_, top_class_line_);
  program_.n = n.value;
  spins_declared_ = true;
  return std::nullopt;
}

Reader::Step Reader::check_spin(uint64_t spin) {
  if (!spins_declared_) return "`spins <n>` must appear before anything that refers to a spin";
  if (spin >= program_.n)
    return "spin " + integer_text(spin) + " is out of range for a program of " + integer_text(program_.n) + " spins";
  // Only a strictly larger index moves the record, so the line reported is the first use of the
  // largest index.
  if (!top_spin_ || spin > *top_spin_) {
    top_spin_ = spin;
    top_spin_line_ = line_;
  }
  return std::nullopt;
}

Reader::Step Reader::bias(const std::vector<std::string_view>& tokens) {
  const auto spin = unsigned_arg(tokens, 1, "bias index");
  if (spin.error) return spin.error;
  const auto value = real_arg(tokens, 2, "bias value");
  if (value.error) return value.error;
  // Both arguments are parsed before the range check, so a malformed value is reported ahead of an
  // out-of-range index.
  if (auto error = check_spin(spin.value)) return error;
  program_.biases.push_back({spin.value, value.value});
  return std::nullopt;
}

Reader::Step Reader::factor(const std::vector<std::string_view>& tokens) {
  const auto weight = real_arg(tokens, 1, "factor weight");
  if (weight.error) return weight.error;
  std::vector<uint64_t> spins;
  spins.reserve(tokens.size() - 2);
  // Each index is range-checked as it is read; Factor::make then judges the whole list against n,
  // and its error text becomes the line's message.
  for (size_t k = 2; k < tokens.size(); ++k) {
    const auto spin = parse_unsigned(tokens[k], std::numeric_limits<uint64_t>::max());
    if (!spin) return "bad variable " + quoted(tokens[k]);
    if (auto error = check_spin(*spin)) return error;
    spins.push_back(*spin);
  }
  FactorResult f = Factor::make(spins, program_.n, weight.value);
  if (const auto* error = std::get_if<FactorError>(&f)) return error->text();
  program_.factors.push_back(std::move(std::get<Factor>(f)));
  return std::nullopt;
}

Reader::Step Reader::color(const std::vector<std::string_view>& tokens) {
  const auto colour = unsigned_arg(tokens, 1, "colour index");
  if (colour.error) return colour.error;
  std::vector<uint64_t> members;
  // Members are checked first, so a bad member is reported before a bad class number.
  for (size_t k = 2; k < tokens.size(); ++k) {
    const auto spin = parse_unsigned(tokens[k], std::numeric_limits<uint64_t>::max());
    if (!spin) return "bad spin " + quoted(tokens[k]);
    if (auto error = check_spin(*spin)) return error;
    members.push_back(*spin);
  }
  // The class number must be below the spin count as well as within kMaxClass. The spins_declared_
  // test covers a line with no members, where check_spin never ran.
  if (colour.value > Program::kMaxClass || !spins_declared_ || colour.value >= program_.n)
    return "colour class " + integer_text(colour.value) + " is out of range for a program of " +
           integer_text(program_.n) + " spins (and at most 1048576 classes)";
  // Kept by class number until the text is known to be valid: a short line
  // may name class 1048575, and empty classes below it cost memory only once
  // the program is accepted.
  class_lines_.push_back({colour.value, std::move(members)});
  // classes_ only grows, so a line naming a smaller class never shrinks the list.
  classes_ = std::max<uint64_t>(classes_, colour.value + 1);
  if (!top_class_ || colour.value > *top_class_) {
    top_class_ = colour.value;
    top_class_line_ = line_;
  }
  return std::nullopt;
}

Reader::Step Reader::encode(const std::vector<std::string_view>& tokens) {
  const auto base = unsigned_arg(tokens, 1, "encode base");
  if (base.error) return base.error;
  const auto k = unsigned_arg(tokens, 2, "encode k");
  if (k.error) return k.error;
  // A missing word becomes an empty view, which fails the match below with the list of accepted
  // words. This match is case-sensitive, unlike inf and nan.
  const std::string_view word = tokens.size() > 3 ? tokens[3] : std::string_view();
  Encoding encoding = Encoding::OneHot;
  if (word == "onehot") {
    encoding = Encoding::OneHot;
  } else if (word == "binary") {
    encoding = Encoding::Binary;
  } else if (word == "domainwall") {
    encoding = Encoding::DomainWall;
  } else {
    return encoding_list_error(word);
  }
  // The word is validated before k, so a line bad in both reports the encoding.
  if (k.value < 2) return "a " + integer_text(k.value) + "-valued variable is a constant";
  program_.encoded.push_back({base.value, k.value, encoding});
  return std::nullopt;
}

Reader::Step Reader::stage(const std::vector<std::string_view>& tokens) {
  const auto beta = real_arg(tokens, 1, "stage beta");
  if (beta.error) return beta.error;
  const auto sweeps = unsigned_arg(tokens, 2, "stage sweeps");
  if (sweeps.error) return sweeps.error;
  const auto domain_wall = real_arg(tokens, 3, "domain-wall penalty");
  if (domain_wall.error) return domain_wall.error;
  const auto copy = real_arg(tokens, 4, "copy penalty");
  if (copy.error) return copy.error;
  // Stages are kept in file order; neither their order nor the sign of beta is checked here.
  program_.stages.push_back({beta.value, sweeps.value, domain_wall.value, copy.value});
  return std::nullopt;
}

}  // namespace

// A text ending in a newline yields one final empty line, and an empty text yields a single empty
// line that falls through to the missing-header error. The first error stops parsing and carries
// its 1-based line number.
ProgramResult Program::from_kvp(std::string_view text) {
  Reader reader;
  std::vector<std::string_view> tokens;
  uint64_t number = 0;
  size_t start = 0;
  // Using `<=` lets the piece after the last newline be processed; start then passes size and the
  // loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    ++number;
    start = end + 1;

    // Messages quote tokens, and they must stay valid UTF-8.
    if (!utf8::valid(line)) return ParseError{"line is not valid UTF-8", number};
    // A `#` anywhere, even inside a token, starts a comment; the UTF-8 check above covered the
    // whole line, comment included.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    split_tokens(line, tokens);
    if (tokens.empty()) continue;
    if (auto error = reader.line(tokens, number)) return std::move(*error);
  }
  if (auto error = reader.finish()) return std::move(*error);
  return std::move(reader).take();
}

// Line splitting, numbering and comment stripping match from_kvp, so these numbers match its
// ParseError lines. It checks neither UTF-8 nor syntax, and compares the directive exactly.
std::vector<uint64_t> kvp_directive_lines(std::string_view text, std::string_view directive) {
  std::vector<uint64_t> lines;
  std::vector<std::string_view> tokens;
  uint64_t number = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    ++number;
    start = end + 1;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    split_tokens(line, tokens);
    if (!tokens.empty() && tokens[0] == directive) lines.push_back(number);
  }
  return lines;
}

}  // namespace kv
