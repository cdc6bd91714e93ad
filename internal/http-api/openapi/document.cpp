#include "internal/http-api/openapi/document.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::http_api::openapi {

namespace {

constexpr std::size_t kMaxDepth = canonical_json::kMaxDepth;
// References followed one inside another; a chain longer than this stays as
// its "$ref" object.
constexpr std::size_t kMaxReferenceChain = 64;

const Error& TooLarge() {
  static const Error e("document too large");
  return e;
}

const Error& TooDeep() {
  static const Error e("document nested too deeply");
  return e;
}

// Appends a member to an object of the tree. The ordered map finds a key by
// walking its members, so a document's wide objects (thousands of paths)
// would cost the square of their width if every member were inserted by
// lookup; the readers below tell repeated keys apart by a hash index of
// their own and append.
class MemberIndex {
 public:
  // The value of key in object: a new member at the end, or the member a
  // repeated key already made (the later value replaces it in place).
  Tree& Slot(Tree& object, std::string key) {
    auto& members = object.get_ref<Tree::object_t&>();
    auto [it, fresh] = index_.try_emplace(key, members.size());
    if (!fresh) {
      return (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
    }
    members.emplace_back(std::move(key), nullptr);
    return members.back().second;
  }

 private:
  std::unordered_map<std::string, std::size_t> index_;
};

// Builds the ordered tree from the JSON parser's events, counting nodes.
class TreeBuilder final : public nlohmann::json_sax<Tree> {
 public:
  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t&) override { return Put(nullptr); }
  bool start_object(std::size_t) override { return Open(Tree::object()); }
  bool start_array(std::size_t) override { return Open(Tree::array()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  Result<Tree> Take() {
    if (too_large_) {
      return Fail(TooLarge());
    }
    if (!error_.empty()) {
      return Fail("{}", error_);
    }
    return std::move(root_);
  }

 private:
  struct Open_ {
    Tree* value;
    MemberIndex members;
  };

  Tree* Place(Tree v) {
    if (++nodes_ > kMaxNodes) {
      too_large_ = true;
      return nullptr;
    }
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open_& top = open_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    Tree& slot = top.members.Slot(*top.value, std::move(key_));
    slot = std::move(v);
    return &slot;
  }
  bool Put(Tree v) { return Place(std::move(v)) != nullptr; }
  // A container's members are added while it is the innermost one open, so
  // no container further out grows (and moves its members) meanwhile.
  bool Open(Tree v) {
    Tree* at = Place(std::move(v));
    if (at == nullptr) {
      return false;
    }
    open_.push_back(Open_{at, {}});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Tree root_;
  std::vector<Open_> open_;
  std::string key_;
  std::string error_;
  std::size_t nodes_ = 0;
  bool too_large_ = false;
};

// ---------------------------------------------------------------- YAML

// YAML 1.2 core schema: the tag of a plain scalar is resolved from its text.
Tree PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    return nullptr;
  }
  if (s == "true" || s == "True" || s == "TRUE") {
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    return false;
  }
  const char* begin = s.c_str();
  char* end = nullptr;
  auto digits = [](std::string_view t, std::string_view allowed) {
    return !t.empty() && t.find_first_not_of(allowed) == std::string_view::npos;
  };
  std::string_view body = s;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    body.remove_prefix(1);
  }
  if (digits(body, "0123456789")) {
    errno = 0;
    if (negative) {
      const long long v = std::strtoll(begin, &end, 10);
      if (errno == 0 && *end == '\0') {
        return static_cast<std::int64_t>(v);
      }
    } else {
      const unsigned long long v = std::strtoull(body.data(), &end, 10);
      if (errno == 0 && *end == '\0') {
        return static_cast<std::uint64_t>(v);
      }
    }
    return std::strtod(begin, nullptr);
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const std::string_view rest = std::string_view(s).substr(2);
    const bool hex = s[1] == 'x';
    if (digits(rest, hex ? "0123456789abcdefABCDEF" : "01234567")) {
      errno = 0;
      const unsigned long long v = std::strtoull(rest.data(), &end, hex ? 16 : 8);
      if (errno == 0 && *end == '\0') {
        return static_cast<std::uint64_t>(v);
      }
    }
    return s;
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    return -std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  const std::string_view t = body;
  std::size_t int_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    ++i, ++int_digits;
  }
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      ++i, ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) {
    return s;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
      ++i;
    }
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) {
      return s;
    }
  }
  if (i != t.size()) {
    return s;
  }
  return std::strtod(begin, nullptr);
}

struct YamlConverter {
  std::size_t nodes = 0;

