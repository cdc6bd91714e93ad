/*
 * Compiles a glob pattern to a nondeterministic automaton and runs it over a text by tracking the
 * set of live nodes. Compile has Parser turn the pattern into a tree of items, which Program::Emit
 * lays out as nodes from back to front. Match then decodes one character at a time, moves each
 * live node that accepts it and expands the result with AddClosure. Pattern, separators and text
 * all go through Decode, so they agree on what a character is. A program is not changed after
 * Compile; what a match writes is kept in a Scratch of its thread.
 */
#include "corelib/glob/glob.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo::glob {
namespace {

// Code points, and the bytes that are not valid UTF-8 mapped above the
// Unicode range so that they only ever equal themselves.
using Char = std::uint32_t;
constexpr Char kInvalidBase = 0x110000;

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the character at s[pos] and advances pos past it.
Char Decode(std::string_view s, std::size_t& pos) {
  // pos must be inside s. Every path advances it by at least one byte, which is what ends the
  // callers' loops.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const std::size_t left = s.size() - pos;
  if (b0 < 0x80) {
    pos += 1;
    return b0;
  }
  // Lead bytes C0 and C1 could only begin overlong forms, so they are left out. Example: C3 A9
  // gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && IsCont(static_cast<unsigned char>(s[pos + 1]))) {
    const Char c = (Char(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[pos + 1]) & 0x3F);
    pos += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3) {
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    const auto b2 = static_cast<unsigned char>(s[pos + 2]);
    // After E0 a second byte below A0 would be overlong, and after ED one above 9F would encode a
    // surrogate.
    const bool ok_b1 = b0 == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF) : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F) : IsCont(b1);
    if (ok_b1 && IsCont(b2)) {
      pos += 3;
      return (Char(b0 & 0x0F) << 12) | (Char(b1 & 0x3F) << 6) | (b2 & 0x3F);
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4) {
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    const auto b2 = static_cast<unsigned char>(s[pos + 2]);
    const auto b3 = static_cast<unsigned char>(s[pos + 3]);
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass 0x10FFFF
    // and run into the values from kInvalidBase up.
    const bool ok_b1 = b0 == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF) : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F) : IsCont(b1);
    if (ok_b1 && IsCont(b2) && IsCont(b3)) {
      pos += 4;
      return (Char(b0 & 0x07) << 18) | (Char(b1 & 0x3F) << 12) | (Char(b2 & 0x3F) << 6) | (b3 & 0x3F);
    }
  }
  // Only the one byte is taken, and the bytes after it are decoded afresh: C3 followed by "A"
  // gives 0x1100C3 and then "A".
  pos += 1;
  return kInvalidBase + b0;
}

// ---- Syntax tree ----------------------------------------------------------

struct Literal {
  Char c;
  // Points into the caller's pattern, so it must be copied before Compile returns. For an escaped
  // character it leaves out the backslash.
  std::string_view raw;  // the character's bytes in the pattern
};
struct AnyOne {};    // ?
struct Star {};      // *
struct SuperStar {}; // **
struct CharSet {
  // Both ends are included; a single member is stored as a range with equal ends.
  std::vector<std::pair<Char, Char>> ranges;
  bool negated = false;
};
// Declared ahead because the tree is recursive: an Item can hold Alternatives only through a
// pointer, which also makes Item move-only.
struct Alternatives;
using Item = std::variant<Literal, AnyOne, Star, SuperStar, CharSet, std::unique_ptr<Alternatives>>;
using Sequence = std::vector<Item>;
struct Alternatives {
  std::vector<Sequence> options;
};

// Deeper nesting of braces is refused, which bounds the recursion of the
// compiler for patterns that come from outside.
constexpr int kMaxDepth = 200;

