// CSS colour texts: the named colours of the CSS Color Module and the
// notations a style sheet may use for a colour, read into four channel
// fractions, and the table of names read the other way (a colour's name).
//
// Accepted, with white space around and between the parts and letters in any
// case (as CSS reads its keywords and function names):
//  - a named colour ("red", "rebeccapurple", ...) or "transparent";
//  - "#rgb", "#rgba", "#rrggbb", "#rrggbbaa";
//  - rgb()/rgba() with three channels, each a number (0 to 255) or a
//    percentage, and an optional alpha, a number (0 to 1) or a percentage,
//    separated by commas, or by spaces with the alpha after a "/";
//  - hsl()/hsla() with a hue (a number of degrees, or with the unit "deg",
//    "rad", "grad" or "turn"), a saturation and a lightness (percentages, or
//    plain numbers read as percentages) and an optional alpha as above.
// Values beyond a channel's range are clamped to it, as CSS does.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::maps {

// Red, green, blue and alpha as fractions from 0 to 1.
struct CSSColor {
  double R = 0, G = 0, B = 0, A = 0;
};

// The colour the text denotes; "invalid color: <text>" for anything else.
Result<CSSColor> ParseCSSColor(std::string_view text);

// One named colour with its opaque channels.
struct NamedColor {
  std::string_view Name;
  std::uint8_t R, G, B;
};

// Every named colour of the CSS Color Module (without "transparent"), in
// alphabetical order.
std::span<const NamedColor> NamedColors();

// The names whose channels are exactly these, alphabetically (several names
// share a value: "aqua" and "cyan", "gray" and "grey", ...); none for a
// colour without a name.
std::vector<std::string_view> ColorNames(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace tarvo::maps
