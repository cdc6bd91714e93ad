#include "corelib/robot-provisioning-engine/template.h"

#include <cctype>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::robot_provisioning_engine {

namespace {

using nlohmann::json;

// ---- the shell text around outputs -----------------------------------------

// Follows the structure of the template's own shell text, as far as it
// decides what a single-quoted word means, so that an output can be refused
// wherever a single-quoted word would not stay one word of data: inside any
// quote, a backquoted or $(...) command, an arithmetic or ${...} expansion,
// a comment, a here-document or its delimiter, after an unquoted "\" or "$".
// Where shells differ in how they read a construct ($'...' with a
// backslash, "case" patterns or quotes inside an expansion, "<<" or "#" in
// "((...))"), or where a shell may evaluate words as arithmetic ("let",
// "declare -i"), the lexer stops following and every later output is
// refused. Outputs inside [[ ... ]] are refused as well. It also tells
// whether an output stands inside brackets of a word ("a[...]"), which bash
// expands once more where the word names an array element.
//
// A single-quoted word is data where the shell reads it, but bash reads a
// variable's value a second time wherever it takes it for an arithmetic
// expression ((( N )), $((N)), [[ $N -gt 0 ]], ${x:N}, an integer variable)
// or for a variable name (${!N}, declare, local, read, printf -v, [ -v ],
// namerefs): no lexer can see those uses, which may come lines later or in a
// function. Values that would run a command there are refused by their text
// instead (CouldRunWhereEvaluated).
class ShellLexer {
 public:
  enum class State {
    kNormal,        // the script's own commands
    kSingle,        // '...'
    kDollarSingle,  // $'...'
    kDouble,        // "..."
    kBackquote,     // `...`
    kCommand,       // $( ... )
    kArith,         // $(( ... )) and (( ... ))
    kTest,          // [[ ... ]], whose operands some shells evaluate as arithmetic
    kParam,         // ${ ... }
    kComment,       // # ... to the line end
    kHeredoc,       // the body of a here-document
    kUnknown,       // text the lexer no longer follows
  };

  void Feed(std::string_view text) {
    for (const char c : text) {
      Step(c);
      if (Top().state == State::kUnknown) {
        return;
      }
    }
  }

  // An output written as a word here.
  void FeedValue() {
    prev_ = 'x';
    word_.clear();
    lt_ = false;
    openParen_ = false;
  }

  // Why an output in the shell body would not be one word of its own here;
  // empty when it would.
  std::string_view BodyRefusal() const {
    if (Top().state == State::kUnknown) {
      return "follows shell text the template reader cannot follow safely";
    }
    if (stack_.size() > 1) {
      return "stands inside a shell quote, command substitution, expansion, comment or here-document";
    }
    if (escaped_ || dollar_ || heredocWord_) {
      return "follows a \"\\\", a \"$\" or a here-document operator";
    }
    return {};
  }

  // Whether an output here stands inside "[" ... "]" of an unquoted word of
  // the script's own commands.
  bool InBrackets() const { return stack_.size() == 1 && Top().brackets > 0; }

  // Whether the text so far ends inside a comment of the script's own
  // commands (a header line is one).
  bool InTopComment() const {
    return stack_.size() == 2 && stack_.front().state == State::kNormal && Top().state == State::kComment;
  }

 private:
  struct Frame {
    State state;
    int depth = 0;         // open parentheses inside a $( ) or (( ))
    bool fresh = false;    // just after "$(": a "(" makes it arithmetic
    bool closing = false;  // (( )): the first ")" of the closing pair seen
    bool command = false;  // (( )) written as a command, not as $(( ))
    int brackets = 0;      // "[" not yet closed in the word being read
  };

  const Frame& Top() const { return stack_.back(); }
  Frame& Top() { return stack_.back(); }
  void Push(State state) {
    stack_.push_back(Frame{state});
    prev_ = '\n';
    word_.clear();
    lt_ = false;
    openParen_ = false;
  }
  void Pop() {
    if (stack_.size() > 1) {
      stack_.pop_back();
    }
    prev_ = 'x';
    word_.clear();
    lt_ = false;
    openParen_ = false;
  }
  void Poison() {
    stack_.push_back(Frame{State::kUnknown});
  }

  static bool WordStart(char prev) {
    return prev == '\n' || prev == ' ' || prev == '\t' || prev == ';' || prev == '&' || prev == '|' ||
           prev == '(' || prev == ')' || prev == '<' || prev == '>';
  }
  static bool Blank(char c) { return c == ' ' || c == '\t'; }
  static bool Metachar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
           c == '(' || c == ')';
  }