// Recursive descent in one pass. All methods share the cursor pos_ and leave it just past what
// they consumed; the first error ends the whole parse.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  Result<Sequence> ParseAll() { return ParseSequence(false, 0); }

 private:
  bool AtEnd() const { return pos_ >= p_.size(); }
  char PeekByte() const { return p_[pos_]; }

  // Cannot fail despite its Result type, which is why callers dereference it unchecked. They must
  // make sure that a character is left.
  Result<Literal> NextChar() {
    const std::size_t start = pos_;
    const Char c = Decode(p_, pos_);
    return Literal{c, p_.substr(start, pos_ - start)};
  }

  // Inside braces it stops at "," or "}" without consuming it, so that the caller can tell which
  // one ended the option. At the top level both are plain characters.
  Result<Sequence> ParseSequence(bool in_braces, int depth) {
    Sequence seq;
    while (!AtEnd()) {
      const char b = PeekByte();
      if (in_braces && (b == ',' || b == '}')) {
        break;
      }
      switch (b) {
        case '\\': {
          ++pos_;
          if (AtEnd()) {
            return Fail(Error("glob pattern ends in an escape character"));
          }
          seq.emplace_back(*NextChar());
          break;
        }
        case '*':
          ++pos_;
          // Pairs are taken from the left, so "***" becomes a SuperStar followed by a Star.
          if (!AtEnd() && PeekByte() == '*') {
            ++pos_;
            seq.emplace_back(SuperStar{});
          } else {
            seq.emplace_back(Star{});
          }
          break;
        case '?':
          ++pos_;
          seq.emplace_back(AnyOne{});
          break;
        case '[': {
          ++pos_;
          auto set = ParseSet();
          if (!set) {
            return Fail(set.error());
          }
          seq.emplace_back(std::move(*set));
          break;
        }
        case '{': {
          ++pos_;
          // The top level has depth 0, so 200 nested braces are accepted and the 201st is refused.
          if (depth + 1 > kMaxDepth) {
            return Fail(Error("glob pattern nests braces too deeply"));
          }
          auto alts = std::make_unique<Alternatives>();
          // One option per round, empty ones included: "{}" gives one empty option and "{a,}"
          // gives two, the second empty.
          while (true) {
            auto option = ParseSequence(true, depth + 1);
            if (!option) {
              return option;
            }
            alts->options.push_back(std::move(*option));
            if (AtEnd()) {
              return Fail(Error("glob pattern has an unclosed \"{\""));
            }
            const char sep = PeekByte();
            ++pos_;
            if (sep == '}') {
              break;
            }
          }
          seq.emplace_back(std::move(alts));
          break;
        }
        default:
          seq.emplace_back(*NextChar());
      }
    }
    return seq;
  }

  // After "[": members up to the closing "]".
  Result<CharSet> ParseSet() {
    CharSet set;
    if (!AtEnd() && PeekByte() == '!') {
      set.negated = true;
      ++pos_;
    }
    // Needs a character at the cursor. The loop checks for the end before the first call, and the
    // range test below leaves at least one character after the "-".
    auto member = [&]() -> Result<Char> {
      if (PeekByte() == '\\') {
        ++pos_;
        if (AtEnd()) {
          return Fail(Error("glob pattern has an unclosed \"[\""));
        }
      }
      return NextChar()->c;
    };
    while (true) {
      if (AtEnd()) {
        return Fail(Error("glob pattern has an unclosed \"[\""));
      }
      // Tested before a member is read, so a "]" right after the opening closes the set; as a
      // member it has to be escaped.
      if (PeekByte() == ']') {
        ++pos_;
        break;
      }
      auto lo = member();
      if (!lo) {
        return Fail(lo.error());
      }
      Char hi = *lo;
      // "-" makes a range only between two members. In "[a-]" it fails this test and is read as a
      // member in the next round; in "[-a]" it has already been read as lo.
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        auto h = member();
        if (!h) {
          return Fail(h.error());
        }
        hi = *h;
        if (hi < *lo) {
          return Fail(Error("glob pattern has a backward range in \"[...]\""));
        }
      }
      set.ranges.emplace_back(*lo, hi);
    }
    if (set.ranges.empty()) {
      return Fail(Error("glob pattern has an empty \"[]\""));
    }
    return set;
  }

  std::string_view p_;
  std::size_t pos_ = 0;
};

// ---- Automaton ------------------------------------------------------------

enum class Op : std::uint8_t {
  kLiteral,    // consumes c
  kAny,        // consumes one non-separator
  kSet,        // consumes one character of sets[set] (or outside it)
  kStar,       // consumes a non-separator and stays; or moves on to next
  kSuperStar,  // consumes any character and stays; or moves on to next
  kSplit,      // moves on to every one of alts
  // Marks acceptance; it consumes nothing and is not put in a list of live nodes.
  kMatch,
};

