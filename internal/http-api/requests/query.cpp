/*
 * Adds typed parameter values to the query of an address. The address is parsed, its query is
 * decoded into a multimap, Adder turns each new value into zero or more strings appended under its
 * name, and the whole query is encoded again before Serialise puts the URL back together. Existing
 * parameters are therefore sorted and escaped anew along with the added ones.
 */
#include "internal/http-api/requests/query.h"

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"

namespace tarvo::http_api::requests {

namespace {

// The unsigned test comes before the plain integer one because the JSON library counts unsigned
// numbers as integers too; 18446744073709551615 would not survive the signed branch. A value that
// cannot be encoded as JSON, such as a list holding infinity, adds nothing.
void AddJSON(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_null()) {
    return;
  }
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_number_integer() && value.is_number_unsigned()) {
    out.push_back(std::to_string(value.get<std::uint64_t>()));
  } else if (value.is_number_integer()) {
    out.push_back(std::to_string(value.get<std::int64_t>()));
  } else if (value.is_number_float()) {
    out.push_back(strings::GeneralNumberText(value.get<double>()));
  } else if (auto text = canonical_json::Encode(value)) {
    out.push_back(std::move(*text));
  }
}

// Visitor over QueryValue; every alternative needs an overload here, or std::visit does not
// compile. It appends to the caller's list and never clears it.
struct Adder {
  std::vector<std::string>& out;

  void operator()(const std::monostate&) const {}
  void operator()(const std::string& s) const { out.push_back(s); }
  void operator()(bool b) const { out.push_back(b ? "true" : "false"); }
  void operator()(std::int64_t v) const { out.push_back(std::to_string(v)); }
  void operator()(std::uint64_t v) const { out.push_back(std::to_string(v)); }
  void operator()(float v) const { out.push_back(strings::GeneralNumberText(v)); }
  void operator()(double v) const { out.push_back(strings::GeneralNumberText(v)); }
  void operator()(const std::vector<std::string>& list) const { out.insert(out.end(), list.begin(), list.end()); }
  // Numeric lists give one entry per element. Bytes go through std::to_string as well, so {7, 255}
  // becomes "7" and "255", not characters.
  template <typename T>
  void operator()(const std::vector<T>& list) const {
    for (const T& v : list) {
      if constexpr (std::is_floating_point_v<T>) {
        out.push_back(strings::GeneralNumberText(v));
      } else {
        out.push_back(std::to_string(v));
      }
    }
  }
  void operator()(const nlohmann::json& value) const { AddJSON(value, out); }
};

// Percent-escapes the bytes a path, user information or fragment cannot hold
// as they are; "/" is kept in paths only.
std::string Escape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // A plain char may be signed, and a negative value would make the shift below index outside
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The query is copied as it stands because it is already escaped, whereas the other parts are held
// decoded and are escaped here.
std::string Serialise(const url::URL& u) {
  std::string out;
  if (!u.Scheme.empty()) {
    out += u.Scheme;
    out += ':';
  }
  if (!u.Opaque.empty()) {
    out += u.Opaque;
  } else {
    if (!u.Scheme.empty() || !u.Host.empty() || u.User) {
      out += "//";
      if (u.User) {
        out += Escape(u.User->Username, "!$&'()*+,;=");
        if (u.User->Password) {
          out += ':';
          out += Escape(*u.User->Password, "!$&'()*+,;=");
        }
        out += "@";
      }
      out += u.Host;
    }
    // Without this slash, host "h" and path "p" would run together as "hp".
    if (!u.Path.empty() && u.Path[0] != '/' && !u.Host.empty()) {
      out += "/";
    }
    out += Escape(u.Path, "/!$&'()*+,;=:@");
  }
  if (!u.RawQuery.empty()) {
    out += '?';
    out += u.RawQuery;
  }
  if (!u.Fragment.empty()) {
    out += '#';
    out += Escape(u.Fragment, "/?!$&'()*+,;=:@");
  }
  return out;
}

}  // namespace

std::string encodeQueryValues(const url::Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    const std::string key = url::QueryEscape(name);
    for (const std::string& v : list) {
      if (!out.empty()) {
        out += '&';
      }
      std::string escaped = url::QueryEscape(v);
      std::string value;
      value.reserve(escaped.size());
      for (std::size_t i = 0; i < escaped.size(); ++i) {
        // Only a real slash matches. A literal "%2F" in the input has already become "%252F",
        // which stays untouched.
        if (escaped.compare(i, 3, "%2F") == 0) {
          value += '/';
          i += 2;
        } else {
          value += escaped[i];
        }
      }
      out += key;
      out += '=';
      out += value;
    }
  }
  return out;
}

std::string addQueryParamsToAddress(std::string_view address, const QueryValues& values) {
  if (values.empty()) {
    return std::string(address);
  }
  auto parsed = url::Parse(address);
  if (!parsed) {
    return std::string(address);
  }
  url::Values query = url::ParseQuery(parsed->RawQuery);
  for (const auto& [name, value] : values) {
    std::vector<std::string> added;
    std::visit(Adder{added}, value);
    // Keeps query[name] from creating an entry for a value that added nothing.
    if (!added.empty()) {
      auto& list = query[name];
      list.insert(list.end(), added.begin(), added.end());
    }
  }
  parsed->RawQuery = encodeQueryValues(query);
  return Serialise(*parsed);
}

}  // namespace tarvo::http_api::requests
