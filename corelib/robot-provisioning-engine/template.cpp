#include "corelib/robot-provisioning-engine/template.h"

#include <cctype>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo::robot_provisioning_engine {

namespace {

using nlohmann::json;

// ---- the shell text around outputs -----------------------------------------

// Follows the quoting of the template's own shell text, so that an output
// can be refused where a single-quoted word would not stay one word.
class ShellLexer {
 public:
  enum class State { kNormal, kSingle, kDouble, kComment, kHeredoc };

  void Feed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      switch (state_) {
        case State::kNormal:
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '\'') {
            state_ = State::kSingle;
          } else if (c == '"') {
            state_ = State::kDouble;
          } else if (c == '#' && WordStart(prev_)) {
            state_ = State::kComment;
          } else if (c == '<' && i + 1 < text.size() && text[i + 1] == '<') {
            if (i + 2 < text.size() && text[i + 2] == '<') {  // a here-string
              i += 2;
              prev_ = '<';
              continue;
            }
            i = ReadHeredocWord(text, i + 2) - 1;
            prev_ = 'x';
            continue;
          } else if (c == '\n') {
            StartPendingHeredoc();
          }
          break;
        case State::kSingle:
          if (c == '\'') {
            state_ = State::kNormal;
          }
          break;
        case State::kDouble:
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            state_ = State::kNormal;
          }
          break;
        case State::kComment:
          if (c == '\n') {
            state_ = State::kNormal;
            StartPendingHeredoc();
          }
          break;
        case State::kHeredoc:
          if (c == '\n') {
            std::string_view line = heredocLine_;
            if (heredocStripTabs_) {
              while (!line.empty() && line.front() == '\t') {
                line.remove_prefix(1);
              }
            }
            if (line == heredocDelimiter_) {
              state_ = State::kNormal;
              StartPendingHeredoc();
            }
            heredocLine_.clear();
          } else {
            heredocLine_ += c;
          }
          break;
      }
      prev_ = c;
    }
  }

  // An output written as a word here.
  void FeedValue() {
    prev_ = 'x';
    if (state_ == State::kHeredoc) {
      heredocLine_ += "\x01";  // a value never matches a delimiter
    }
  }

  State state() const { return state_; }

 private:
  static bool WordStart(char prev) {
    return prev == '\n' || prev == ' ' || prev == '\t' || prev == ';' || prev == '&' || prev == '|' ||
           prev == '(' || prev == ')' || prev == '<' || prev == '>';
  }

  // Reads the delimiter after "<<" (or "<<-") from position i; returns the
  // position after it.
  std::size_t ReadHeredocWord(std::string_view text, std::size_t i) {
    bool strip = false;
    if (i < text.size() && text[i] == '-') {
      strip = true;
      ++i;
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
      ++i;
    }
    std::string word;
    char quote = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
        } else {
          word += c;
        }
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        continue;
      }
      if (c == '\\') {
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
          c == '(' || c == ')') {
        break;
      }
      word += c;
    }
    if (!word.empty()) {
      pending_.push_back({std::move(word), strip});
    }
    return i;
  }

  void StartPendingHeredoc() {
    if (pending_.empty()) {
      return;
    }
    heredocDelimiter_ = std::move(pending_.front().first);
    heredocStripTabs_ = pending_.front().second;
    pending_.erase(pending_.begin());
    heredocLine_.clear();
    state_ = State::kHeredoc;
  }

  State state_ = State::kNormal;
  bool escaped_ = false;
  char prev_ = '\n';
  std::vector<std::pair<std::string, bool>> pending_;
  std::string heredocDelimiter_;
  bool heredocStripTabs_ = false;
  std::string heredocLine_;
};

