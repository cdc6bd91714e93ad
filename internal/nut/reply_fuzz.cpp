// Fuzz target: the bytes of a hostile upsd, read as reply lines by the
// client's line reader in pieces whose size the first byte picks, each line
// recognised and tokenized, and the lines between a list's header and its
// footer parsed as unit and variable lists. Any crash, sanitizer report or
// broken invariant (a fatal fault) is a finding. Invariants: no line is
// longer than the cap and none ends in a carriage return or line feed; the
// reader gives back no more than it was given; every word of a line is
// valid UTF-8 of at most the line's length three times over.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/fatal.h"
#include "corelib/utf8/utf8.h"
#include "internal/nut/client.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = tarvo::utf8::SequenceLength(s, i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::nut;
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t given = rest.size();
  std::size_t taken = 0;
  LineReader reader;
  const LineReader::Read read = [&](std::span<char> buffer) -> tarvo::Result<std::size_t> {
    if (rest.empty()) {
      return tarvo::Fail("end of stream");
    }
    const std::size_t n = std::min({piece, rest.size(), buffer.size()});
    std::copy_n(rest.data(), n, buffer.data());
    rest.remove_prefix(n);
    return n;
  };
  std::vector<std::string> entries;
  std::string kind;
  for (;;) {
    auto line = reader.Next(read);
    if (!line) {
      break;
    }
    Check(line->size() <= kMaxLine);
    Check(line->empty() || (line->back() != '\r' && line->back() != '\n'));
    taken += line->size();
    Check(taken <= given);
    for (const auto& word : tokenizeLine(*line)) {
      Check(ValidUTF8(word) && word.size() <= 3 * line->size());
    }
    if (auto err = parseErr(*line)) {
      Check(err->is(ErrProtocol));
    }
    if (kind.empty()) {
      kind = isListHeader(*line, "UPS") ? "UPS" : isListHeader(*line, "VAR") ? "VAR" : "";
      continue;
    }
    if (isListFooter(*line, kind) || entries.size() >= kMaxListLines) {
      if (kind == "UPS") {
        for (const auto& name : parseUPSList(entries)) {
          Check(validUPSName(name));
        }
      } else {
        Check(parseVarList(entries).size() <= entries.size());
      }
      entries.clear();
      kind.clear();
      continue;
    }
    entries.push_back(std::move(*line));
  }
  (void)quoteText(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 256)));
  return 0;
}