  void Step(char c) {
    Frame& top = Top();
    if (top.state == State::kUnknown) {
      return;
    }
    if (heredocWord_) {
      if (HeredocWord(c)) {
        return;
      }
    }
    if (escaped_) {
      escaped_ = false;
      prev_ = 'x';
      word_ += '\\';
      return;
    }
    if (dollar_) {
      dollar_ = false;
      if (Dollar(c)) {
        return;
      }
    }
    switch (top.state) {
      case State::kNormal:
      case State::kCommand:
      case State::kTest:
        CommandChar(c);
        break;
      case State::kArith:
        ArithChar(c);
        break;
      case State::kSingle:
        if (c == '\'') {
          Pop();
        }
        break;
      case State::kDollarSingle:
        if (c == '\\') {
          Poison();  // "\'" ends the string for one shell and not another
        } else if (c == '\'') {
          Pop();
        }
        break;
      case State::kDouble:
        if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          Pop();
        } else if (c == '$') {
          dollar_ = true;
        } else if (c == '`') {
          Push(State::kBackquote);
        }
        break;
      case State::kBackquote:
        if (c == '\\') {
          escaped_ = true;
        } else if (c == '`') {
          Pop();
        } else if (c == '<' && lt_) {
          Poison();  // a here-document inside backquotes
        }
        lt_ = c == '<';
        break;
      case State::kParam:
        if (c == '\\') {
          escaped_ = true;
        } else if (c == '}') {
          Pop();
        } else if (c == '$') {
          dollar_ = true;
        } else if (c == '\'' || c == '"' || c == '`' || c == '{') {
          Poison();  // shells differ on quotes and braces inside ${ }
        }
        break;
      case State::kComment:
        if (c == '\n') {
          Pop();
          prev_ = '\n';
          StartPendingHeredoc();
        }
        break;
      case State::kHeredoc:
        HeredocChar(c);
        break;
      case State::kUnknown:
        break;
    }
  }

  // The character after an unquoted "$"; true when it was taken.
  bool Dollar(char c) {
    const State state = Top().state;
    if (c == '(') {
      Push(State::kCommand);
      Top().fresh = true;
      return true;
    }
    if (c == '{') {
      Push(State::kParam);
      return true;
    }
    if (c == '[') {
      Poison();  // the old $[ ] arithmetic of some shells
      return true;
    }
    if (c == '\'') {
      if (state == State::kNormal || state == State::kCommand) {
        Push(State::kDollarSingle);
        return true;
      }
      if (state == State::kParam) {
        Poison();
        return true;
      }
    }
    return false;
  }

  // A character of the script's commands, at the top or inside $( ).
  void CommandChar(char c) {
    Frame& top = Top();
    if (top.fresh) {
      top.fresh = false;
      if (c == '(') {
        top.state = State::kArith;
        return;
      }
    }
    const bool start = WordStart(prev_);
    if (Metachar(c) || c == '\'' || c == '"' || c == '`' || c == '$') {
      if (top.state == State::kCommand && word_ == "case") {
        Poison();  // its patterns' ")" would end the $( ) too early for the lexer
        return;
      }
      if (Metachar(c)) {
        if (top.state == State::kTest && word_ == "]]") {
          Pop();
          CommandChar(c);
          return;
        }
        if (top.state != State::kTest && word_ == "[[") {
          Push(State::kTest);
          return;
        }
        // Arithmetic on its arguments: "let", "declare -i" and the like.
        if (word_ == "let" || ((lastWord_ == "declare" || lastWord_ == "typeset" || lastWord_ == "local" ||
                                lastWord_ == "readonly" || lastWord_ == "export") &&
                               word_.starts_with('-') && word_.find('i') != std::string::npos)) {
          Poison();
          return;
        }
        if (!word_.empty()) {
          lastWord_ = word_;
        }
        word_.clear();
      }
    }
    if (Metachar(c)) {
      top.brackets = 0;
    } else if (c == '[') {
      ++top.brackets;
    } else if (c == ']' && top.brackets > 0) {
      --top.brackets;
    }
    const bool wasLt = lt_;
    const bool wasOpenParen = openParen_;
    lt_ = false;
    openParen_ = false;
    switch (c) {
      case '\\':
        escaped_ = true;
        return;
      case '\'':
        Push(State::kSingle);
        return;
      case '"':
        Push(State::kDouble);
        return;
      case '`':
        Push(State::kBackquote);
        return;
      case '$':
        dollar_ = true;
        prev_ = 'x';
        return;
      case '#':
        if (start) {
          Push(State::kComment);
          return;
        }
        break;
      case '<':
        if (top.state == State::kTest) {
          break;  // a comparison inside [[ ]]
        }
        if (wasLt) {
          heredocWord_ = true;
          heredocWordText_.clear();
          heredocWordStarted_ = false;
          heredocStrip_ = false;
          heredocJustOpened_ = true;
        } else {
          lt_ = true;
        }
        break;
      case '(':
        if (wasOpenParen) {
          if (top.state == State::kCommand) {
            --top.depth;
          }
          Push(State::kArith);
          Top().command = true;
          return;
        }
        if (top.state == State::kCommand) {
          ++top.depth;
        }
        openParen_ = start;
        break;
      case ')':
        if (top.state == State::kCommand) {
          if (top.depth > 0) {
            --top.depth;
          } else {
            if (!pending_.empty()) {
              Poison();  // a here-document whose body would start inside another command's text
              return;
            }
            Pop();
            return;
          }
        }
        break;
      case '\n':
        StartPendingHeredoc();
        break;
      default:
        if (!Metachar(c)) {
          if (start) {
            word_.clear();
          }
          word_ += c;
        }
        break;
    }
    prev_ = c;
  }

  void ArithChar(char c) {
    Frame& top = Top();
    if (top.closing) {
      if (c == ')') {
        Pop();
      } else {
        Poison();  // "$((a) b)": a command after all, read differently by shells
      }
      return;
    }
    const bool wasLt = lt_;
    lt_ = false;
    switch (c) {
      case '\\':
        escaped_ = true;
        break;
      case '\'':
        Push(State::kSingle);
        break;
      case '"':
        Push(State::kDouble);
        break;
      case '`':
        Push(State::kBackquote);
        break;
      case '$':
        dollar_ = true;
        break;
      case '(':
        ++top.depth;
        break;
      case ')':
        if (top.depth > 0) {
          --top.depth;
        } else {
          top.closing = true;
        }
        break;
      case '<':
        if (wasLt && top.command) {
          Poison();  // a shift, or a here-document where "((" is two subshells
        }
        lt_ = true;
        break;
      case '#':
        if (top.command) {
          Poison();  // a base, or a comment where "((" is two subshells
        }
        break;
      default:
        break;
    }
  }

  // A character after "<<"; true when it was taken as part of the operator
  // or the delimiter word.
  bool HeredocWord(char c) {
    if (heredocJustOpened_) {
      heredocJustOpened_ = false;
      if (c == '<') {  // "<<<": a here-string, an ordinary word follows
        heredocWord_ = false;
        prev_ = '<';
        return true;
      }
      if (c == '-') {
        heredocStrip_ = true;
        return true;
      }
    }
    if (!heredocWordStarted_ && Blank(c)) {
      return true;
    }
    if (heredocQuote_ != 0) {
      if (c == heredocQuote_) {
        heredocQuote_ = 0;
      } else {
        heredocWordText_ += c;
      }
      return true;
    }
    if (heredocEscape_) {
      heredocEscape_ = false;
      heredocWordText_ += c;
      return true;
    }
    if (!Metachar(c)) {
      heredocWordStarted_ = true;
      if (c == '\'' || c == '"') {
        heredocQuote_ = c;
      } else if (c == '\\') {
        heredocEscape_ = true;
      } else if (c == '$' || c == '`') {
        Poison();  // shells differ on expansions in a delimiter
      } else {
        heredocWordText_ += c;
      }
      return true;
    }
    heredocWord_ = false;
    if (!heredocWordStarted_) {
      Poison();  // no delimiter: not a here-document the lexer can follow
      return true;
    }
    pending_.push_back({std::move(heredocWordText_), heredocStrip_});
    heredocWordText_.clear();
    prev_ = 'x';
    return false;  // the character after the word is read as usual
  }

  void HeredocChar(char c) {
    if (c != '\n') {
      heredocLine_ += c;
      return;
    }
    std::string_view line = heredocLine_;
    if (heredocStripTabs_) {
      while (!line.empty() && line.front() == '\t') {
        line.remove_prefix(1);
      }
    }
    const bool end = line == heredocDelimiter_;
    heredocLine_.clear();
    if (end) {
      Pop();
      prev_ = '\n';
      StartPendingHeredoc();
    }
  }

  void StartPendingHeredoc() {
    if (pending_.empty()) {
      return;
    }
    heredocDelimiter_ = std::move(pending_.front().first);
    heredocStripTabs_ = pending_.front().second;
    pending_.erase(pending_.begin());
    heredocLine_.clear();
    Push(State::kHeredoc);
  }

  std::vector<Frame> stack_{Frame{State::kNormal}};
  bool escaped_ = false;
  bool dollar_ = false;
  bool lt_ = false;
  bool openParen_ = false;
  char prev_ = '\n';
  std::string word_;      // the unquoted word being read in a command context
  std::string lastWord_;  // the word before it

  bool heredocWord_ = false;  // reading the delimiter after "<<"
  bool heredocJustOpened_ = false;
  bool heredocWordStarted_ = false;
  bool heredocStrip_ = false;
  bool heredocEscape_ = false;
  char heredocQuote_ = 0;
  std::string heredocWordText_;

  std::vector<std::pair<std::string, bool>> pending_;  // delimiters whose bodies start at the next line
  std::string heredocDelimiter_;
  bool heredocStripTabs_ = false;
  std::string heredocLine_;
};

