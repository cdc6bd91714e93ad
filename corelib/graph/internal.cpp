/*
 * Turns graph records into JSON text and back, and applies the rules by which data and
 * external-data tables are changed and read. Reading goes from ParseJSON, which bounds the
 * nesting, through ParseRecord, which insists on an object, to ReadFields, which pulls out the
 * members. Writing appends pieces to a string owned by the caller, with values passing through the
 * canonical encoder. Tables and buffers belong to the callers, and ordinary failures come back as
 * results; only StopOutsideTransaction ends the program.
 */
#include "corelib/graph/internal.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/cbor/cbor.h"
#include "corelib/core/fatal.h"
#include "corelib/graph/errors.h"

namespace tarvo::graph {

// DataMember moves a JSON object straight out as a DataMap through get_ref, which works only while
// the two are the same type.
static_assert(std::is_same_v<DataMap, nlohmann::json::object_t>, "a data map is the JSON library's object");

const ErrorKind errOutsideTransaction("outside transaction");

void StopOutsideTransaction(std::string_view message) {
  core::Fatal(Error(std::string(message), Error(errOutsideTransaction)).what());
}

// Setting null deletes the entry, and deleting an absent name does nothing, so no null enters a
// table this way. A null inside a record's data is different: DataMember keeps it.
void SetDefaultData(DataMap& data, std::string_view name, const nlohmann::json& value) {
  if (value.is_null()) {
    if (auto it = data.find(name); it != data.end()) {
      data.erase(it);
    }
    return;
  }
  data.insert_or_assign(std::string(name), value);
}

Status SetDefaultExternalData(ExternalDataMap& externalData, std::string_view name,
                              std::shared_ptr<const ExternalData> reference) {
  // The name is checked before the reference, so an empty name fails even for a removal. Both
  // failures return before the table is touched.
  if (name.empty()) {
    return Fail("external data key cannot be empty");
  }
  if (reference == nullptr) {
    if (auto it = externalData.find(name); it != externalData.end()) {
      externalData.erase(it);
    }
    return Ok();
  }
  if (reference->ID().empty()) {
    return Fail("external data ID cannot be empty");
  }
  externalData.insert_or_assign(std::string(name), std::move(reference));
  return Ok();
}

// Returns a copy, so the caller may change it freely. An entry holding null counts as found; only
// a missing name gives ErrNoSuchData.
Result<nlohmann::json> GetFrom(const DataMap& data, std::string_view name) {
  auto it = data.find(name);
  if (it == data.end()) {
    return Fail(ErrNoSuchData);
  }
  return it->second;
}

Result<std::shared_ptr<const ExternalData>> GetFrom(const ExternalDataMap& externalData, std::string_view name) {
  auto it = externalData.find(name);
  if (it == externalData.end()) {
    return Fail(ErrNoSuchData);
  }
  return it->second;
}

// The visitor runs while the table is being iterated, so it must not erase the entry it is being
// shown.
void Walk(const DataMap& data, const DataVisitor& visit) {
  for (const auto& [name, value] : data) {
    if (!visit(name, value)) {
      return;
    }
  }
}

void Walk(const ExternalDataMap& externalData, const ExternalDataVisitor& visit) {
  for (const auto& [name, reference] : externalData) {
    if (!visit(name, reference)) {
      return;
    }
  }
}

namespace {

// Bytes the canonical writer copies unchanged inside a string.
bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&'; }

// Encodes into a separate string first, so a failure adds nothing to out.
Status AppendValue(std::string& out, const nlohmann::json& value) {
  auto text = canonical_json::Encode(value);
  if (!text) {
    return Fail(text.error());
  }
  out += *text;
  return Ok();
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  // Text such as link needs no escaping and is just put between quotes. One quote, backslash,
  // angle bracket, ampersand, control or non-ASCII byte sends the whole string to the encoder
  // instead.
  if (std::all_of(text.begin(), text.end(), [](char c) { return Plain(static_cast<unsigned char>(c)); })) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // A string always has a JSON form: bytes outside UTF-8 are written as \ufffd.
  out += canonical_json::Encode(nlohmann::json(std::string(text))).value_or("\"\"");
}

// The text starts with a comma, so the caller must already have written a member: {"a":"x"} under
// the name data gives ,"data":{"a":"x"}. The name is copied unescaped and must need no escaping;
// the keys are escaped.
Status AppendData(std::string& out, std::string_view name, const DataMap& data) {
  if (data.empty()) {
    return Ok();
  }
  out += ",\"";
  out += name;
  out += "\":{";
  bool first = true;
  for (const auto& [key, value] : data) {
    if (!first) {
      out += ',';
    }
    first = false;
    AppendString(out, key);
    out += ':';
    // A failure here leaves the opening brace and any earlier members in out, so the caller has to
    // discard the text.
    if (auto written = AppendValue(out, value); !written) {
      return Fail(written.error(), "unable to write {} member '{}'", name, key);
    }
  }
  out += '}';
  return Ok();
}

void AppendExternalDataRecord(std::string& out, const ExternalData* reference) {
  if (reference == nullptr) {
    out += "null";
    return;
  }
  out += '{';
  const Encoding encoding = reference->Encoding();
  // An empty encoding is left out together with its comma, giving for example
  // {"hash":"h1","id":"e1"}. The members are written in key order.
  if (!encoding.empty()) {
    out += "\"encoding\":";
    AppendString(out, encoding);
    out += ',';
  }
  out += "\"hash\":";
  AppendString(out, reference->Hash());
  out += ",\"id\":";
  AppendString(out, reference->ID());
  out += '}';
}

// With the order id, type, the record {"a":true,"id":"n","type":"t"} becomes
// {"id":"n","type":"t","a":true}. Names the record lacks are skipped; a name listed twice would be
// written twice, so the order must hold distinct names.
Result<std::string> RewriteRecord(std::string_view text, std::span<const std::string_view> order) {
  auto record = ParseRecord(text);
  if (!record) {
    return Fail(record.error());
  }
  std::string out = "{";
  bool first = true;
  auto member = [&](const std::string& key, const nlohmann::json& value) -> Status {
    if (!first) {
      out += ',';
    }
    first = false;
    AppendString(out, key);
    out += ':';
    return AppendValue(out, value);
  };
  for (const std::string_view name : order) {
    if (auto it = record->find(name); it != record->end()) {
      if (auto written = member(it.key(), *it); !written) {
        return Fail(written.error());
      }
    }
  }
  // The object iterates in key order, which sorts the remaining members; those named in order are
  // already written and are passed over.
  for (const auto& [key, value] : record->items()) {
    if (std::find(order.begin(), order.end(), key) == order.end()) {
      if (auto written = member(key, value); !written) {
        return Fail(written.error());
      }
    }
  }
  out += '}';
  return out;
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  // Checked before parsing so that too deep a tree is never built. The limit also bounds the
  // recursion of NumbersToDoubles; a depth equal to it is accepted.
  if (canonical_json::NestingDepth(text, cbor::kMaxNestingDepth) > cbor::kMaxNestingDepth) {
    return Fail("invalid JSON: nested deeper than {} levels", cbor::kMaxNestingDepth);
  }
  // The parser reports bad text by throwing; catching it here lets callers deal with results
  // alone.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail("invalid JSON: {}", e.what());
  }
}

Result<nlohmann::json> ParseRecord(std::string_view text) {
  auto record = ParseJSON(text);
  if (!record) {
    return Fail(record.error());
  }
  if (!record->is_object()) {
    return Fail("the record is not a JSON object");
  }
  return record;
}

// Consumes the record: its data is moved out even when another member then fails, so read each
// parsed record only once. If several members are bad, the error reported is the first of id,
// type, data, external data.
Result<RecordFields> ReadFields(nlohmann::json& record) {
  if (record.is_null()) {
    return Fail("the record is null");
  }
  if (!record.is_object()) {
    return Fail("the record is not a JSON object");
  }
  auto id = StringMember(record, "id");
  auto type = StringMember(record, "type");
  auto data = DataMember(record);
  auto externalData = ExternalDataMember(record);
  if (!id || !type) {
    return Fail(!id ? id.error() : type.error());
  }
  if (!data || !externalData) {
    return Fail(!data ? data.error() : externalData.error());
  }
  return RecordFields{std::move(*id), std::move(*type), std::move(*data), std::move(*externalData)};
}

// Exact matching tells an integer from an equal double, so numbers must have one kind. Integers
// beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
void NumbersToDoubles(nlohmann::json& value) {
  // The depth of a tree read from outside is bounded before it is parsed.
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      value = static_cast<double>(value.get<std::int64_t>());
      break;
    // Unsigned values need their own case: read as signed, 18446744073709551615 would turn into
    // -1.
    case nlohmann::json::value_t::number_unsigned:
      value = static_cast<double>(value.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (auto& element : value) {
        NumbersToDoubles(element);
      }
      break;
    default:
      break;
  }
}

Result<std::string> StringMember(const nlohmann::json& record, std::string_view name) {
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail("member \"{}\" is not a string", name);
  }
  return it->get<std::string>();
}

