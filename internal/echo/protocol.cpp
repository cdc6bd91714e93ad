/*
 * Builds the request line and reads the answer line of the echo protocol.
 */
#include "internal/echo/protocol.h"

namespace tarvo::echo {

const ErrorKind ErrRefused("refused");

Result<std::string> EncodeSay(std::string_view text) {
  // A line break inside the text would end the request early and start a second line.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return Fail("text holds a line break");
  }
  std::string line = "SAY ";
  line += text;
  line += '\n';
  return line;
}

Result<std::string> DecodeAnswer(std::string_view line) {
  if (line.starts_with("OK ")) {
    return std::string(line.substr(3));
  }
  if (line.starts_with("ERR ")) {
    return Fail(Error(ErrRefused, "refused: " + std::string(line.substr(4))));
  }
  // The prefixes include their space, so a bare "OK" ends up here.
  return Fail("unexpected answer");
}

}  // namespace tarvo::echo
