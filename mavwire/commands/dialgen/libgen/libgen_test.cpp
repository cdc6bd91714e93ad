/*
 * Runs the definition reader on real files in a temporary directory and checks the records or the
 * error text it returns. Doc and Message build the XML, and Fixture writes it out and turns
 * directory names into search paths. The tests cover include order and search, version agreement,
 * refused input and the contents of messages and fields; a table at the end checks the name
 * conversion by itself.
 */
#include "mavwire/commands/dialgen/libgen/libgen.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace tarvo::libgen {
namespace {

using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// The body goes in unescaped, so a case can pass broken markup on purpose.
std::string Doc(const std::string& body) { return "<?xml version=\"1.0\"?>\n<mavlink>\n" + body + "</mavlink>\n"; }

// Wraps the message in a messages section of its own, so calls can be joined to give a file with
// several sections. fields is raw XML and may hold other child elements too.
std::string Message(const std::string& name, int id, const std::string& fields) {
  return "<messages><message id=\"" + std::to_string(id) + "\" name=\"" + name + "\">" + fields +
         "</message></messages>";
}

// Writes the files (name relative to the temporary directory) and reads main.
struct Fixture {
  // The files live in this directory, so the fixture has to stay in scope until the read is done.
  TempDir dir;
  void Write(const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) {
      const auto slash = name.rfind('/');
      // Creates a single directory level. The result of mkdir is not looked at, since several
      // files may share one directory and the second call then finds it there.
      if (slash != std::string::npos) {
        ::mkdir((dir / name.substr(0, slash)).c_str(), 0755);
      }
      WriteFile(dir / name, text);
    }
  }
  // An empty name stands for the temporary directory itself, where main.xml is.
  std::vector<std::string> Dirs(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
      out.push_back(n.empty() ? dir.path() : dir / n);
    }
    return out;
  }
};

std::vector<std::string> Names(const Definitions& d) {
  std::vector<std::string> out;
  for (const auto& def : d.definitions) {
    out.push_back(def.Name);
  }
  return out;
}

TEST(XMLToFields, IncludesAreReadOnceBeforeTheirIncluder) {
  Fixture f;
  f.Write({
      {"main.xml", Doc("<include>a.xml</include><include>b.xml</include><include>a.xml</include>")},
      {"inc/a.xml", Doc("<include>c.xml</include>")},
      {"inc/b.xml", Doc("<include>c.xml</include><include>b.xml</include>")},
      {"inc/c.xml", Doc("")},
  });
  auto got = XMLToFields(f.dir / "main.xml", f.Dirs({"inc"}));
  ASSERT_TRUE(got) << got.error().what();
  // main goes to a, which goes to c, so c and then a are finished first. b finds c and itself
  // already visited and is added next; the second mention of a adds nothing, and main comes last.
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"c.xml", "a.xml", "b.xml", "main.xml"}));
}

