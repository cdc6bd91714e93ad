/*
 * Turns CSS colour text into channel fractions and looks up names for given channel bytes. Parse
 * trims and lower-cases the text, then chooses by shape: a leading "#" goes to Hex, text without a
 * parenthesis to the name table, and the rest through Arguments to RGB or HSL. The helpers signal
 * bad input with an empty optional, and ParseCSSColor alone turns that into an error message. The
 * helpers rely on this order: they expect lower-case text, and RGB and HSL index their arguments
 * without checking the count because Arguments yields only three or four.
 */
#include "internal/maps/common/css_color.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <optional>
#include <system_error>

#include "corelib/strings/strings.h"

namespace tarvo::maps {
namespace {

// The named colours of the CSS Color Module, alphabetically.
constexpr NamedColor kNamedColors[] = {
    {"aliceblue", 0xf0, 0xf8, 0xff},
    {"antiquewhite", 0xfa, 0xeb, 0xd7},
    {"aqua", 0x00, 0xff, 0xff},
    {"aquamarine", 0x7f, 0xff, 0xd4},
    {"azure", 0xf0, 0xff, 0xff},
    {"beige", 0xf5, 0xf5, 0xdc},
    {"bisque", 0xff, 0xe4, 0xc4},
    {"black", 0x00, 0x00, 0x00},
    {"blanchedalmond", 0xff, 0xeb, 0xcd},
    {"blue", 0x00, 0x00, 0xff},
    {"blueviolet", 0x8a, 0x2b, 0xe2},
    {"brown", 0xa5, 0x2a, 0x2a},
    {"burlywood", 0xde, 0xb8, 0x87},
    {"cadetblue", 0x5f, 0x9e, 0xa0},
    {"chartreuse", 0x7f, 0xff, 0x00},
    {"chocolate", 0xd2, 0x69, 0x1e},
    {"coral", 0xff, 0x7f, 0x50},
    {"cornflowerblue", 0x64, 0x95, 0xed},
    {"cornsilk", 0xff, 0xf8, 0xdc},
    {"crimson", 0xdc, 0x14, 0x3c},
    {"cyan", 0x00, 0xff, 0xff},
    {"darkblue", 0x00, 0x00, 0x8b},
    {"darkcyan", 0x00, 0x8b, 0x8b},
    {"darkgoldenrod", 0xb8, 0x86, 0x0b},
    {"darkgray", 0xa9, 0xa9, 0xa9},
    {"darkgreen", 0x00, 0x64, 0x00},
    {"darkgrey", 0xa9, 0xa9, 0xa9},
    {"darkkhaki", 0xbd, 0xb7, 0x6b},
    {"darkmagenta", 0x8b, 0x00, 0x8b},
    {"darkolivegreen", 0x55, 0x6b, 0x2f},
    {"darkorange", 0xff, 0x8c, 0x00},
    {"darkorchid", 0x99, 0x32, 0xcc},
    {"darkred", 0x8b, 0x00, 0x00},
    {"darksalmon", 0xe9, 0x96, 0x7a},
    {"darkseagreen", 0x8f, 0xbc, 0x8f},
    {"darkslateblue", 0x48, 0x3d, 0x8b},
    {"darkslategray", 0x2f, 0x4f, 0x4f},
    {"darkslategrey", 0x2f, 0x4f, 0x4f},
    {"darkturquoise", 0x00, 0xce, 0xd1},
    {"darkviolet", 0x94, 0x00, 0xd3},
    {"deeppink", 0xff, 0x14, 0x93},
    {"deepskyblue", 0x00, 0xbf, 0xff},
    {"dimgray", 0x69, 0x69, 0x69},
    {"dimgrey", 0x69, 0x69, 0x69},
    {"dodgerblue", 0x1e, 0x90, 0xff},
    {"firebrick", 0xb2, 0x22, 0x22},
    {"floralwhite", 0xff, 0xfa, 0xf0},
    {"forestgreen", 0x22, 0x8b, 0x22},
    {"fuchsia", 0xff, 0x00, 0xff},
    {"gainsboro", 0xdc, 0xdc, 0xdc},
    {"ghostwhite", 0xf8, 0xf8, 0xff},
    {"gold", 0xff, 0xd7, 0x00},
    {"goldenrod", 0xda, 0xa5, 0x20},
    {"gray", 0x80, 0x80, 0x80},
    {"green", 0x00, 0x80, 0x00},
    {"greenyellow", 0xad, 0xff, 0x2f},
    {"grey", 0x80, 0x80, 0x80},
    {"honeydew", 0xf0, 0xff, 0xf0},
    {"hotpink", 0xff, 0x69, 0xb4},
    {"indianred", 0xcd, 0x5c, 0x5c},
    {"indigo", 0x4b, 0x00, 0x82},
    {"ivory", 0xff, 0xff, 0xf0},
    {"khaki", 0xf0, 0xe6, 0x8c},
    {"lavender", 0xe6, 0xe6, 0xfa},
    {"lavenderblush", 0xff, 0xf0, 0xf5},
    {"lawngreen", 0x7c, 0xfc, 0x00},
    {"lemonchiffon", 0xff, 0xfa, 0xcd},
    {"lightblue", 0xad, 0xd8, 0xe6},
    {"lightcoral", 0xf0, 0x80, 0x80},
    {"lightcyan", 0xe0, 0xff, 0xff},
    {"lightgoldenrodyellow", 0xfa, 0xfa, 0xd2},
    {"lightgray", 0xd3, 0xd3, 0xd3},
    {"lightgreen", 0x90, 0xee, 0x90},
    {"lightgrey", 0xd3, 0xd3, 0xd3},
    {"lightpink", 0xff, 0xb6, 0xc1},
    {"lightsalmon", 0xff, 0xa0, 0x7a},
    {"lightseagreen", 0x20, 0xb2, 0xaa},
    {"lightskyblue", 0x87, 0xce, 0xfa},
    {"lightslategray", 0x77, 0x88, 0x99},
    {"lightslategrey", 0x77, 0x88, 0x99},
    {"lightsteelblue", 0xb0, 0xc4, 0xde},
    {"lightyellow", 0xff, 0xff, 0xe0},
    {"lime", 0x00, 0xff, 0x00},
    {"limegreen", 0x32, 0xcd, 0x32},
    {"linen", 0xfa, 0xf0, 0xe6},
    {"magenta", 0xff, 0x00, 0xff},
    {"maroon", 0x80, 0x00, 0x00},
    {"mediumaquamarine", 0x66, 0xcd, 0xaa},
    {"mediumblue", 0x00, 0x00, 0xcd},
    {"mediumorchid", 0xba, 0x55, 0xd3},
    {"mediumpurple", 0x93, 0x70, 0xdb},
    {"mediumseagreen", 0x3c, 0xb3, 0x71},
    {"mediumslateblue", 0x7b, 0x68, 0xee},
    {"mediumspringgreen", 0x00, 0xfa, 0x9a},
    {"mediumturquoise", 0x48, 0xd1, 0xcc},
    {"mediumvioletred", 0xc7, 0x15, 0x85},
    {"midnightblue", 0x19, 0x19, 0x70},
    {"mintcream", 0xf5, 0xff, 0xfa},
    {"mistyrose", 0xff, 0xe4, 0xe1},
    {"moccasin", 0xff, 0xe4, 0xb5},
    {"navajowhite", 0xff, 0xde, 0xad},
    {"navy", 0x00, 0x00, 0x80},
    {"oldlace", 0xfd, 0xf5, 0xe6},
    {"olive", 0x80, 0x80, 0x00},
    {"olivedrab", 0x6b, 0x8e, 0x23},
    {"orange", 0xff, 0xa5, 0x00},
    {"orangered", 0xff, 0x45, 0x00},
    {"orchid", 0xda, 0x70, 0xd6},
    {"palegoldenrod", 0xee, 0xe8, 0xaa},
    {"palegreen", 0x98, 0xfb, 0x98},
    {"paleturquoise", 0xaf, 0xee, 0xee},
    {"palevioletred", 0xdb, 0x70, 0x93},
    {"papayawhip", 0xff, 0xef, 0xd5},
    {"peachpuff", 0xff, 0xda, 0xb9},
    {"peru", 0xcd, 0x85, 0x3f},
    {"pink", 0xff, 0xc0, 0xcb},
    {"plum", 0xdd, 0xa0, 0xdd},
    {"powderblue", 0xb0, 0xe0, 0xe6},
    {"purple", 0x80, 0x00, 0x80},
    {"rebeccapurple", 0x66, 0x33, 0x99},
    {"red", 0xff, 0x00, 0x00},
    {"rosybrown", 0xbc, 0x8f, 0x8f},
    {"royalblue", 0x41, 0x69, 0xe1},
    {"saddlebrown", 0x8b, 0x45, 0x13},
    {"salmon", 0xfa, 0x80, 0x72},
    {"sandybrown", 0xf4, 0xa4, 0x60},
    {"seagreen", 0x2e, 0x8b, 0x57},
    {"seashell", 0xff, 0xf5, 0xee},
    {"sienna", 0xa0, 0x52, 0x2d},
    {"silver", 0xc0, 0xc0, 0xc0},
    {"skyblue", 0x87, 0xce, 0xeb},
    {"slateblue", 0x6a, 0x5a, 0xcd},
    {"slategray", 0x70, 0x80, 0x90},
    {"slategrey", 0x70, 0x80, 0x90},
    {"snow", 0xff, 0xfa, 0xfa},
    {"springgreen", 0x00, 0xff, 0x7f},
    {"steelblue", 0x46, 0x82, 0xb4},
    {"tan", 0xd2, 0xb4, 0x8c},
    {"teal", 0x00, 0x80, 0x80},
    {"thistle", 0xd8, 0xbf, 0xd8},
    {"tomato", 0xff, 0x63, 0x47},
    {"turquoise", 0x40, 0xe0, 0xd0},
    {"violet", 0xee, 0x82, 0xee},
    {"wheat", 0xf5, 0xde, 0xb3},
    {"white", 0xff, 0xff, 0xff},
    {"whitesmoke", 0xf5, 0xf5, 0xf5},
    {"yellow", 0xff, 0xff, 0x00},
    {"yellowgreen", 0x9a, 0xcd, 0x32},
};

// The same five characters as Trim strips, so a token left after trimming has white space only in
// its interior.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// CSS white space: no vertical tab.
std::string_view Trim(std::string_view s) { return strings::Trim(s, " \t\n\r\f"); }

// Handles lower-case letters only, because Parse has already lowered the text; -1 marks anything
// that is not a hex digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

std::optional<CSSColor> Hex(std::string_view digits) {
  // Checking the length first also keeps the loop below within the eight-element array.
  if (digits.size() != 3 && digits.size() != 4 && digits.size() != 6 && digits.size() != 8) {
    return std::nullopt;
  }
  std::array<int, 8> d{};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    d[i] = HexDigit(digits[i]);
    if (d[i] < 0) {
      return std::nullopt;
    }
  }
  // A single digit stands for itself doubled, and 17 is 0x11: in "#f80" the digit 8 gives 136, the
  // same as 0x88, so the short form equals "#ff8800".
  auto one = [&](std::size_t i) { return (d[i] * 17) / 255.0; };
  // Takes the index of the high digit, hence the steps of two in the calls: "80" gives 8 * 16 + 0
  // = 128.
  auto two = [&](std::size_t i) { return (d[i] * 16 + d[i + 1]) / 255.0; };
  switch (digits.size()) {
    case 3:
      return CSSColor{one(0), one(1), one(2), 1};
    case 4:
      return CSSColor{one(0), one(1), one(2), one(3)};
    case 6:
      return CSSColor{two(0), two(2), two(4), 1};
    case 8:
      return CSSColor{two(0), two(2), two(4), two(6)};
    default:
      return std::nullopt;
  }
}

// A number with its unit ("" for none, "%" for a percentage).
struct Dimension {
  double value = 0;
  std::string unit;
};

// Splits a token into number and suffix without judging the suffix: "-50%" gives -50 and "%",
// "0.5turn" gives 0.5 and "turn". Each caller must check the unit, since stray characters such as
// those of "3/0.5" end up in it.
std::optional<Dimension> ReadDimension(std::string_view token) {
  if (token.empty()) {
    return std::nullopt;
  }
  bool negative = false;
  std::string_view rest = token;
  // The sign is taken off by hand because from_chars does not accept a leading plus. Only one is
  // removed, so "--5" fails the digit test below.
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // from_chars would also read "inf" and "nan": a CSS number starts with a
  // digit or a decimal point.
  if (rest.empty() || !((rest.front() >= '0' && rest.front() <= '9') || rest.front() == '.')) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // A number too large for a double is reported through ec and rejects the whole colour; it is not
  // clamped like other out-of-range values.
  if (ec != std::errc() || !std::isfinite(value)) {
    return std::nullopt;
  }
  // end points just past the number, so what remains is the unit, empty when the token was a plain
  // number.
  Dimension d{negative ? -value : value, std::string(end, rest.data() + rest.size())};
  return d;
}

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// An alpha: a number from 0 to 1 or a percentage.
std::optional<double> Alpha(std::string_view token) {
  auto d = ReadDimension(token);
  if (!d) {
    return std::nullopt;
  }
  // The unit decides the scale: "0.5" and "50%" both give 0.5, while a plain "50" is clamped to 1.
  if (d->unit.empty()) {
    return Clamp01(d->value);
  }
  if (d->unit == "%") {
    return Clamp01(d->value / 100);
  }
  return std::nullopt;
}

// The arguments of a function: three channels and an optional alpha, by
// commas or by spaces with "/" before the alpha.
std::optional<std::vector<std::string_view>> Arguments(std::string_view args) {
  std::vector<std::string_view> out;
  // One comma anywhere selects the comma form for the whole list, so the two styles cannot be
  // mixed.
  if (args.find(',') != std::string_view::npos) {
    while (true) {
      const std::size_t comma = args.find(',');
      const std::string_view part = Trim(args.substr(0, comma));
      // An empty part covers doubled, leading and trailing commas; inner white space covers a
      // missing comma, as in "255 0, 0".
      if (part.empty() || std::any_of(part.begin(), part.end(), IsSpace)) {
        return std::nullopt;
      }
      out.push_back(part);
      // The last part is found when no comma is left: substr with npos has then already taken the
      // remainder.
      if (comma == std::string_view::npos) {
        break;
      }
      args.remove_prefix(comma + 1);
    }
  } else {
    // Without a slash the position is npos, and the substr below takes the entire text as
    // channels.
    const std::size_t slash = args.find('/');
    std::string_view channels = args.substr(0, slash);
    while (true) {
      // Trimming on each round skips any run of white space between channels and ends the loop
      // once nothing remains.
      channels = Trim(channels);
      if (channels.empty()) {
        break;
      }
      std::size_t end = 0;
      while (end < channels.size() && !IsSpace(channels[end])) {
        ++end;
      }
      out.push_back(channels.substr(0, end));
      channels.remove_prefix(end);
    }
    // Exactly three are required before the alpha is added, so "1 2 3 4" is refused here although
    // four arguments would pass the final count.
    if (out.size() != 3) {
      return std::nullopt;
    }
    if (slash != std::string_view::npos) {
      const std::string_view alpha = Trim(args.substr(slash + 1));
      if (alpha.empty() || std::any_of(alpha.begin(), alpha.end(), IsSpace)) {
        return std::nullopt;
      }
      out.push_back(alpha);
    }
  }
  // Matters for the comma form, which collects any number of parts; this count is what lets RGB
  // and HSL read args[0] to args[2] freely.
  if (out.size() != 3 && out.size() != 4) {
    return std::nullopt;
  }
  return out;
}

std::optional<CSSColor> RGB(const std::vector<std::string_view>& args) {
  double channels[3];
  for (int i = 0; i < 3; ++i) {
    auto d = ReadDimension(args[static_cast<std::size_t>(i)]);
    if (!d) {
      return std::nullopt;
    }
    // The unit is judged per channel, so numbers and percentages may be mixed: "255" and "100%"
    // both give 1. Clamping comes after the division, so 300 gives 1 and -20 gives 0.
    if (d->unit.empty()) {
      channels[i] = Clamp01(d->value / 255);
    } else if (d->unit == "%") {
      channels[i] = Clamp01(d->value / 100);
    } else {
      return std::nullopt;
    }
  }
  // A colour without an alpha argument is opaque.
  double alpha = 1;
  if (args.size() == 4) {
    auto a = Alpha(args[3]);
    if (!a) {
      return std::nullopt;
    }
    alpha = *a;
  }
  return CSSColor{channels[0], channels[1], channels[2], alpha};
}

std::optional<CSSColor> HSL(const std::vector<std::string_view>& args) {
  auto hue = ReadDimension(args[0]);
  if (!hue) {
    return std::nullopt;
  }
  // A plain number is taken as degrees, and the other units are converted to them: "0.5turn" gives
  // 180, and "200grad" also gives 180 because 400 gradians make a full circle.
  double degrees = hue->value;
  if (hue->unit == "rad") {
    degrees = hue->value * 180 / std::numbers::pi;
  } else if (hue->unit == "grad") {
    degrees = hue->value * 0.9;
  } else if (hue->unit == "turn") {
    degrees = hue->value * 360;
  } else if (!hue->unit.empty() && hue->unit != "deg") {
    return std::nullopt;
  }
  double sl[2];
  for (int i = 0; i < 2; ++i) {
    auto d = ReadDimension(args[static_cast<std::size_t>(i) + 1]);
    if (!d || !(d->unit.empty() || d->unit == "%")) {
      return std::nullopt;
    }
    // Both accepted units use the same scale, so "50" and "50%" each give 0.5.
    sl[i] = Clamp01(d->value / 100);
  }
  double alpha = 1;
  if (args.size() == 4) {
    auto a = Alpha(args[3]);
    if (!a) {
      return std::nullopt;
    }
    alpha = *a;
  }
  // fmod keeps the sign of its first operand, so -90 stays -90 and needs the full turn added to
  // become 270. The formula below expects a hue of at least 0.
  double h = std::fmod(degrees, 360.0);
  if (h < 0) {
    h += 360;
  }
  const double s = sl[0], l = sl[1];
  // The conversion of the CSS Color Module.
  auto f = [&](double n) {
    // n picks the channel: 0 for red, 8 for green, 4 for blue. For hue 120, saturation 1 and
    // lightness 0.5, a is 0.5; red has k = 4 and gives 0.5 - 0.5 = 0, green has k = 0 and gives
    // 0.5 + 0.5 = 1, blue has k = 8 and gives 0. The result is pure green.
    const double k = std::fmod(n + h / 30, 12.0);
    const double a = s * std::min(l, 1 - l);
    return l - a * std::max(-1.0, std::min({k - 3, 9 - k, 1.0}));
  };
  // The clamp absorbs rounding that could leave a channel a hair outside 0 to 1.
  return CSSColor{Clamp01(f(0)), Clamp01(f(8)), Clamp01(f(4)), alpha};
}

std::optional<CSSColor> Parse(std::string_view text) {
  // The lowered copy must outlive every view cut from it below; the returned colour holds only
  // numbers, so nothing refers to it afterwards.
  const std::string lower = strings::ToLower(Trim(text));
  std::string_view s = lower;
  if (s.empty()) {
    return std::nullopt;
  }
  if (s.front() == '#') {
    return Hex(s.substr(1));
  }
  // Tested apart from the table because its alpha is 0, while table entries carry no alpha and are
  // returned opaque.
  if (s == "transparent") {
    return CSSColor{0, 0, 0, 0};
  }
  const std::size_t open = s.find('(');
  if (open == std::string_view::npos) {
    // The binary search depends on the table being sorted by name; an entry inserted out of order
    // could make itself or its neighbours unfindable.
    const auto* end = std::end(kNamedColors);
    const auto* it = std::lower_bound(std::begin(kNamedColors), end, s,
                                      [](const NamedColor& c, std::string_view name) { return c.Name < name; });
    // lower_bound gives the first name not less than s, which for an unknown word is merely its
    // neighbour, so equality must be checked.
    if (it == end || it->Name != s) {
      return std::nullopt;
    }
    return CSSColor{it->R / 255.0, it->G / 255.0, it->B / 255.0, 1};
  }
  if (s.back() != ')') {
    return std::nullopt;
  }
  const std::string_view name = Trim(s.substr(0, open));
  // The length drops everything up to the parenthesis and the closing one. It cannot wrap, since
  // the last character is ")" and so lies after "(": "rgb()" gives 5 - 3 - 2 = 0, an empty list
  // that Arguments refuses.
  auto args = Arguments(s.substr(open + 1, s.size() - open - 2));
  if (!args) {
    return std::nullopt;
  }
  // Both spellings share one reader, so "rgb" may carry an alpha and "rgba" may omit it; the same
  // holds for the hsl pair.
  if (name == "rgb" || name == "rgba") {
    return RGB(*args);
  }
  if (name == "hsl" || name == "hsla") {
    return HSL(*args);
  }
  return std::nullopt;
}

}  // namespace

Result<CSSColor> ParseCSSColor(std::string_view text) {
  auto color = Parse(text);
  if (!color) {
    // Quotes the caller's text as given, before trimming and lower-casing.
    return Fail("invalid color: {}", text);
  }
  return *color;
}

// The span and the names in it refer to static data, so they stay valid for the whole run.
std::span<const NamedColor> NamedColors() { return kNamedColors; }

std::vector<std::string_view> ColorNames(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::string_view> names;
  // Scans the full table instead of stopping at the first match because names can share a value;
  // the table's order makes the result alphabetical.
  for (const auto& c : kNamedColors) {
    if (c.R == r && c.G == g && c.B == b) {
      names.push_back(c.Name);
    }
  }
  return names;
}

}  // namespace tarvo::maps