  // Aliases share nodes: a node counts once for every place it appears, so
  // that the bound holds for the tree as it is written out.
  Result<Tree> Convert(const YAML::Node& node, std::size_t depth) {
    if (++nodes > kMaxNodes) {
      return Fail(TooLarge());
    }
    if (depth > kMaxDepth) {
      return Fail(TooDeep());
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Tree(nullptr);
      case YAML::NodeType::Scalar:
        // A quoted scalar (tag "!") and one tagged !!str stay text.
        if (node.Tag() == "?") {
          return PlainScalar(node.Scalar());
        }
        if (node.Tag() == "tag:yaml.org,2002:int" || node.Tag() == "tag:yaml.org,2002:float" ||
            node.Tag() == "tag:yaml.org,2002:bool" || node.Tag() == "tag:yaml.org,2002:null") {
          return PlainScalar(node.Scalar());
        }
        return Tree(node.Scalar());
      case YAML::NodeType::Sequence: {
        Tree out = Tree::array();
        for (const auto& item : node) {
          auto v = Convert(item, depth + 1);
          if (!v) {
            return v;
          }
          out.push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        Tree out = Tree::object();
        MemberIndex members;
        for (const auto& kv : node) {
          if (!kv.first.IsScalar()) {
            return Fail("mapping key is not a scalar (line {})", kv.first.Mark().line + 1);
          }
          auto v = Convert(kv.second, depth + 1);
          if (!v) {
            return v;
          }
          members.Slot(out, kv.first.Scalar()) = std::move(*v);
        }
        return out;
      }
    }
    return Tree(nullptr);
  }
};

// The nodes YamlConverter would count, found without building the tree: an
// alias names the node of its anchor, which is counted once (with the height
// below it) however often it appears, so a document of aliases that would be
// written out as millions of nodes is refused at the cost of its own size.
// Nothing (the converter decides) when the converter would stop first for
// another reason: a node deeper than kMaxDepth or a key that is no scalar.
class YamlSizer {
 public:
  // The count, at most kMaxNodes + 1.
  std::optional<std::size_t> Count(const YAML::Node& node) {
    auto counted = Measure(node, 0);
    if (!counted) {
      return std::nullopt;
    }
    return counted->nodes;
  }

 private:
  struct Size {
    std::size_t nodes;
    std::size_t height;  // the depth of the deepest node below, from this one
  };

  std::optional<Size> Measure(const YAML::Node& node, std::size_t depth) {
    if (depth > kMaxDepth) {
      return std::nullopt;
    }
    if (!node.IsSequence() && !node.IsMap()) {
      return Size{1, 0};
    }
    // A container's place in the text names it: every alias of its anchor
    // reaches the same node, with the same place.
    const int at = node.Mark().pos;
    if (at >= 0) {
      if (auto it = measured_.find(at); it != measured_.end()) {
        if (depth + it->second.height > kMaxDepth) {
          return std::nullopt;
        }
        return it->second;
      }
    }
    Size size{1, 0};
    for (const auto& item : node) {
      const YAML::Node& child = node.IsMap() ? item.second : static_cast<const YAML::Node&>(item);
      if (node.IsMap() && !item.first.IsScalar()) {
        return std::nullopt;
      }
      auto below = Measure(child, depth + 1);
      if (!below) {
        return std::nullopt;
      }
      size.nodes = std::min(size.nodes + below->nodes, kMaxNodes + 1);
      size.height = std::max(size.height, below->height + 1);
    }
    if (at >= 0) {
      measured_.emplace(at, size);
    }
    return size;
  }

  std::unordered_map<int, Size> measured_;
};

Result<Tree> ParseYaml(std::string_view text) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion&) {
    return Fail(TooDeep());
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
  if (auto nodes = YamlSizer().Count(node); nodes && *nodes > kMaxNodes) {
    return Fail(TooLarge());
  }
  YamlConverter conv;
  return conv.Convert(node, 0);
}

Result<Tree> ParseJson(std::string_view text) {
  if (canonical_json::NestingDepth(text, kMaxDepth) > kMaxDepth) {
    return Fail(TooDeep());
  }
  TreeBuilder builder;
  try {
    Tree::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
  return builder.Take();
}

bool LooksLikeJson(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  text = strings::TrimLeft(text, " \t\r\n");
  return !text.empty() && (text[0] == '{' || text[0] == '[');
}

// ---------------------------------------------------------------- references

// The tokens of a JSON pointer ("/definitions/Robot"), "~1" as "/" and "~0"
// as "~"; nothing for a malformed pointer.
std::optional<std::vector<std::string>> PointerTokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) {
    return tokens;
  }
  if (pointer[0] != '/') {
    return std::nullopt;
  }
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = pointer.find('/', start);
    const std::string_view raw = pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~') {
        if (i + 1 < raw.size() && raw[i + 1] == '1') {
          token += '/';
        } else if (i + 1 < raw.size() && raw[i + 1] == '0') {
          token += '~';
        } else {
          return std::nullopt;
        }
        ++i;
      } else {
        token += raw[i];
      }
    }
    tokens.push_back(std::move(token));
    if (slash == std::string_view::npos) {
      return tokens;
    }
    start = slash + 1;
  }
}