// ---- expressions -------------------------------------------------------------

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits at the separator outside quoted strings.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == separator) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// A value of an expression: a variable (missing when not set), a literal.
Result<std::optional<json>> Evaluate(std::string_view text, const json& vars) {
  text = Trim(text);
  if (text.empty()) {
    return Fail("liquid: empty expression");
  }
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    const std::string_view inner = text.substr(1, text.size() - 2);
    if (inner.find(text.front()) != std::string_view::npos) {
      return Fail("liquid: malformed string literal {}", text);
    }
    return std::optional<json>(std::string(inner));
  }
  if (text == "true" || text == "false") {
    return std::optional<json>(text == "true");
  }
  if (text == "nil" || text == "null") {
    return std::optional<json>(std::nullopt);
  }
  if (std::isdigit(static_cast<unsigned char>(text.front())) != 0 ||
      (text.front() == '-' && text.size() > 1 && std::isdigit(static_cast<unsigned char>(text[1])) != 0)) {
    const json number = json::parse(text, nullptr, false);
    if (number.is_discarded() || !number.is_number()) {
      return Fail("liquid: malformed number {}", text);
    }
    return std::optional<json>(number);
  }
  if (std::isalpha(static_cast<unsigned char>(text.front())) == 0 && text.front() != '_') {
    return Fail("liquid: unexpected character in expression: {}", text);
  }
  for (const char c : text) {
    if (!NameChar(c)) {
      return Fail("liquid: unexpected character in variable name: {}", text);
    }
  }
  if (!vars.is_object()) {
    return std::optional<json>(std::nullopt);
  }
  const auto it = vars.find(std::string(text));
  if (it == vars.end()) {
    return std::optional<json>(std::nullopt);
  }
  return std::optional<json>(*it);
}

bool Blank(const std::optional<json>& v) {
  return !v || v->is_null() || (v->is_boolean() && !v->get<bool>()) || (v->is_string() && v->get_ref<const std::string&>().empty()) ||
         (v->is_array() && v->empty());
}

std::string Dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The text a value renders as in Liquid.
std::string TextOf(const std::optional<json>& v) {
  if (!v || v->is_null()) {
    return "";
  }
  if (v->is_string()) {
    return v->get<std::string>();
  }
  if (v->is_boolean()) {
    return v->get<bool>() ? "true" : "false";
  }
  if (v->is_array()) {
    std::string out;
    for (const auto& item : *v) {
      out += TextOf(item);
    }
    return out;
  }
  return Dump(*v);
}

// Escapes what JSON leaves as it is but YAML does not read as printable.
std::string YamlSafe(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

enum class Place { kShell, kHeaderScalar, kHeaderQuoted };

Result<std::string> RenderOutput(std::string_view expression, const json& vars, Place place) {
  const auto parts = SplitOutsideQuotes(expression, '|');
  auto value = Evaluate(parts.front(), vars);
  if (!value) {
    return Fail(std::move(value).error());
  }
  std::optional<json> v = std::move(*value);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view filter = Trim(parts[i]);
    std::vector<std::optional<json>> args;
    if (const auto colon = filter.find(':'); colon != std::string_view::npos) {
      for (const auto arg : SplitOutsideQuotes(filter.substr(colon + 1), ',')) {
        auto a = Evaluate(arg, vars);
        if (!a) {
          return Fail(std::move(a).error());
        }
        args.push_back(std::move(*a));
      }
      filter = Trim(filter.substr(0, colon));
    }
    if (filter == "default") {
      if (args.size() != 1) {
        return Fail("liquid: wrong number of arguments for filter default (given {}, expected 1)", args.size());
      }
      if (Blank(v)) {
        v = args.front();
      }
    } else if (filter == "keep_comment") {
      if (args.size() != 1) {
        return Fail("liquid: wrong number of arguments for filter keep_comment (given {}, expected 1)",
                    args.size());
      }
      if (place == Place::kShell) {
        const std::string prefix = TextOf(args.front());
        const std::string text = TextOf(v);
        std::string out;
        for (const char c : text) {
          out += c;
          if (c == '\n') {
            out += prefix;
          }
        }
        v = json(std::move(out));
      }
    } else {
      return Fail("liquid: unknown filter: {}", filter);
    }
  }
  switch (place) {
    case Place::kShell:
      return ShellQuote(TextOf(v));
    case Place::kHeaderScalar:
      if (!v || v->is_null()) {
        return std::string("\"\"");
      }
      return YamlSafe(Dump(*v));
    case Place::kHeaderQuoted: {
      std::string quoted = YamlSafe(Dump(json(TextOf(v))));
      return quoted.substr(1, quoted.size() - 2);
    }
  }
  return std::string();
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

HeaderLines FindHeaderLines(const std::vector<std::string_view>& lines) {
  HeaderLines header;
  header.inHeader.assign(lines.size(), false);
  std::string prefix = "#";
  bool started = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("#!")) {
      continue;
    }
    if (!started) {
      if (!line.starts_with(prefix)) {
        continue;
      }
      started = true;
      if (line.size() > 1 && (line[1] == '\t' || line[1] == ' ')) {
        const char blank = line[1];
        std::size_t n = 1;
        while (n < line.size() && line[n] == blank) {
          ++n;
        }
        prefix = std::string(line.substr(0, n));
      }
    } else if (!line.starts_with(prefix)) {
      break;
    }
    header.inHeader[i] = true;
    header.stripped.emplace_back(line.substr(prefix.size()));
  }
  return header;
}