// Which fields count depends on op: c for kLiteral, set for kSet, alts for kSplit, next for all
// but kSplit and kMatch. Links are indices, so they stay good while the vector of nodes grows.
struct Node {
  Op op;
  Char c = 0;
  std::uint32_t set = 0;
  std::uint32_t next = 0;
  std::vector<std::uint32_t> alts = {};
};

struct Scratch;

}  // namespace

struct Glob::Program {
  // When set, nodes stays empty and start means nothing, so this must be checked before the
  // automaton is used.
  bool literal_only = false;
  std::string literal;  // the whole pattern's text when literal_only

  std::vector<Node> nodes;
  std::vector<CharSet> sets;
  std::uint32_t start = 0;

  std::bitset<128> ascii_separators;
  std::vector<Char> other_separators;  // sorted

  bool IsSeparator(Char c) const {
    if (c < 128) {
      return ascii_separators.test(c);
    }
    // Depends on the sort in Compile. Separator bytes that are not valid UTF-8 are found here too,
    // as their mapped values are above 127.
    return std::binary_search(other_separators.begin(), other_separators.end(), c);
  }

  bool InSet(std::uint32_t index, Char c) const {
    const CharSet& s = sets[index];
    bool in = false;
    for (const auto& [lo, hi] : s.ranges) {
      if (c >= lo && c <= hi) {
        in = true;
        break;
      }
    }
    // Separators play no part, so "[!a]" accepts "/" even where "/" is a separator.
    return in != s.negated;
  }

  // Adds the states reachable from id without consuming to out; returns
  // true when the match state is among them.
  bool AddClosure(std::uint32_t id, Scratch& s, std::vector<std::uint32_t>& out) const;

  std::uint32_t Add(Node node) {
    nodes.push_back(std::move(node));
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  // Emits seq so that it continues with node cont; returns its first node.
  // Nodes are emitted from the end backwards, so every move that consumes
  // nothing goes to a node emitted earlier: there are no empty loops.
  std::uint32_t Emit(const Sequence& seq, std::uint32_t cont) {
    // For "a*" with the match node at 0, the star becomes node 1 (next 0) and the literal node 2
    // (next 1), which is returned. An empty sequence returns cont itself.
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) {
      cont = std::visit(
          [&](const auto& item) -> std::uint32_t {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, Literal>) {
              return Add({.op = Op::kLiteral, .c = item.c, .next = cont});
            } else if constexpr (std::is_same_v<T, AnyOne>) {
              return Add({.op = Op::kAny, .next = cont});
            } else if constexpr (std::is_same_v<T, Star>) {
              return Add({.op = Op::kStar, .next = cont});
            } else if constexpr (std::is_same_v<T, SuperStar>) {
              return Add({.op = Op::kSuperStar, .next = cont});
            } else if constexpr (std::is_same_v<T, CharSet>) {
              sets.push_back(item);
              return Add({.op = Op::kSet, .set = static_cast<std::uint32_t>(sets.size() - 1), .next = cont});
            } else {
              std::vector<std::uint32_t> alts;
              // All options continue with the same cont, so what follows the braces is emitted
              // once and not once per option. An empty option contributes cont directly.
              for (const auto& option : item->options) {
                alts.push_back(Emit(option, cont));
              }
              return Add({.op = Op::kSplit, .alts = std::move(alts)});
            }
          },
          *it);
    }
    return cont;
  }
};

namespace {

// Per-thread work space of the simulation, reused across calls.
struct Scratch {
  // A node has been visited in this step when its mark equals stamp, so a new step needs only a
  // new stamp and no clearing.
  std::vector<std::uint32_t> mark;
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> stack;