const Tree* Follow(const Tree& root, const std::vector<std::string>& tokens) {
  const Tree* at = &root;
  for (const std::string& t : tokens) {
    if (at->is_object()) {
      auto it = at->find(t);
      if (it == at->end()) {
        return nullptr;
      }
      at = &*it;
    } else if (at->is_array()) {
      if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || (t.size() > 1 && t[0] == '0')) {
        return nullptr;
      }
      const std::size_t index = std::strtoull(t.c_str(), nullptr, 10);
      if (index >= at->size()) {
        return nullptr;
      }
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

bool IsPrefix(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
  if (prefix.size() > path.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] != path[i]) {
      return false;
    }
  }
  return true;
}

// Copies the document with references replaced by their targets. `path` is
// where in the document the value being copied stands; `outer` holds the
// places of the values whose copying is under way further out (each followed
// reference starts a new place). A reference to a place that is one of those,
// or that contains one, leads back into a value being copied and stays.
class Resolver {
 public:
  Resolver(const Tree& root, std::vector<std::string>& warnings) : root_(root), warnings_(warnings) {}

  Result<Tree> Copy(const Tree& value, std::size_t depth) {
    if (++nodes_ > kMaxNodes) {
      return Fail(TooLarge());
    }
    if (depth > kMaxDepth) {
      return Fail(TooDeep());
    }
    if (value.is_object()) {
      auto ref = value.find("$ref");
      if (ref != value.end() && ref->is_string()) {
        return Reference(value, ref->get_ref<const std::string&>(), depth);
      }
      Tree out = Tree::object();
      auto& members = out.get_ref<Tree::object_t&>();
      for (auto it = value.begin(); it != value.end(); ++it) {
        path_.push_back(it.key());
        auto v = Copy(it.value(), depth + 1);
        path_.pop_back();
        if (!v) {
          return v;
        }
        // The source's keys are distinct already.
        members.emplace_back(it.key(), std::move(*v));
      }
      return out;
    }
    if (value.is_array()) {
      Tree out = Tree::array();
      for (std::size_t i = 0; i < value.size(); ++i) {
        path_.push_back(std::to_string(i));
        auto v = Copy(value[i], depth + 1);
        path_.pop_back();
        if (!v) {
          return v;
        }
        out.push_back(std::move(*v));
      }
      return out;
    }
    return value;
  }

 private:
  Result<Tree> Reference(const Tree& value, const std::string& ref, std::size_t depth) {
    if (!ref.starts_with("#")) {
      warnings_.push_back(fmt::format("reference '{}' is not inside the document; not followed", ref));
      return value;
    }
    auto tokens = PointerTokens(std::string_view(ref).substr(1));
    const Tree* target = tokens ? Follow(root_, *tokens) : nullptr;
    if (target == nullptr) {
      warnings_.push_back(fmt::format("reference '{}' has no target in the document", ref));
      return value;
    }
    if (IsPrefix(*tokens, path_)) {
      return value;
    }
    for (const auto& place : outer_) {
      if (IsPrefix(*tokens, place)) {
        return value;
      }
    }
    if (outer_.size() >= kMaxReferenceChain) {
      warnings_.push_back(fmt::format("reference '{}' is nested in too many references; not followed", ref));
      return value;
    }
    outer_.push_back(std::move(path_));
    path_ = std::move(*tokens);
    auto out = Copy(*target, depth + 1);
    path_ = std::move(outer_.back());
    outer_.pop_back();
    return out;
  }

  const Tree& root_;
  std::vector<std::string>& warnings_;
  std::vector<std::string> path_;
  std::vector<std::vector<std::string>> outer_;
  std::size_t nodes_ = 0;
};

Result<Document> ParseDocument(std::string_view text, bool check_type) {
  auto tree = LooksLikeJson(text) ? ParseJson(text) : ParseYaml(text);
  if (!tree) {
    return Fail(tree.error());
  }
  if (!tree->is_object()) {
    return Fail("not an OpenAPI document: the document is not an object");
  }
  if (check_type) {
    auto swagger = tree->find("swagger");
    auto openapi = tree->find("openapi");
    const bool named = (swagger != tree->end() && swagger->is_string()) || (openapi != tree->end() && openapi->is_string());
    if (!named) {
      return Fail("not an OpenAPI document: no 'swagger' or 'openapi' version text");
    }
  }
  Document doc;
  Resolver resolver(*tree, doc.Warnings);
  auto resolved = resolver.Copy(*tree, 0);
  if (!resolved) {
    return Fail(resolved.error());
  }
  doc.Root = std::move(*resolved);
  return doc;
}

}  // namespace

Result<Document> Parse(std::string_view text) { return ParseDocument(text, true); }

Result<Document> ParseWithoutTypeCheck(std::string_view text) { return ParseDocument(text, false); }

std::string VersionText(const Document& doc) {
  for (const char* key : {"swagger", "openapi"}) {
    auto it = doc.Root.find(key);
    if (it != doc.Root.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "";
}

Result<std::string> Render(const Tree& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
}

}  // namespace tarvo::http_api::openapi
