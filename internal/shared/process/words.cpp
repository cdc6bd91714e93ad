#include "internal/shared/process/words.h"

namespace tarvo::process {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

Result<std::vector<std::string>> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun (even an empty one, as in '')
  std::size_t i = 0;
  auto end_word = [&] {
    if (in_word) {
      words.push_back(std::move(word));
      word.clear();
      in_word = false;
    }
  };
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      end_word();
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) {
        return Fail("Unterminated backslash-escape");
      }
      if (text[i + 1] != '\n') {
        word.push_back(text[i + 1]);
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      const auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        return Fail("Unterminated single-quoted string");
      }
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size()) {
          const char next = text[i + 1];
          if (next == '$' || next == '`' || next == '"' || next == '\\') {
            word.push_back(next);
            i += 2;
            continue;
          }
          if (next == '\n') {
            i += 2;
            continue;
          }
        }
        word.push_back(d);
        ++i;
      }
      if (!closed) {
        return Fail("Unterminated double-quoted string");
      }
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  end_word();
  return words;
}

}  // namespace tarvo::process
