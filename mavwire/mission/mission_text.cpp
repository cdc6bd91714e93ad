// The mission text read with libcsv: TAB as the delimiter, strict quoting
// and a strict end, and no character taken for a space (libcsv would trim
// leading spaces, which a mission keeps).
#include <csv.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "corelib/strings/number_text.h"
#include "mavwire/mission/mission.h"

namespace tarvo::mavwire {
namespace {

// The fewest fields an item record may have. Item reads indexes 0 to 11 and ignores what follows.
constexpr std::size_t kColumns = 12;
// The text goes to the reader in pieces of this size, so that a failing
// record ends the reading near where it stands.
constexpr std::size_t kPiece = 4096;

int NoSpace(unsigned char) { return 0; }

// The state that the libcsv callbacks share through their data pointer. OnField gathers fields,
// OnRecord has EndRecord turn them into an item, and once failed is set both callbacks do nothing.
// The logger is held by reference and has to outlive the reader.
struct MissionReader {
  explicit MissionReader(const logging::Logger& l) : log(l) {}

  const logging::Logger& log;
  std::vector<std::string> fields;  // of the record being read
  // libcsv does not report blank lines as records, so they are not counted and this can fall
  // behind the line number in the text.
  std::size_t records = 0;          // records ended so far, skipped ones included
  std::vector<MessageMissionItem> items;
  std::optional<Error> failed;

  // The column is a zero-based index, one less than the column's number in the header's list.
  Error Convert(std::size_t column, std::string_view name, const Error& cause) const {
    return Error(fmt::format("could not convert {} to {}: {}", fields[column], name, cause.what()));
  }
  // The bit width sets the range, 8 bits giving 0 to 255, so the narrowing casts in Item lose
  // nothing.
  Result<std::uint64_t> Unsigned(std::size_t column, int bits, std::string_view name) const {
    auto v = strings::ParseUint(fields[column], 10, bits);
    if (!v) {
      return Fail(Convert(column, name, v.error()));
    }
    return *v;
  }
  Result<float> Float(std::size_t column, std::string_view name) const {
    // Parsing at 32 bits makes 1e39 a range error instead of an infinity after the cast.
    auto v = strings::ParseFloat(fields[column], 32);
    if (!v) {
      return Fail(Convert(column, name, v.error()));
    }
    return static_cast<float>(*v);
  }

  // Needs at least twelve fields, since the indexes are not checked here; EndRecord sees to that.
  // The columns are parsed from left to right so that the leftmost bad one is named in the error.
  Result<MessageMissionItem> Item() const {
    MessageMissionItem item;
    auto seq = Unsigned(0, 8, "sequence");
    if (!seq) {
      return Fail(std::move(seq.error()));
    }
    auto current = Unsigned(1, 8, "current");
    if (!current) {
      return Fail(std::move(current.error()));
    }
    auto frame = Unsigned(2, 8, "frame");
    if (!frame) {
      return Fail(std::move(frame.error()));
    }
    auto command = Unsigned(3, 16, "command");
    if (!command) {
      return Fail(std::move(command.error()));
    }
    item.Seq = static_cast<std::uint16_t>(*seq);
    item.Current = static_cast<std::uint8_t>(*current);
    item.Frame = static_cast<std::uint8_t>(*frame);
    item.Command = static_cast<std::uint16_t>(*command);
    struct FloatColumn {
      std::size_t column;
      const char* name;
      float MessageMissionItem::*field;
    };
    static constexpr FloatColumn kFloats[] = {
        {4, "param1", &MessageMissionItem::Param1}, {5, "param2", &MessageMissionItem::Param2},
        {6, "param3", &MessageMissionItem::Param3}, {7, "param4", &MessageMissionItem::Param4},
        {8, "x", &MessageMissionItem::X},           {9, "y", &MessageMissionItem::Y},
        {10, "z", &MessageMissionItem::Z},
    };
    for (const auto& f : kFloats) {
      auto v = Float(f.column, f.name);
      if (!v) {
        return Fail(std::move(v.error()));
      }
      item.*f.field = *v;
    }
    auto autocontinue = Unsigned(11, 8, "autocontinue");
    if (!autocontinue) {
      return Fail(std::move(autocontinue.error()));
    }
    item.Autocontinue = static_cast<std::uint8_t>(*autocontinue);
    return item;
  }

  void EndRecord() {
    // Counted before the skip, so a header takes number 1 and the first item after it is record 2.
    ++records;
    if (fields.size() >= 2) {
      std::string line;
      for (const auto& f : fields) {
        line += (line.empty() ? "" : "\t") + f;
      }
      log.trace("processing line", {{"line", line}});
      if (fields.size() < kColumns) {
        failed = Error(fmt::format("mission line {} has {} fields; {} are needed", records, fields.size(), kColumns));
      } else if (auto item = Item(); !item) {
        failed = std::move(item.error());
      } else {
        items.push_back(*item);
      }
    }
    // Cleared for skipped records too, or a header's single field would become the first column of
    // the next record.
    fields.clear();
  }
};

void OnField(void* text, std::size_t size, void* data) {
  auto& r = *static_cast<MissionReader*>(data);
  // A callback cannot stop libcsv, so the rest of the current piece still arrives after a failure
  // and has to be ignored.
  if (!r.failed) {
    r.fields.emplace_back(text == nullptr ? "" : std::string(static_cast<const char*>(text), size));
  }
}

void OnRecord(int, void* data) {
  auto& r = *static_cast<MissionReader*>(data);
  if (!r.failed) {
    r.EndRecord();
  }
}

}  // namespace

Result<std::vector<MessageMissionItem>> convertToMissionItems(std::string_view payload, const logging::Logger& log) {
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
    return Fail("could not make the mission reader");
  }
  csv_set_delim(&parser, CSV_TAB);
  csv_set_space_func(&parser, NoSpace);
  MissionReader reader(log);
  bool readError = false;
  for (std::size_t at = 0; at < payload.size() && !reader.failed && !readError; at += kPiece) {
    const std::size_t n = std::min(kPiece, payload.size() - at);
    // libcsv keeps its state between calls, so a record may span two pieces. A count below n means
    // that it stopped at a syntax error.
    readError = csv_parse(&parser, payload.data() + at, n, OnField, OnRecord, &reader) != n;
  }
  if (!reader.failed && !readError) {
    // Ends a last record that has no line end; without this call its item would be lost.
    readError = csv_fini(&parser, OnField, OnRecord, &reader) != 0;
  }
  const int code = csv_error(&parser);
  csv_free(&parser);
  // Checked before readError because one piece can hold both a bad record and, after it, a broken
  // quote; the earlier one is reported.
  if (reader.failed) {
    return Fail(std::move(*reader.failed));
  }
  if (readError) {
    // The broken record has not ended and is not yet counted, hence the + 1.
    Error err(fmt::format("mission line {}: {}", reader.records + 1, csv_strerror(code)));
    log.error("error reading line from payload", {{"error", err}});
    return Fail(std::move(err));
  }
  return std::move(reader.items);
}

}  // namespace tarvo::mavwire