Result<Rendered> RenderRecipeTemplate(std::string_view tmpl, const nlohmann::json& vars) {
  const auto lines = SplitLines(tmpl);
  const auto header = FindHeaderLines(lines);
  Rendered out;
  ShellLexer lexer;
  auto literal = [&](std::string_view text) {
    out.text += text;
    out.fromValue.insert(out.fromValue.end(), text.size(), false);
  };
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    const bool inHeader = header.inHeader[n];
    bool yamlQuoted = false;  // inside a double-quoted YAML string of a header line
    std::size_t pos = 0;
    while (pos <= line.size()) {
      const auto open = line.find('{', pos);
      std::size_t tag = std::string_view::npos;
      for (auto at = open; at != std::string_view::npos && at + 1 < line.size(); at = line.find('{', at + 1)) {
        if (line[at + 1] == '{' || line[at + 1] == '%') {
          tag = at;
          break;
        }
      }
      const std::string_view text = line.substr(pos, tag == std::string_view::npos ? std::string_view::npos : tag - pos);
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) {
          yamlQuoted = !yamlQuoted;
        }
      }
      literal(text);
      lexer.Feed(text);
      if (tag == std::string_view::npos) {
        break;
      }
      if (line[tag + 1] == '%') {
        return Fail("liquid: unknown tag on line {}: tags are not supported", n + 1);
      }
      const auto close = line.find("}}", tag + 2);
      if (close == std::string_view::npos) {
        return Fail("liquid: output tag not closed on line {}", n + 1);
      }
      const std::string_view expression = line.substr(tag + 2, close - tag - 2);
      Place place = Place::kShell;
      if (inHeader) {
        place = yamlQuoted ? Place::kHeaderQuoted : Place::kHeaderScalar;
      } else if (lexer.state() != ShellLexer::State::kNormal) {
        return Fail("liquid: output on line {} stands inside a shell quote, comment or here-document; "
                    "a value must be a word of its own",
                    n + 1);
      }
      auto rendered = RenderOutput(expression, vars, place);
      if (!rendered) {
        return Fail(std::move(rendered).error());
      }
      out.text += *rendered;
      out.fromValue.insert(out.fromValue.end(), rendered->size(), true);
      lexer.FeedValue();
      pos = close + 2;
    }
    if (n + 1 < lines.size() || tmpl.ends_with('\n')) {
      literal("\n");
      lexer.Feed("\n");
    }
  }
  return out;
}

}  // namespace tarvo::robot_provisioning_engine
