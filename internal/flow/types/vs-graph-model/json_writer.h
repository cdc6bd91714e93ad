// A streaming writer of JSON text for documents whose records keep their
// declared key order: the caller writes keys in the order it wants (tables
// in ascending byte order), and strings and numbers come out exactly as the
// canonical JSON writer writes them. NaN and infinities, and values without
// a JSON form, are errors, reported once by Finish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"
#include "internal/flow/types/value.h"

namespace tarvo::flow::types::vs_graph_model {

class JSONWriter {
 public:
  void String(std::string_view text);
  void Number(double number);
  void Integer(std::int64_t number);
  void Bool(bool b);
  void Null();
  // A flow value in its JSON form (the absent value is null).
  void Any(const types::Value& value);
  // Text that already is one JSON value.
  void Raw(std::string_view json);

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  // The text, or the first error met.
  Result<std::string> Finish();

 private:
  void beforeValue();
  void fail(const Error& error);

  std::string out_;
  std::optional<Error> err_;
  struct Level {
    bool array = false;
    bool first = true;
  };
  std::vector<Level> levels_;
};

// Compact JSON text laid out with one member or element per line and one
// unit of indentation per level; empty objects and arrays stay "{}" and "[]".
std::string IndentJSON(std::string_view compact, std::string_view unit);

}  // namespace tarvo::flow::types::vs_graph_model
