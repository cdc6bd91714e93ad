// Text styles for what the agent prints to a terminal for people (the
// interactive registration and the self-test).
//
// Each operation gives the text wrapped in terminal SGR attributes: the
// attributes are set before the text and reset ("\x1b[0m") after it. Colours
// are always applied, whether or not the output is a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::colour {

// Bold, blue.
std::string Title(std::string_view text);
// Bold, blue.
std::string Action(std::string_view text);
// "> " followed by the text, bold, blue.
std::string Prompt(std::string_view text);
// Bold, red.
std::string Error(std::string_view text);
// Bold, green.
std::string Success(std::string_view text);
// Bold, yellow.
std::string Warning(std::string_view text);
// Bold, light grey (colour 252 of the 256-colour palette).
std::string Result(std::string_view text);
// Light grey (colour 252 of the 256-colour palette), not bold.
std::string Link(std::string_view text);

// The text without the attribute sequences above ("\x1b[...m"), for output
// that is not a terminal; any other byte is kept as it is.
std::string Unstyled(std::string_view text);

}  // namespace tarvo::colour