  // Call NewStep before using the marks: right after the reset they all equal the stamp of 0 and
  // would read as visited. That new stamp also outdates marks left by another Glob.
  void Prepare(std::size_t nodes) {
    if (mark.size() < nodes) {
      mark.assign(nodes, 0);
      stamp = 0;
    }
  }
  void NewStep() {
    // When the counter wraps to 0, old marks could equal a coming stamp, so they are cleared and
    // counting starts again at 1.
    if (++stamp == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      stamp = 1;
    }
  }
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

// Adds the states reachable from id without consuming to out; returns true
// when the match state is among them.
bool Glob::Program::AddClosure(std::uint32_t id, Scratch& s, std::vector<std::uint32_t>& out) const {
  bool matched = false;
  s.stack.clear();
  s.stack.push_back(id);
  while (!s.stack.empty()) {
    const std::uint32_t x = s.stack.back();
    s.stack.pop_back();
    // A node reached by several paths is listed once, so a list is never longer than the program;
    // this bounds the work for each character.
    if (s.mark[x] == s.stamp) {
      continue;
    }
    s.mark[x] = s.stamp;
    const Node& n = nodes[x];
    switch (n.op) {
      case Op::kSplit:
        for (auto it = n.alts.rbegin(); it != n.alts.rend(); ++it) {
          s.stack.push_back(*it);
        }
        break;
      case Op::kStar:
      case Op::kSuperStar:
        // A star is listed because it may consume, and its successor is followed too because its
        // run may be empty.
        out.push_back(x);
        s.stack.push_back(n.next);
        break;
      case Op::kMatch:
        matched = true;
        break;
      default:
        out.push_back(x);
    }
  }
  return matched;
}

bool Glob::Match(std::string_view text) const {
  const Program& prog = *program_;
  if (prog.literal_only) {
    // Comparing bytes is enough: the literal is built from the pattern's own bytes, and nothing in
    // it depends on separators.
    return text == prog.literal;
  }
  Scratch& s = ThreadScratch();
  s.Prepare(prog.nodes.size());
  s.current.clear();
  s.NewStep();
  // For an empty text this is already the answer: whether the match node is reached without
  // consuming anything.
  bool matched = prog.AddClosure(prog.start, s, s.current);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Text is left but no node can consume it, so an earlier match does not count: "?" on "ab"
    // ends here.
    if (s.current.empty()) {
      return false;
    }
    const Char c = Decode(text, pos);
    const bool sep = prog.IsSeparator(c);
    s.next.clear();
    s.NewStep();
    // Holds for the current position only, since the whole text has to match.
    matched = false;
    for (const std::uint32_t id : s.current) {
      const Node& n = prog.nodes[id];
      bool advance = false;
      std::uint32_t to = n.next;
      switch (n.op) {
        case Op::kLiteral:
          advance = n.c == c;
          break;
        case Op::kAny:
          advance = !sep;
          break;
        case Op::kSet:
          advance = prog.InSet(n.set, c);
          break;
        case Op::kStar:
          advance = !sep;
          // Going back to itself through AddClosure lists the star again and also reaches what
          // follows it, so the run may end after any character.
          to = id;
          break;
        case Op::kSuperStar:
          advance = true;
          to = id;
          break;
        default:
          break;
      }
      if (advance) {
        // The call must come first: with matched on the left, a true value would skip it and lose
        // live nodes. The old value is kept because a match node already marked in this step is
        // not reported again.
        matched = prog.AddClosure(to, s, s.next) || matched;
      }
    }
    std::swap(s.current, s.next);
  }
  return matched;
}

Result<Glob> Compile(std::string_view pattern, std::string_view separators) {
  Parser parser(pattern);
  auto seq = parser.ParseAll();
  if (!seq) {
    return Fail(seq.error());
  }
  auto prog = std::make_shared<Glob::Program>();
  for (std::size_t pos = 0; pos < separators.size();) {
    const Char c = Decode(separators, pos);
    if (c < 128) {
      prog->ascii_separators.set(c);
    } else {
      prog->other_separators.push_back(c);
    }
  }
  std::sort(prog->other_separators.begin(), prog->other_separators.end());

  // Also true for the empty pattern, whose empty literal matches only the empty text.
  const bool literal_only =
      std::all_of(seq->begin(), seq->end(), [](const Item& item) { return std::holds_alternative<Literal>(item); });
  if (literal_only) {
    prog->literal_only = true;
    for (const Item& item : *seq) {
      prog->literal += std::get<Literal>(item).raw;
    }
  } else {
    // The match node comes first because Emit works backwards and needs an existing node to
    // continue with.
    const std::uint32_t match = prog->Add({.op = Op::kMatch});
    prog->start = prog->Emit(*seq, match);
  }
  return Glob(std::move(prog));
}

}  // namespace tarvo::glob
