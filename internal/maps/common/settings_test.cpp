/*
 * Checks the colour and map settings parsers from both sides: accepted input against the record it
 * must give, refused input mostly against the full error text. Colours are first compared with the
 * JSON that a separate Node program prints for the same names and notations, then with
 * hand-written cases. The config tests run JSON values through the parsers and check defaults,
 * equality, round trips through the ToJSON functions, and records passed in place of JSON. Since
 * error texts are compared whole, rewording a message or reordering two checks in a parser shows
 * up here.
 */
#include "internal/maps/common/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/maps/common/css_color.h"
#include "internal/shared/process/process.h"

namespace tarvo::maps {
namespace {

using nlohmann::json;

// Adding 0.5 before the truncating cast rounds to the nearest byte: an alpha of 0.5 gives 127.5 +
// 0.5 = 128. The channels must lie between 0 and 1, since a larger or negative result would not
// fit the byte.
RasterColor ToBytes(const CSSColor& c) {
  auto byte = [](double f) { return static_cast<std::uint8_t>(f * 255 + 0.5); };
  return {byte(c.R), byte(c.G), byte(c.B), byte(c.A)};
}

// Colours are compared as text so that a failure prints all four channels, and so that they match
// the strings built from the reader's JSON arrays.
std::string Bytes(const RasterColor& c) {
  return fmt::format("[{}, {}, {}, {}]", c.R, c.G, c.B, c.A);
}

// What the independent reader (testing/maps/css_colors.js, over Debian's
// node-color-string and node-css-color-names) makes of every named colour and
// of its table of notations.
json IndependentReading() {
  // env finds node on the path and sets NODE_PATH for the child alone. Standard error is
  // inherited, so what the reader complains about lands in the test's own output.
  auto child = process::Process::Start({.Argv = {"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node",
                                                 TARVO_MAPS_CSS_COLOR_READER},
                                        .Stdout = process::Stream::kPipe,
                                        .Stderr = process::Stream::kInherit});
  if (!child) {
    ADD_FAILURE() << "the colour reader did not start: " << child.error().what();
    // This becomes a JSON null, which the caller's is_object assertion turns into a failed test.
    return nullptr;
  }
  // The pipe is drained to its end before Wait. In the other order a child with more output than
  // the pipe holds would block on its write while the test waited for it to exit.
  process::Fd out = (*child)->TakeStdout();
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    // A signal can interrupt read without any data being lost, so that case is tried again. Zero
    // means the child closed its end; any other error also ends the loop with the text read so
    // far.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const auto status = (*child)->Wait();
  EXPECT_EQ(status.ExitCode(), 0) << "the colour reader failed (are node-color-string and "
                                     "node-css-color-names installed?)";
  // The last argument turns exceptions off: malformed or cut-off text gives a discarded value,
  // which is not an object and so fails the caller's assertion.
  return json::parse(text, nullptr, false);
}

TEST(CSSColor, AgreesWithAnIndependentReader) {
  const json reading = IndependentReading();
  // This has to stop the test, because at() below throws on anything but an object.
  ASSERT_TRUE(reading.is_object());
  const auto& names = reading.at("names");
  // The loop visits the reader's names alone, so a surplus name in our own table would be noticed
  // only by this count.
  EXPECT_EQ(names.size(), NamedColors().size());
  for (const auto& [name, want] : names.items()) {
    SCOPED_TRACE(name);
    auto got = ParseCSSColor(name);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(Bytes(ToBytes(*got)), fmt::format("[{}, {}, {}, {}]", want[0].get<int>(), want[1].get<int>(),
                                                want[2].get<int>(), want[3].get<int>()));
    // The table read the other way finds the name among those of its value.
    auto back = ToBytes(*got);
    const auto all = ColorNames(back.R, back.G, back.B);
    EXPECT_NE(std::find(all.begin(), all.end(), name), all.end());
  }
  std::size_t compared = 0;
  for (const auto& entry : reading.at("notations")) {
    const std::string text = entry[0];
    if (entry[1].is_null()) {
      continue;  // the reader refuses it; our own cases below
    }
    SCOPED_TRACE(text);
    ++compared;
    auto got = ParseCSSColor(text);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    const auto& want = entry[1];
    EXPECT_EQ(Bytes(ToBytes(*got)), fmt::format("[{}, {}, {}, {}]", want[0].get<int>(), want[1].get<int>(),
                                                want[2].get<int>(), want[3].get<int>()));
  }
  // Refused notations are skipped above, so a reader that refused nearly everything would leave
  // nothing to compare and still pass. At least 21 real comparisons are required.
  EXPECT_GT(compared, 20u);
}

TEST(CSSColor, OwnCases) {
  // Case and surrounding blanks do not matter, and channels out of range are clamped: 300 becomes
  // 255 and -5 becomes 0. Half a turn and pi radians are both 180 degrees, hence the same 0, 255,
  // 255. Full lightness is white whatever the hue, and 50% alpha rounds from 127.5 up to 128.
  const std::map<std::string, RasterColor> accepted = {
      {" Red ", {255, 0, 0, 255}},
      {"REBECCAPURPLE", {0x66, 0x33, 0x99, 255}},
      {"transparent", {0, 0, 0, 0}},
      {"RGB( 1 , 2 , 3 )", {1, 2, 3, 255}},
      {"rgb(300, -5, 0)", {255, 0, 0, 255}},
      {"hsla(90, 100%, 100%, 50%)", {255, 255, 255, 128}},
      {"hsl(0.5turn 100% 50%)", {0, 255, 255, 255}},
      {"hsl(3.14159265358979rad, 100%, 50%)", {0, 255, 255, 255}},
  };
  for (const auto& [text, want] : accepted) {
    SCOPED_TRACE(text);
    auto got = ParseCSSColor(text);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(ToBytes(*got), want);
  }
  // The hex cases have 0, 2, 5, 7 and 9 digits, plus one of valid length with letters that are not
  // hex. The rgb and hsl cases cover too few or too many parts, a missing bracket, an empty part,
  // an unfinished alpha after the slash, a fourth part without its slash, and units that do not
  // belong.
  for (const std::string text : {"", "#", "#12", "#12345", "#1234567", "#123456789", "#ggg", "blurple", "rgb(1,2)",
                                 "rgb(1 2 3 4)", "rgb(1, 2, 3", "rgb(1,,2,3)", "rgb(1, 2, 3, 4, 5)", "rgb(inf, 0, 0)",
                                 "rgb(1px, 2, 3)", "hsl(10, 20%)", "hsl(10foo, 20%, 30%)", "cmyk(1, 2, 3)",
                                 "rgb(1 2 3 /)"}) {
    SCOPED_TRACE(text);
    auto got = ParseCSSColor(text);
    ASSERT_FALSE(got.has_value());
    // The message quotes the input unchanged, so the empty string leaves just the prefix with its
    // trailing space.
    EXPECT_EQ(got.error().what(), "invalid color: " + text);
  }
}

TEST(RasterColor, NamesAndJSON) {
  // A name is given only to an opaque colour. Without a name an opaque colour is written with six
  // digits, and one with alpha below 255 with eight: red at alpha 254 becomes #ff0000fe, not
  // "red".
  EXPECT_EQ((RasterColor{255, 0, 0, 255}.Name()), "red");
  EXPECT_EQ((RasterColor{0, 255, 255, 255}.Name()), "aqua");  // "cyan" shares the value
  EXPECT_EQ((RasterColor{1, 2, 3, 255}.Name()), "#010203");
  EXPECT_EQ((RasterColor{1, 2, 3, 4}.Name()), "#01020304");
  EXPECT_EQ((RasterColor{255, 0, 0, 254}.Name()), "#ff0000fe");

  // An absent want marks a case that must fail with the given error. In the object cases, channels
  // left out count as zero, alpha included, so an r of 255 alone is fully transparent. A whole
  // number written as 1.0 is accepted as an integer.
  struct Case {
    json value;
    std::optional<RasterColor> want;
    std::string error;
  } cases[] = {
      {"red", RasterColor{255, 0, 0, 255}, ""},
      {"gray", RasterColor{128, 128, 128, 255}, ""},
      {{{"r", 255}}, RasterColor{255, 0, 0, 0}, ""},
      {{{"r", 1.0}, {"g", 2}, {"b", 3}, {"a", 4}}, RasterColor{1, 2, 3, 4}, ""},
      {5, std::nullopt, "failed to parse color object: cannot read number as an object"},
      {{{"r", 256}}, std::nullopt, "failed to parse color object: r: number 256 out of range"},
      {{{"g", "x"}}, std::nullopt, "failed to parse color object: g: cannot read string as an integer"},
      {"nocolor", std::nullopt, "failed to parse color string: invalid color: nocolor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto got = RasterColorFromJSON(c.value);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, *c.want);
      // Whatever form the colour came in, writing it out and reading it back must give the same
      // four bytes.
      EXPECT_EQ(RasterColorFromJSON(RasterColorToJSON(*got)).value(), *got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
  // Alpha takes part in the match: the second pair differs in nothing else.
  EXPECT_TRUE((RasterColor{1, 2, 3, 4}.MatchesColor({1, 2, 3, 4})));
  EXPECT_FALSE((RasterColor{1, 2, 3, 4}.MatchesColor({1, 2, 3, 5})));
}

TEST(VoxelMapConfig, FromAdapterSettings) {
  // An empty error means success; otherwise want is not looked at. Values that are missing or of
  // the wrong type fall back to 8, 0.02 and true without an error, while numbers out of range are
  // refused. The depth is cut to a whole number before its range counts: 10.9 gives 10, 15.5 gives
  // 15 and passes, 0.9 gives 0 and fails. 1e300 fits no integer type, yet must still be reported
  // as too deep.
  struct Case {
    json settings;
    VoxelMapConfig want;
    std::string error;
  } cases[] = {
      {json::object(), {8, 0.02, true}, ""},
      {{{"voxelSettings", "deep"}}, {8, 0.02, true}, ""},
      {{{"voxelSettings", nullptr}}, {8, 0.02, true}, ""},
      {{{"voxelSettings", {{"octreeDepth", 10.9}}}}, {10, 0.02, true}, ""},
      {{{"voxelSettings", {{"octreeDepth", "10"}}}}, {8, 0.02, true}, ""},
      {{{"voxelSettings", {{"octreeResolution", 0.5}, {"refreshOctree", false}}}}, {8, 0.5, false}, ""},
      {{{"voxelSettings", {{"refreshOctree", "no"}}}}, {8, 0.02, true}, ""},
      {{{"voxelSettings", {{"octreeDepth", 0}}}}, {}, "octree depth must be greater than 0"},
      {{{"voxelSettings", {{"octreeDepth", 0.9}}}}, {}, "octree depth must be greater than 0"},
      {{{"voxelSettings", {{"octreeDepth", 15.5}}}}, {15, 0.02, true}, ""},
      {{{"voxelSettings", {{"octreeDepth", 16}}}}, {}, "octree depth must be at most 15"},
      {{{"voxelSettings", {{"octreeDepth", 1e300}}}}, {}, "octree depth must be at most 15"},
      {{{"voxelSettings", {{"octreeResolution", -1}}}}, {}, "octree resolution must be greater than 0"},
      {{{"voxelSettings", {{"octreeResolution", 0}}}}, {}, "octree resolution must be greater than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    auto got = VoxelMapConfigFromAdapterSettings(c.settings);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
}

TEST(VoxelMapConfig, ParseEqualityAndCopy) {
  auto empty = ParseConfig(json::object());
  ASSERT_TRUE(empty.has_value());
  ASSERT_NE(*empty, nullptr);
  // Unlike the adapter settings above, a stored config gets no defaults: absent fields are zero
  // and false.
  EXPECT_EQ(**empty, (VoxelMapConfig{0, 0, false}));

  auto held = std::make_shared<VoxelMapConfig>(VoxelMapConfig{3, 0.1, true});
  auto same = ParseConfig(held);
  ASSERT_TRUE(same.has_value());
  // A config passed as a shared pointer comes back as the same object, not as a copy, so caller
  // and result share later changes.
  EXPECT_EQ(same->get(), held.get());

  auto none = ParseConfig(json(nullptr));
  ASSERT_TRUE(none.has_value());
  // JSON null is a success that holds a null pointer, which callers must tell apart from the
  // zeroed record an empty object gives.
  EXPECT_EQ(*none, nullptr);

  auto stored = ParseConfig(VoxelMapConfigToJSON(*held));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(IsEqual(stored->get(), held.get()));
  // Here a fractional depth is an error, where the adapter settings would cut it to 1.
  EXPECT_EQ(ParseConfig(json{{"octreeDepth", 1.5}}).error().what(),
            "failed to parse voxel map config: octreeDepth: cannot read number 1.5 as an integer");
  EXPECT_FALSE(ParseConfig(json::array()).has_value());

  // IsEqual is overloaded for several config types, and two bare nullptr arguments could not
  // choose between them; the cast does.
  EXPECT_TRUE(IsEqual(nullptr, static_cast<const VoxelMapConfig*>(nullptr)));
  EXPECT_FALSE(IsEqual(held.get(), nullptr));
  // Changing the copy must leave the original at 3, which shows that the two share no state.
  VoxelMapConfig copy = held->Copy();
  copy.OctreeDepth = 4;
  EXPECT_EQ(held->OctreeDepth, 3);
  EXPECT_FALSE(IsEqual(&copy, held.get()));
}

TEST(RasterMapConfig, ParseAndChecks) {
  // This base has bounds on the x axis alone, so it is refused as it stands. Cases that need to
  // get past that check add minY and maxY.
  const json base = {{"minX", 0}, {"maxX", 10}, {"resolutionX", 0.5}, {"pixelFormat", "rgba"}, {"imageFormat", "png"}};
  // Keys in extra replace those of the base, so a maxX of 0 overrides the 10. Each call works on
  // its own copy, and the cases do not affect one another.
  auto with = [&](json extra) {
    json v = base;
    for (auto& [k, x] : extra.items()) {
      v[k] = x;
    }
    return v;
  };
  const std::string prefix = "failed to parse raster map config: ";
  // Some cases pin the order of the checks. "resolution before formats" has no resolution and two
  // bad formats, and must report the resolution. Equal bounds count as an error too: minY 5 with
  // maxY 5 is refused.
  struct Case {
    std::string name;
    json value;
    std::string error;
  } cases[] = {
      {"bounds on one axis", base, "raster config must specify bounds on both axes or neither"},
      {"max not above min", with({{"minY", 0}, {"maxY", 5}, {"maxX", 0}}), "raster config maxX must be greater than minX"},
      {"y max not above min", with({{"minY", 5}, {"maxY", 5}}), "raster config maxY must be greater than minY"},
      {"resolution before formats", {{"pixelFormat", "bad"}, {"imageFormat", "bad"}},
       "raster config must specify at least one of resolutionX or resolutionY"},
      {"pixel format is exact", {{"resolutionX", 1}, {"pixelFormat", "RGBA"}, {"imageFormat", "png"}},
       "raster config unknown pixel format: RGBA"},
      {"empty pixel format", {{"resolutionX", 1}, {"imageFormat", "png"}}, "raster config unknown pixel format: "},
      {"image format", {{"resolutionX", 1}, {"pixelFormat", "gray16"}, {"imageFormat", "jpeg"}},
       "raster config unknown image format: jpeg"},
      {"mistyped bound", with({{"minY", "0"}, {"maxY", 5}}), "minY: cannot read string as an integer"},
      {"not an object", json::array(), "cannot read array as an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRasterConfig(c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), prefix + c.error);
  }

  auto ok = ParseRasterConfig(with({{"minY", 0}, {"maxY", 5}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  // Only resolutionX was given; the parser copies the single value to the other axis.
  EXPECT_EQ(ok->ResolutionY, 0.5);
  EXPECT_TRUE(ok->HasBounds());
  EXPECT_EQ(ok->Width(), 10);
  EXPECT_EQ(ok->Height(), 5);

  // A single bound per axis passes the checks but gives no bounds.
  auto single = ParseRasterConfig(json{{"minX", 1}, {"maxY", 3}, {"resolutionY", 2}, {"pixelFormat", "gray8"},
                                       {"imageFormat", "raw"}});
  ASSERT_TRUE(single.has_value()) << single.error().what();
  EXPECT_FALSE(single->HasBounds());
  EXPECT_EQ(single->Width(), 0);
  // The copying works in this direction as well: the 2 came in as resolutionY.
  EXPECT_EQ(single->ResolutionX, 2);

  // A record held by reference is copied, not changed; the JSON form leaves
  // absent bounds out and reads back to the same record.
  auto held = std::make_shared<RasterMapConfig>(*single);
  // Zeroing one axis gives the parser something to fill in. If it wrote through the shared
  // pointer, the held record would change from 0 to 2.
  held->ResolutionX = 0;
  auto copied = ParseRasterConfig(std::shared_ptr<const RasterMapConfig>(held));
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(held->ResolutionX, 0);
  EXPECT_EQ(copied->ResolutionX, 2);
  const json stored = RasterMapConfigToJSON(*single);
  EXPECT_FALSE(stored.contains("maxX"));
  EXPECT_EQ(ParseRasterConfig(stored).value(), *single);

  // Bounds far apart do not overflow the width.
  RasterMapConfig wide = *ok;
  // The true difference is 2^64 - 1, about twice what a signed 64-bit integer holds, so the width
  // must stop at the largest value instead of wrapping round to -1.
  wide.MinX = std::numeric_limits<std::int64_t>::min();
  wide.MaxX = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(wide.Width(), std::numeric_limits<std::int64_t>::max());
}

TEST(RasterMapConfig, EqualityAndDimensions) {
  RasterMapConfig a;
  a.MinX = 0, a.MaxX = 4, a.MinY = 0, a.MaxY = 2;
  a.ResolutionX = a.ResolutionY = 0.1;
  a.PixelFormat = "rgba";
  a.ImageFormat = "png";
  // b differs from a in resolution and image format, which IsEqual counts and DimensionsEqual
  // ignores. The changes to c below show that bounds and pixel format count in both directions of
  // use: a missing bound or another pixel format makes the dimensions differ.
  RasterMapConfig b = a;
  b.ResolutionX = 0.2;
  b.ImageFormat = "tiff";
  EXPECT_TRUE(DimensionsEqual(&a, &b));
  EXPECT_FALSE(IsEqual(&a, &b));
  RasterMapConfig c = a;
  c.MaxY.reset();
  EXPECT_FALSE(DimensionsEqual(&a, &c));
  EXPECT_FALSE(IsEqual(&a, &c));
  c = a;
  c.PixelFormat = "gray8";
  EXPECT_FALSE(DimensionsEqual(&a, &c));
  EXPECT_TRUE(IsEqual(static_cast<const RasterMapConfig*>(nullptr), nullptr));
  EXPECT_FALSE(DimensionsEqual(&a, nullptr));
}

TEST(RasterTilerConfig, DefaultsAndChecks) {
  const std::string prefix = "failed to parse raster tiler config: ";
  // The strict parser refuses an empty object for want of a resolution. The optional variant below
  // accepts the same input and leaves both resolutions at 0, for callers that settle them later.
  EXPECT_EQ(ParseRasterTilerConfig(json::object()).error().what(),
            prefix +
                "raster tiler config must specify resolutionX and/or resolutionY (normalize() copies a single value "
                "to both axes, so both must be positive after normalization)");
  for (const json& unresolved : {json::object(), json(nullptr)}) {
    auto got = ParseRasterTilerConfigOptionalResolution(unresolved);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, (RasterTilerConfig{512, 512, 0, 0, "rgba", "png", std::nullopt}));
  }
  // A negative tile width is replaced by the default 512 rather than refused, and the single
  // resolution of 0.1 goes to both axes.
  auto negative = ParseRasterTilerConfig(json{{"tileWidth", -3}, {"resolutionY", 0.1}});
  ASSERT_TRUE(negative.has_value()) << negative.error().what();
  EXPECT_EQ(negative->TileWidth, 512);
  EXPECT_EQ(negative->TileHeight, 512);
  EXPECT_EQ(negative->ResolutionX, 0.1);
  EXPECT_EQ(negative->ResolutionY, 0.1);

  EXPECT_EQ(ParseRasterTilerConfigOptionalResolution(json{{"pixelFormat", "RGBA"}}).error().what(),
            prefix + "raster tiler config unknown pixel format: RGBA");
  EXPECT_EQ(ParseRasterTilerConfigOptionalResolution(json{{"imageFormat", "gif"}}).error().what(),
            prefix + "raster tiler config unknown image format: gif");
  // The error names the key that failed between the config's prefix and the colour parser's own
  // message.
  EXPECT_EQ(ParseRasterTilerConfigOptionalResolution(json{{"unknownColor", 5}}).error().what(),
            prefix + "unknownColor: failed to parse color object: cannot read number as an object");

  auto red = ParseRasterTilerConfig(json{{"resolutionX", 1}, {"unknownColor", "red"}, {"tileHeight", 64}});
  ASSERT_TRUE(red.has_value()) << red.error().what();
  EXPECT_EQ(red->UnknownColor, (RasterColor{255, 0, 0, 255}));
  EXPECT_EQ(red->EffectiveUnknownColor(), (NRGBA{255, 0, 0, 255}));
  // With no unknown colour set, the effective one is a default-built NRGBA, and the JSON form
  // further down leaves the key out.
  EXPECT_EQ(negative->EffectiveUnknownColor(), NRGBA{});
  EXPECT_EQ(ParseRasterTilerConfig(RasterTilerConfigToJSON(*red)).value(), *red);
  EXPECT_FALSE(RasterTilerConfigToJSON(*negative).contains("unknownColor"));

  // From a record: its values with the defaults filled in.
  RasterTilerConfig given;
  // A record goes through the same filling in as JSON: tile sizes, formats and the second
  // resolution are all supplied.
  given.ResolutionY = 0.3;
  auto fromRecord = ParseRasterTilerConfig(given);
  ASSERT_TRUE(fromRecord.has_value());
  EXPECT_EQ(*fromRecord, (RasterTilerConfig{512, 512, 0.3, 0.3, "rgba", "png", std::nullopt}));

  RasterTilerConfig other = *red;
  EXPECT_TRUE(IsEqual(&other, &*red));
  // Equality looks inside the optional colour: a change of alpha alone breaks it, and so does a
  // colour on one side only.
  other.UnknownColor->A = 0;
  EXPECT_FALSE(IsEqual(&other, &*red));
  other.UnknownColor.reset();
  EXPECT_FALSE(IsEqual(&other, &*red));
  EXPECT_FALSE(IsEqual(&other, nullptr));
}

TEST(MappingRasterConfig, OccupiedColourDefault) {
  // Only the occupied colour has a default. The other two stay absent, so a reader of the config
  // can tell that they were not set.
  for (const json& absent : {json(nullptr), json::object()}) {
    auto got = ParseMappingRasterConfig(absent);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (MappingRasterConfig{std::nullopt, std::nullopt, RasterColor{0, 200, 0, 255}}));
  }
  // The short form #000 doubles each digit and is opaque, hence alpha 255.
  auto given = ParseMappingRasterConfig(json{{"unexploredColor", "gray"}, {"occupiedColor", "#000"}});
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->UnexploredColor, (RasterColor{128, 128, 128, 255}));
  EXPECT_EQ(given->OccupiedColor, (RasterColor{0, 0, 0, 255}));
  EXPECT_EQ(ParseMappingRasterConfig(MappingRasterConfigToJSON(*given)).value(), *given);
  EXPECT_EQ(ParseMappingRasterConfig(json{{"unoccupiedColor", true}}).error().what(),
            "failed to parse mapping raster config: unoccupiedColor: failed to parse color object: cannot read "
            "boolean as an object");
  // A default-built record has its occupied colour filled in just as absent JSON does.
  auto fromRecord = ParseMappingRasterConfig(MappingRasterConfig{});
  ASSERT_TRUE(fromRecord.has_value());
  EXPECT_EQ(fromRecord->OccupiedColor, kDefaultOccupiedColor);
}

}  // namespace
}  // namespace tarvo::maps
