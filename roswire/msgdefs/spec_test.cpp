/*
 * Checks the text rules of the ROS definition grammar by parsing small definitions and literals
 * and comparing the resulting records, or the failure, with what is expected. Tests on the Grammar
 * fixture load text through a PkgContext over a temporary directory, because loading also
 * registers what it parses; the other tests call the free functions of spec.h directly. The table
 * tests walk their rows in one loop, and where a table holds failing rows, an error text or an
 * empty optional in the row selects the failure branch. Registration is checked along with
 * parsing: a definition that loads must be found in the context, and one that fails must not.
 */
#include "roswire/msgdefs/spec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "roswire/msgdefs/context.h"
#include "roswire/msgdefs/msgdefs_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::msgdefs {
namespace {

// A context over the standard messages only.
class Grammar : public ::testing::Test {
 protected:
  // The packages are written before the context is built over their directory, so they are found
  // whether the context reads it at once or on demand.
  Grammar() {
    testutil::WriteStandardPackages(dir_.path());
    ctx_ = NewPkgContext({dir_.path()});
  }

  // Declared before ctx_ and so destroyed after it: the directory exists for as long as the
  // fixture holds the context.
  testing::TempDir dir_;
  std::shared_ptr<PkgContext> ctx_;
};

// Each row is one whole definition. A row with no fields, constants or error expects a spec that
// loads and holds nothing, as for blank lines and comments. Failures are compared by their full
// text, including the line: "int32 a\n\nbad" fails at 2, since the blank line counts and counting
// starts at 0.
TEST_F(Grammar, MessageLines) {
  struct Case {
    std::string name;
    std::string text;
    // Rows are filled by position, so only a row that stops after its text gets this default; a
    // row that lists fields has to spell the name out.
    std::string full_name = "pkg/Msg";
    // On success: the fields' text forms and the constants' text forms.
    std::vector<std::string> fields = {};
    std::vector<std::string> constants = {};
    // On failure: the whole error text.
    std::string error = {};
  };
  // Some rows need working out. "uint8[4][5]" has a legal shape, but its length is read from the
  // first "[" to the last "]", giving "4][5", which is no number. 200 is too large for byte, which
  // ends at 127, yet fits char, which ends at 255. A bool takes any 32-bit number, nonzero being
  // true, so 2 is true while 4294967296, which is 2 to the 32nd, fails. Floats print in their
  // shortest form with an exponent of at least two digits: 1000000 gives 1e+06.
  const std::vector<Case> cases = {
      {"empty definition", ""},
      {"comments and blank lines only", "# nothing\n\n   \n\t# more\n"},
      {"two spaces between type and name", "int32  x", "pkg/Msg", {"int32 x"}},
      {"a tab does not separate", "int32\tx", "pkg/Msg", {}, {}, "[pkg/Msg@0] Invalid declaration: int32\tx"},
      {"\"=\" makes a constant", "uint8 A=1", "pkg/Msg", {}, {"uint8 A = 1"}},
      {"\"=\" after \"#\" is a comment", "uint8 A # =1", "pkg/Msg", {"uint8 A"}},
      {"a carriage return stays in the line", "int32 a\r\nint32 b\r\n", "pkg/Msg", {"int32 a", "int32 b"}},
      {"the zero-based line of the failure", "int32 a\n\nbad", "pkg/Msg", {}, {},
       "[pkg/Msg@2] Invalid declaration: bad"},
      {"illegal field name", "int32 2x", "pkg/Msg", {}, {}, "[pkg/Msg@0] 2x is not a legal message field name"},
      {"field name with a double slash", "int32 a//b", "pkg/Msg", {}, {},
       "[pkg/Msg@0] a//b is not a legal message field name"},
      {"illegal field type", "int32[x] a", "pkg/Msg", {}, {},
       "[pkg/Msg@0] int32[x] is not a legal message field type"},
      {"two bracket groups pass the type check but not the length", "uint8[4][5] a", "pkg/Msg", {}, {},
       "[pkg/Msg@0] invalid array length \"4][5\" in type uint8[4][5]"},
      {"arrays", "int32[] a\nfloat64[9] covariance\nuint8[0] none", "pkg/Msg",
       {"int32[] a", "float64[9] covariance", "uint8[0] none"}},
      {"constant of a non-primitive type", "time T=1", "pkg/Msg", {}, {},
       "[pkg/Msg@0] [time] is not a legal constant type"},
      {"constant without a name", "int32=1", "pkg/Msg", {}, {},
       "[pkg/Msg@0] Could not find a constant name after the type name"},
      {"byte is signed", "byte B=200", "pkg/Msg", {}, {},
       "[pkg/Msg@0] integer literal \"200\" is out of range for byte"},
      {"char is unsigned", "char C=200\nbyte B=-128", "pkg/Msg", {}, {"char C = 200", "byte B = -128"}},
      {"bool words and numbers", "bool A=None\nbool B=False\nbool C=True\nbool D=2\nbool E=0", "pkg/Msg", {},
       {"bool A = false", "bool B = false", "bool C = true", "bool D = true", "bool E = false"}},
      {"bool text with the spelling of its error", "bool A=yes", "pkg/Msg", {}, {},
       "[pkg/Msg@0] Inavalid constant literal for bool: [yes]"},
      {"bool beyond 32 bits", "bool A=4294967296", "pkg/Msg", {}, {},
       "[pkg/Msg@0] Inavalid constant literal for bool: [4294967296]"},
      {"float constants", "float32 A=0.1\nfloat64 B=-1e-7\nfloat64 C=INF\nfloat64 D=0x1p-2\nfloat64 E=1000000",
       "pkg/Msg", {}, {"float32 A = 0.1", "float64 B = -1e-07", "float64 C = +Inf", "float64 D = 0.25",
                       "float64 E = 1e+06"}},
      {"full name with two slashes", "int32 a", "a/b/c", {}, {}, "Invalid name a/b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each row: many rows share the name pkg/Msg, and the check that a failure
    // registers nothing needs a context that no earlier row has filled.
    auto ctx = NewPkgContext({dir_.path()});
    auto spec = ctx->LoadMsgFromString(c.text, c.full_name);
    if (!c.error.empty()) {
      ASSERT_FALSE(spec.has_value());
      EXPECT_EQ(spec.error().what(), c.error);
      EXPECT_TRUE(ctx->GetMsgs()->empty()) << "a failed definition registers nothing";
      continue;
    }
    ASSERT_TRUE(spec.has_value()) << spec.error().what();
    // Comparing text forms keeps the rows short and still covers type, brackets, name and, for
    // constants, the converted value: 0x1p-2 has to come back as 0.25.
    std::vector<std::string> fields, constants;
    for (const Field& f : (*spec)->Fields) {
      fields.push_back(f.String());
    }
    for (const Constant& k : (*spec)->Constants) {
      constants.push_back(k.String());
    }
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(constants, c.constants);
    EXPECT_EQ((*spec)->Text, c.text);
    // Both sides are shared pointers, so this compares addresses: the context must hold the very
    // object it returned, not an equal copy.
    EXPECT_EQ(ctx->GetMsgs()->at(c.full_name), *spec);
  }
}

// In a string constant everything after "=" belongs to the value, "#" included. ValueText loses
// only the leading blanks and keeps the two at the end, while Value is trimmed on both sides.
TEST_F(Grammar, StringConstantsKeepCommentsAndTrailingBlanks) {
  auto spec = ctx_->LoadMsgFromString("string S =  hello # not a comment  \n  string T=x", "pkg/Msg");
  ASSERT_TRUE(spec.has_value()) << spec.error().what();
  ASSERT_EQ((*spec)->Constants.size(), 2U);
  const Constant& s = (*spec)->Constants[0];
  EXPECT_EQ(s.Name, "S");
  EXPECT_EQ(s.ValueText, "hello # not a comment  ");
  EXPECT_EQ(std::get<std::string>(s.Value), "hello # not a comment");
  EXPECT_EQ(s.MemberName, "S");
  // An indented line: the type is not part of the name.
  EXPECT_EQ((*spec)->Constants[1].Name, "T");
  EXPECT_EQ((*spec)->Constants[1].ValueText, "x");
}

// Unlike a string, a number ends at "#": "0x10 # sixteen" keeps the literal "0x10" and converts to
// 16. Reading the value with std::get also checks its width, as it throws when the variant holds
// another type. 0b1_0 is binary 10, so 2.
TEST_F(Grammar, IntegerConstantKeepsItsLiteral) {
  auto spec = ctx_->LoadMsgFromString("int32 X = 0x10 # sixteen\nuint16 lower_case_name=0b1_0", "pkg/Msg");
  ASSERT_TRUE(spec.has_value()) << spec.error().what();
  EXPECT_EQ(std::get<std::int32_t>((*spec)->Constants[0].Value), 16);
  EXPECT_EQ((*spec)->Constants[0].ValueText, "0x10");
  EXPECT_EQ(std::get<std::uint16_t>((*spec)->Constants[1].Value), 2);
  EXPECT_EQ((*spec)->Constants[1].MemberName, "LOWER_CASE_NAME");
}

TEST(ConstantLiterals, IntegersByPrefixUnderscoreAndWidth) {
  struct Case {
    std::string type, text;
    std::optional<ConstantValue> want;  // nullopt: fails
  };
  // The prefix sets the base, and a bare leading zero means octal: 017 is 8 + 7 = 15, and 08
  // fails. An underscore may stand between digits or right after a prefix, as in 0x_ff, but not
  // first, last or doubled. The range rows sit on the limits: int8 takes -128 and refuses 128, and
  // uint64 takes 18446744073709551615 and refuses the next number.
  const std::vector<Case> cases = {
      {"int32", "0x10", std::int32_t{16}},
      {"int32", "0X1f", std::int32_t{31}},
      {"int32", "0b101", std::int32_t{5}},
      {"int32", "0o17", std::int32_t{15}},
      {"int32", "017", std::int32_t{15}},
      {"int32", "0", std::int32_t{0}},
      {"int32", "1_000_000", std::int32_t{1000000}},
      {"int32", "0x_ff", std::int32_t{255}},
      {"int32", "0_7", std::int32_t{7}},
      {"int32", "-0x10", std::int32_t{-16}},
      {"int32", "+5", std::int32_t{5}},
      {"int8", "-128", std::int8_t{-128}},
      {"int64", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"uint64", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"uint8", "255", std::uint8_t{255}},
      {"int8", "128", std::nullopt},
      {"int64", "9223372036854775808", std::nullopt},
      {"uint64", "18446744073709551616", std::nullopt},
      {"uint8", "256", std::nullopt},
      {"uint8", "-1", std::nullopt},  // no sign for unsigned types
      {"uint8", "+1", std::nullopt},
      {"int32", "08", std::nullopt},  // 8 is no octal digit
      {"int32", "0x", std::nullopt},
      {"int32", "1__0", std::nullopt},
      {"int32", "_1", std::nullopt},
      {"int32", "1_", std::nullopt},
      {"int32", "1.5", std::nullopt},
      {"int32", "", std::nullopt},
      {"int32", "ten", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = convertConstantValue(c.type, c.text);
    // Only the fact of failure is checked here; the wording of a range error is covered by the
    // byte row of MessageLines.
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.type << " " << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.type << " " << c.text << ": " << got.error().what();
    // Two variants are equal only if they hold the same alternative, so the right number in the
    // wrong width fails as well.
    EXPECT_EQ(*got, *c.want) << c.type << " " << c.text;
  }
}

TEST(ConstantLiterals, FloatsAtTheirWidth) {
  struct Case {
    std::string type, text;
    std::optional<double> want;  // nullopt: fails; the value converted back to double
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Overflow and underflow differ: 1e400 is an error, while 1e-400 quietly becomes 0. The range is
  // that of the named type, so 1e39 fails for float32, whose largest value is about 3.4e38.
  // 0x1.8p1 is 1.5 times 2, so 3. The float32 rows expect the rounded float: 0.1f widened to
  // double is not the double 0.1.
  const std::vector<Case> cases = {
      {"float64", "1.5", 1.5},
      {"float64", "+.5e1", 5},
      {"float64", "-Infinity", -inf},
      {"float64", "inf", inf},
      {"float64", "0x1.8p1", 3},
      {"float64", "1e-400", 0},  // below the smallest value: zero
      {"float32", "0.1", static_cast<double>(0.1f)},
      {"float32", "3.4e38", static_cast<double>(3.4e38f)},
      {"float32", "1e39", std::nullopt},  // beyond float32, not beyond float64
      {"float64", "1e400", std::nullopt},
      {"float64", "1e", std::nullopt},
      {"float64", "nan(1)", std::nullopt},
      {"float64", "--1", std::nullopt},
      {"float64", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = convertConstantValue(c.type, c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.type << " " << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.type << " " << c.text << ": " << got.error().what();
    // Widening a float to double is exact, so the comparison below needs no tolerance.
    const double value = c.type == "float32" ? static_cast<double>(std::get<float>(*got)) : std::get<double>(*got);
    EXPECT_EQ(value, *c.want) << c.type << " " << c.text;
  }
  // NaN is unequal to itself, so it cannot be a row of the table and is tested with isnan.
  auto nan = convertConstantValue("float32", "NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(std::get<float>(*nan)));
}

// A message type without a package takes the package of the message that contains it: Point inside
// geometry_msgs/Polygon is geometry_msgs/Point. Header is the exception and resolves to std_msgs,
// even inside "Bare", which has no package. Built-in types keep an empty package.
TEST_F(Grammar, FieldTypesAndTheirResolution) {
  struct Case {
    std::string line, full_name;
    std::string package, type;
    std::int32_t array_len;
    BuiltInType builtin;
    std::string value_type, zero_value;
  };
  const std::vector<Case> cases = {
      {"Header header", "geometry_msgs/PoseStamped", "std_msgs", "Header", 0, BuiltInType::kMessage,
       "std_msgs.Header", "std_msgs.Header{}"},
      {"Header header", "Bare", "std_msgs", "Header", 0, BuiltInType::kMessage, "std_msgs.Header",
       "std_msgs.Header{}"},
      {"Point p", "geometry_msgs/Polygon", "geometry_msgs", "Point", 0, BuiltInType::kMessage,
       "geometry_msgs.Point", "geometry_msgs.Point{}"},
      {"Point[] points", "geometry_msgs/Polygon", "geometry_msgs", "Point", -1, BuiltInType::kMessage,
       "geometry_msgs.Point", "geometry_msgs.Point{}"},
      {"geometry_msgs/Point p", "other/Msg", "geometry_msgs", "Point", 0, BuiltInType::kMessage,
       "geometry_msgs.Point", "geometry_msgs.Point{}"},
      {"time stamp", "pkg/Msg", "", "time", 0, BuiltInType::kTime, "ros.Time", "ros.Time{}"},
      {"duration[2] d", "pkg/Msg", "", "duration", 2, BuiltInType::kDuration, "ros.Duration", "ros.Duration{}"},
      {"byte b", "pkg/Msg", "", "byte", 0, BuiltInType::kUint8, "uint8", "0"},
      {"char c", "pkg/Msg", "", "char", 0, BuiltInType::kUint8, "uint8", "0"},
      {"bool flag", "pkg/Msg", "", "bool", 0, BuiltInType::kBool, "bool", "false"},
      {"string s", "pkg/Msg", "", "string", 0, BuiltInType::kString, "string", "\"\""},
      {"float32[] v", "pkg/Msg", "", "float32", -1, BuiltInType::kFloat32, "float32", "0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " in " + c.full_name);
    // The context is shared by all rows and several reuse a name such as pkg/Msg, so loading a
    // known name again must parse the new text and not hand back the earlier record.
    auto spec = ctx_->LoadMsgFromString(c.line, c.full_name);
    ASSERT_TRUE(spec.has_value()) << spec.error().what();
    ASSERT_EQ((*spec)->Fields.size(), 1U);
    const Field& f = (*spec)->Fields[0];
    EXPECT_EQ(f.Package, c.package);
    EXPECT_EQ(f.Type, c.type);
    EXPECT_EQ(f.ArrayLen, c.array_len);
    // Holds for these rows, where the length is -1, 2 or 0 for no array. A row such as uint8[0]
    // could not use this test, because its length is 0 too.
    EXPECT_EQ(f.IsArray, c.array_len != 0);
    EXPECT_EQ(f.BuiltInType, c.builtin);
    EXPECT_EQ(f.IsBuiltin, c.builtin != BuiltInType::kMessage);
    EXPECT_EQ(f.ValueType, c.value_type);
    EXPECT_EQ(f.ZeroValue, c.zero_value);
  }
}

// Underscores only separate words, so empty pieces vanish and "__a__b_" gives "AB". isValidMsgType
// looks at shape alone: it accepts several bracket groups, even an empty one, but no leading
// blank, open bracket or text after the last group.
TEST(Names, MemberNamesAndTypeTexts) {
  EXPECT_EQ(ToMemberName("linear_velocity"), "LinearVelocity");
  EXPECT_EQ(ToMemberName("__a__b_"), "AB");
  EXPECT_EQ(ToMemberName("x"), "X");
  EXPECT_TRUE(isValidMsgType("pkg/Type[3][]"));
  EXPECT_FALSE(isValidMsgType(" int32"));
  EXPECT_FALSE(isValidMsgType("int32[3"));
  EXPECT_FALSE(isValidMsgType("int32[3]x"));
  EXPECT_TRUE(isLegalResourceBaseName("a/b_2"));
  EXPECT_FALSE(isLegalResourceBaseName("_a"));
  EXPECT_FALSE(isLegalResourceBaseName(""));
  auto three = parseType("a/b/c[]");
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->Package, "a");
  EXPECT_EQ(three->Type, "b");  // a third part is dropped
  EXPECT_EQ(three->ArrayLen, -1);
  // 99999999999 is all digits but exceeds 2147483647, the largest 32-bit length.
  EXPECT_FALSE(parseType("int32[99999999999]").has_value());
  EXPECT_EQ(NewMsgSpec({}, {}, "", "x")->String(), "msg x {\n}");
}

// Three or more dashes in a row form one separator wherever they stand, and a service needs
// exactly two parts. The text is cut before comments are considered, so "int32 a # ----" followed
// by "---" gives three parts and fails with the same message as a text without any separator.
TEST_F(Grammar, ServicesSplitAtEveryRunOfThreeDashes) {
  struct Case {
    std::string name, text;
    std::optional<std::vector<std::size_t>> fields;  // request and response field counts; nullopt: fails
  };
  const std::vector<Case> cases = {
      {"plain", "int32 a\nint32 b\n---\nint32 sum\n", std::vector<std::size_t>{2, 1}},
      {"empty parts", "---", std::vector<std::size_t>{0, 0}},
      {"a long run is one separator", "int32 a\n----------\n", std::vector<std::size_t>{1, 0}},
      {"inside a line", "int32 a ---int32 b", std::vector<std::size_t>{1, 1}},
      {"two dashes do not split", "int32 a\n--\nint32 b", std::nullopt},
      {"four dashes in a comment split too", "int32 a # ----\n---\nint32 b\n", std::nullopt},
      {"no separator", "int32 a\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Failing rows load under their own name: the context is shared, so pkg/Srv may already be
    // registered by an earlier row, and the count of 0 below would not hold for it.
    auto srv = ctx_->LoadSrvFromString(c.text, c.fields ? "pkg/Srv" : "pkg/Bad");
    if (!c.fields) {
      ASSERT_FALSE(srv.has_value());
      EXPECT_EQ(srv.error().what(), "syntax error: missing delimiter '---'");
      EXPECT_EQ(ctx_->GetSrvs()->count("pkg/Bad"), 0U);
      continue;
    }
    ASSERT_TRUE(srv.has_value()) << srv.error().what();
    EXPECT_EQ((*srv)->Request->Fields.size(), (*c.fields)[0]);
    EXPECT_EQ((*srv)->Response->Fields.size(), (*c.fields)[1]);
    EXPECT_EQ((*srv)->Request->FullName, "pkg/SrvRequest");
    EXPECT_EQ((*srv)->Response->FullName, "pkg/SrvResponse");
    // The two halves are registered as messages of their own, as the same objects that the service
    // points to.
    EXPECT_EQ(ctx_->GetMsgs()->at("pkg/SrvRequest"), (*srv)->Request);
    EXPECT_EQ(ctx_->GetSrvs()->at("pkg/Srv"), *srv);
  }
}

// The sections come in the order goal, result, feedback, whereas ActionSpec lists feedback before
// result; the three distinct field names show that none are swapped.
TEST_F(Grammar, ActionsGoalResultFeedbackAndTheirWrappers) {
  auto action = ctx_->LoadActionFromString("int32 order\n---\nint32[] sequence\n---\nfloat32 percent\n",
                                           "demo/Count");
  ASSERT_TRUE(action.has_value()) << action.error().what();
  const ActionSpec& a = **action;
  EXPECT_EQ(a.Goal->Fields[0].Name, "order");
  EXPECT_EQ(a.Result->Fields[0].Name, "sequence");
  EXPECT_EQ(a.Feedback->Fields[0].Name, "percent");
  // The wrapper texts are generated and compared exactly. The goal wrapper ends with a newline and
  // the other two do not.
  EXPECT_EQ(a.ActionGoal->Text, "Header header\nactionlib_msgs/GoalID goal_id\ndemo/CountGoal goal\n");
  EXPECT_EQ(a.ActionFeedback->Text,
            "Header header\nactionlib_msgs/GoalStatus status\ndemo/CountFeedback feedback");
  EXPECT_EQ(a.ActionResult->Text, "Header header\nactionlib_msgs/GoalStatus status\ndemo/CountResult result");
  for (const char* suffix : {"Goal", "ActionGoal", "Feedback", "ActionFeedback", "Result", "ActionResult"}) {
    EXPECT_EQ(ctx_->GetMsgs()->count(std::string("demo/Count") + suffix), 1U) << suffix;
  }
  EXPECT_EQ(ctx_->GetActions()->at("demo/Count"), *action);

  // One separator gives two sections where an action needs three, so the load fails and no action
  // is registered.
  auto two = ctx_->LoadActionFromString("int32 a\n---\nint32 b\n", "demo/Two");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().what(), "syntax error: missing delimiter(s) '---'");
  EXPECT_EQ(ctx_->GetActions()->count("demo/Two"), 0U);
}

}  // namespace
}  // namespace tarvo::msgdefs