Result<DataMap> DataMember(nlohmann::json& record) {
  auto it = record.find("data");
  if (it == record.end() || it->is_null()) {
    return DataMap();
  }
  if (!it->is_object()) {
    return Fail("member \"data\" is not an object");
  }
  // Moving avoids copying the tree and leaves null in the record, so a second call would return an
  // empty map.
  nlohmann::json data = std::move(*it);
  NumbersToDoubles(data);
  return std::move(data.get_ref<DataMap&>());
}

Result<ExternalDataMap> ExternalDataMember(const nlohmann::json& record) {
  ExternalDataMap out;
  auto it = record.find("externalData");
  if (it == record.end() || it->is_null()) {
    return out;
  }
  if (!it->is_object()) {
    return Fail("member \"externalData\" is not an object");
  }
  for (const auto& [name, entry] : it->items()) {
    if (entry.is_null()) {
      continue;  // an absent reference, as a transform edge may hold one
    }
    if (!entry.is_object()) {
      return Fail("external data \"{}\" is not an object", name);
    }
    auto id = StringMember(entry, "id");
    auto hash = StringMember(entry, "hash");
    auto encoding = StringMember(entry, "encoding");
    // One malformed entry fails the whole table, and the error names that entry around the
    // member's own message.
    for (const auto* member : {&id, &hash, &encoding}) {
      if (!*member) {
        return Fail(member->error(), "invalid external data \"{}\"", name);
      }
    }
    out.emplace(name, NewExternalData(std::move(*id), std::move(*hash), std::move(*encoding)));
  }
  return out;
}

}  // namespace tarvo::graph