TEST(XMLToFields, IncludeSearchGoesThroughTheDirectoriesInOrder) {
  Fixture f;
  f.Write({
      {"main.xml", Doc("<include>x.xml</include>")},
      {"b/x.xml", Doc(Message("FROM_B", 1, ""))},
      {"c/x.xml", Doc(Message("FROM_C", 1, ""))},
      // Beside the main file, which is not searched.
      {"x.xml", Doc(Message("BESIDE", 1, ""))},
  });
  // a/ does not exist; b (without a slash) is next and wins over c/.
  auto got = XMLToFields(f.dir / "main.xml", {f.dir / "a/", f.dir / "b", f.dir / "c/"});
  ASSERT_TRUE(got) << got.error().what();
  // Two records mean that the search stopped at the first match and the copy in c/ was not read as
  // well.
  ASSERT_EQ(got->definitions.size(), 2u);
  EXPECT_EQ(got->definitions[0].Messages.at(0).OriginalName, "FROM_B");

  // Without directories the include fails before a lookup is made, even though x.xml is right
  // beside the main file.
  auto none = XMLToFields(f.dir / "main.xml", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(),
            "no include directories specified in command line arguments, and there are include files specified in "
            "xml file");

  // A search directory that does not exist is no error by itself; the include is simply not found
  // there.
  auto missing = XMLToFields(f.dir / "main.xml", {f.dir / "a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "include file x.xml not found in include directories specified");
}

TEST(XMLToFields, Versions) {
  struct Case {
    std::string main_version, include_version;
    std::int64_t want;
    std::string error;
  };
  // The main file is read first, so its 2 is the agreed version when the include brings 3, and the
  // error names the newcomer first. The text abc is accepted as a version but does not parse,
  // which gives 0. An include's version counts when the main file has none.
  const std::vector<Case> cases = {
      {"", "3", 3, ""},
      {"3", "3", 3, ""},
      {"2", "3", 0, "version defined twice (3 and 2)"},
      {"", "", 0, ""},
      {"abc", "", 0, ""},
      {"-4", "", -4, ""},
  };
  // A new fixture for each case keeps the files of one case out of the next.
  for (const Case& c : cases) {
    Fixture f;
    auto version = [](const std::string& v) { return v.empty() ? std::string() : "<version>" + v + "</version>"; };
    f.Write({{"main.xml", Doc(version(c.main_version) + "<include>i.xml</include>")},
             {"i.xml", Doc(version(c.include_version))}});
    auto got = XMLToFields(f.dir / "main.xml", f.Dirs({""}));
    // want is compared only for cases without an expected error.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(got->version, c.want) << c.main_version << "/" << c.include_version;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
}

TEST(XMLToFields, Failures) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The lengths 0 and 256 lie just outside the accepted 1 to 255, and 16777216 is one above the
  // largest three-byte id.
  const std::vector<Case> cases = {
      {"<version>3</vers", "unable to decode: "},
      {"<dialect>x</dialect>", "unable to decode: dialect is not an integer: x"},
      {Message("heartbeat", 0, ""), "unable to decode: unsupported message name: heartbeat"},
      {Message("", 0, ""), "unable to decode: unsupported message name: "},
      {Message("A", 0, "<field type=\"int128_t\" name=\"x\"/>"), "unable to decode: unknown type: int128_t"},
      {Message("A", 0, "<field type=\"uint8_t\"/>"), "unable to decode: field without a name in message A"},
      {Message("A", 0, "<field type=\"uint8_t[0]\" name=\"x\"/>"),
       "unable to decode: invalid array length 0 of field x"},
      {Message("A", 0, "<field type=\"uint8_t[256]\" name=\"x\"/>"),
       "unable to decode: invalid array length 256 of field x"},
      {Message("A", 16777216, ""), "unable to decode: message id 16777216 out of range"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Write({{"main.xml", Doc(c.body)}});
    auto got = XMLToFields(f.dir / "main.xml", {});
    ASSERT_FALSE(got) << c.body;
    // Only the start is compared, because the text of a parse error goes on with pugixml's own
    // wording and an offset.
    EXPECT_TRUE(got.error().what().starts_with(c.error)) << got.error().what();
  }
  auto unreadable = XMLToFields("/nonexistent/main.xml", {});
  ASSERT_FALSE(unreadable);
  // The rest of this text comes from the operating system, so it is left out of the comparison.
  EXPECT_TRUE(unreadable.error().what().starts_with("unable to open: ")) << unreadable.error().what();
}

TEST(XMLToFields, MessagesAndFields) {
  Fixture f;
  f.Write({{"main.xml",
            Doc("<enums><enum name=\"E\"><description>a\nb</description><entry value=\"0x1\" name=\"E_ONE\">"
                "<description>one</description></entry></enum></enums>" +
                Message("GPS2_RAW", 124,
                        "<description>d\nx</description><unknown/>"
                        "<field type=\"uint8_t_mavlink_version\" name=\"mavlink_version\">v &amp; <b>w</b>\n</field>"
                        "<field type=\"char[16]\" name=\"param_id\" enum=\"E\"/>"
                        "<field type=\"char\" name=\"c\"/>"
                        "<extensions/>"
                        "<field type=\"float[4]\" name=\"q\" enum=\"\"/>") +
                "<messages><message id=\"abc\" name=\"ID_LETTERS\"/></messages>")}});
  // An empty directory list is accepted here because the file has no includes.
  auto got = XMLToFields(f.dir / "main.xml", {});
  ASSERT_TRUE(got) << got.error().what();
  const OutDefinition& def = got->definitions.at(0);
  EXPECT_EQ(def.Name, "main.xml");
  ASSERT_EQ(def.Enums.size(), 1u);
  // The line feed between a and b is removed without a space in its place.
  EXPECT_EQ(def.Enums[0].Description, "ab");
  EXPECT_EQ(def.Enums[0].Values.at(0).Value, "0x1");
  EXPECT_EQ(def.Enums[0].Values.at(0).Name, "E_ONE");
  // The two messages come from two separate messages sections, joined in document order.
  ASSERT_EQ(def.Messages.size(), 2u);
  const OutMessage& m = def.Messages[0];
  EXPECT_EQ(m.Name, "Gps2Raw");
  EXPECT_EQ(m.OriginalName, "GPS2_RAW");
  EXPECT_EQ(m.Id, 124);
  EXPECT_EQ(m.Description, "dx");
  // The id abc is not a number and reads as 0.
  EXPECT_EQ(def.Messages[1].Id, 0);
  struct Want {
    std::string name, camel, type;
    int length;
    bool is_enum, extension;
  };
  // Each row shows one rule. The version type becomes a plain uint8; char[16] is a string of
  // length 16, while a single char is a string with length 0; the empty enum attribute of q does
  // not make it an enum, and its place after the marker makes it an extension.
  const std::vector<Want> want = {
      {"mavlink_version", "MavlinkVersion", "uint8", 0, false, false},
      {"param_id", "ParamId", "string", 16, true, false},
      {"c", "C", "string", 0, false, false},
      {"q", "Q", "float32", 4, false, true},
  };
  ASSERT_EQ(m.Fields.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const OutField& field = m.Fields[i];
    EXPECT_EQ(field.OriginalName, want[i].name);
    EXPECT_EQ(field.Name, want[i].camel);
    EXPECT_EQ(field.Type, want[i].type);
    EXPECT_EQ(field.ArrayLength, want[i].length);
    EXPECT_EQ(field.IsEnum, want[i].is_enum);
    EXPECT_EQ(field.IsExtension, want[i].extension);
    // The description, unknown and extensions elements are not counted, so q has index 3.
    EXPECT_EQ(field.Index, static_cast<int>(i));
  }
  // A field keeps its inner markup: the entity stays escaped and the b element stays in place,
  // with just the line feed gone. Descriptions of messages and enums are read as character data
  // instead.
  EXPECT_EQ(m.Fields[0].Description, "v &amp; <b>w</b>");
}

TEST(DialectNameToCamel, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GPS_RAW_INT", "GpsRawInt"}, {"GPS2_RAW", "Gps2Raw"}, {"target_system", "TargetSystem"},
      {"A__B", "A_B"},              {"X_", "X_"},            {"_a", "A"},
      {"", ""},                     {"a_1b", "A_1b"},
  };
  // The rows with odd underscores show when one stays: before another underscore, at the end, or
  // before a digit, as in a_1b. In _a the underscore merges into the letter, which leaves A.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(dialectNameToCamel(in), out) << in;
  }
}

}  // namespace
}  // namespace tarvo::libgen