// ---- expressions -------------------------------------------------------------

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

// Blanks around an expression's words are space and tab only.
std::string_view Trim(std::string_view s) { return strings::Trim(s, strings::kSpaceAndTab); }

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
    const json number = canonical_json::ParseOrDiscarded(text);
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

std::string Dump(const json& v) { return canonical_json::LenientDump(v); }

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

// A byte that can be part of a shell variable name; bytes outside ASCII
// count too, since some locales take them for letters.
bool ShellNameByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || u >= 0x80;
}

// Whether a shell that reads the text again as an arithmetic expression, a
// variable name or an array assignment could run a command from it. There a
// command runs only from an array subscript ("name[...]") or a compound
// assignment ("name=(...)", "+=(") that holds an expansion ("$" or a
// backquote: "$(...)", "`...`", or a parameter whose value is expanded once
// more); a text without both is read as names and numbers at most. "[" after
// a blank or at a line's start (an apt source, an INI section) and "$"
// without such an opening before it (a unit file's $MAINPID, a Compose
// file's ${VAR}) stay allowed.
bool CouldRunWhereEvaluated(std::string_view text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    const bool opens = (text[i] == '[' && ShellNameByte(text[i - 1])) || (text[i] == '(' && text[i - 1] == '=');
    if (opens) {
      return text.find_first_of("$`", i + 1) != std::string_view::npos;
    }
  }
  return false;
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
    case Place::kShell: {
      std::string text = TextOf(v);
      if (CouldRunWhereEvaluated(text)) {
        return Fail(
            "liquid: the value of {{{{ {} }}}} holds an array subscript or assignment with \"$\" or \"`\" in it, "
            "which a shell reading it as a number or a name would run",
            Trim(parts.front()));
      }
      return ShellQuote(text);
    }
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
  std::size_t headerStart = 0;  // the first header line; none: nothing stands above a header
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (header.inHeader[n]) {
      headerStart = n;
      break;
    }
  }
  Rendered out;
  ShellLexer lexer;
  auto literal = [&](std::string_view text) {
    out.text += text;
    out.fromValue.insert(out.fromValue.end(), text.size(), false);
  };
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    const bool inHeader = header.inHeader[n];
    const std::size_t lineStart = out.text.size();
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
        // A header line is a comment to the shell as well; one that the
        // shell reads as part of a string or a here-document is not.
        if (!lexer.InTopComment()) {
          return Fail("liquid: output on header line {} is not in a comment of the script", n + 1);
        }
        place = yamlQuoted ? Place::kHeaderQuoted : Place::kHeaderScalar;
      } else if (const auto why = lexer.BodyRefusal(); !why.empty()) {
        return Fail("liquid: output on line {} {}; a value must be a word of its own", n + 1, why);
      }
      auto rendered = RenderOutput(expression, vars, place);
      if (!rendered) {
        return Fail(std::move(rendered).error());
      }
      // bash expands the text between the brackets of an array element once
      // more, quotes or not.
      if (!inHeader && lexer.InBrackets() && rendered->find_first_of("$`") != std::string::npos) {
        return Fail("liquid: output on line {} stands inside \"[ ]\" and holds \"$\" or \"`\"", n + 1);
      }
      // Above the header, a line break of a value would begin a line that a
      // reader of the script's lines could take for a header line.
      if (n < headerStart && rendered->find_first_of("\r\n") != std::string::npos) {
        return Fail("liquid: output on line {} holds a line break above the recipe's header", n + 1);
      }
      out.text += *rendered;
      out.fromValue.insert(out.fromValue.end(), rendered->size(), true);
      lexer.FeedValue();
      pos = close + 2;
    }
    if (inHeader) {
      out.header += std::string_view(out.text).substr(lineStart);
      out.header += '\n';
    }
    if (n + 1 < lines.size() || tmpl.ends_with('\n')) {
      literal("\n");
      lexer.Feed("\n");
    }
  }
  return out;
}

}  // namespace tarvo::robot_provisioning_engine
