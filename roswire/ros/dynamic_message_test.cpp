/*
 * Writes small message definitions to package directories, builds types from them by name and
 * checks the messages, names, sums and error texts that result. A test puts its definitions in
 * place first, on disk or by registering a spec, because a build looks them up when it is asked
 * for. Builds by name go through the context that SharedPkgContext returns, so what a test
 * registers there is visible to the next build. SetRosPkgPath replaces that context, and the last
 * tests check what survives a swap and what threads see during one.
 */
#include "roswire/ros/dynamic_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "roswire/ros/ros_test_util.h"
#include "roswire/ros/shared_context.h"

namespace tarvo::ros {
namespace {

using MessagePtr = std::shared_ptr<DynamicMessage>;

// Names the suite over the shared fixture, which supplies dir_ and Package(). Package() writes
// below dir_/ws, while geometry_msgs lies below dir_/std; the tests that set the path by hand rely
// on this.
class DynamicTypes : public testutil::PackagePath {};

// Sixteen scalar fields and six arrays make the 22 entries. A fixed array starts at its full
// length with zero elements, and a variable one starts empty.
TEST_F(DynamicTypes, ZeroValuesOfEveryKind) {
  Package("demo", {{"msg/All.msg",
                    "bool b\nint8 i8\nint16 i16\nint32 i32\nint64 i64\nuint8 u8\nbyte by\nchar ch\nuint16 u16\n"
                    "uint32 u32\nuint64 u64\nfloat32 f32\nfloat64 f64\nstring s\ntime t\nduration d\n"
                    "float64[9] covariance\nuint8[4] four\nuint8[] bytes\nstring[2] names\nbool[] flags\n"
                    "time[1] stamps\nint32 CONSTANT=5\n"}});
  auto type = NewDynamicMessageTypeLiteral("demo/All");
  // The streamed text is evaluated on failure alone, so error() is not called on a type that was
  // built.
  ASSERT_TRUE(type.has_value()) << type.error().what();
  const MessagePtr m = type->NewDynamicMessage();
  const FieldMap& data = m->Data();
  EXPECT_EQ(data.size(), 22U) << "one entry per field, none for the constant";
  // A Value equals another only if both hold the same alternative, so these lines pin the C++ type
  // of a field as well as its zero: an int16 zero would not match an int32 one.
  EXPECT_EQ(data.at("b"), Value(false));
  EXPECT_EQ(data.at("i8"), Value(std::int8_t{0}));
  EXPECT_EQ(data.at("i16"), Value(std::int16_t{0}));
  EXPECT_EQ(data.at("i32"), Value(std::int32_t{0}));
  EXPECT_EQ(data.at("i64"), Value(std::int64_t{0}));
  EXPECT_EQ(data.at("u8"), Value(std::uint8_t{0}));
  // The byte and char kinds have no alternative of their own: both are held as std::uint8_t.
  EXPECT_EQ(data.at("by"), Value(std::uint8_t{0}));
  EXPECT_EQ(data.at("ch"), Value(std::uint8_t{0}));
  EXPECT_EQ(data.at("u16"), Value(std::uint16_t{0}));
  EXPECT_EQ(data.at("u32"), Value(std::uint32_t{0}));
  EXPECT_EQ(data.at("u64"), Value(std::uint64_t{0}));
  EXPECT_EQ(data.at("f32"), Value(JsonFloat32{}));
  EXPECT_EQ(data.at("f64"), Value(JsonFloat64{}));
  EXPECT_EQ(data.at("s"), Value(std::string()));
  EXPECT_EQ(data.at("t"), Value(Time{}));
  EXPECT_EQ(data.at("d"), Value(Duration{}));
  EXPECT_EQ(data.at("covariance"), Value(std::vector<JsonFloat64>(9)));
  // Arrays of uint8 are held as Bytes whether their length is fixed or not: four zero bytes here,
  // none in the next field.
  EXPECT_EQ(data.at("four"), Value(Bytes(4)));
  EXPECT_EQ(data.at("bytes"), Value(Bytes()));
  EXPECT_EQ(data.at("names"), Value(std::vector<std::string>(2)));
  EXPECT_EQ(data.at("flags"), Value(std::vector<bool>()));
  EXPECT_EQ(data.at("stamps"), Value(std::vector<Time>(1)));
  EXPECT_EQ(type->Name(), "demo/All");
  EXPECT_EQ(type->MD5Sum().size(), 32U);
  // The expected figure is three for a field plus three more, 69 for 22 fields, so it changes with
  // the field list above.
  EXPECT_EQ(type->jsonPrealloc(), 22 * 3 + 3);
}

// Message fields hold shared pointers, so two fields could end up sharing one message. The test
// compares addresses, then writes through one pointer and reads through another.
TEST_F(DynamicTypes, NestedMessagesAreSeparateTheirTypesShared) {
  Package("demo", {{"msg/Pair.msg", "geometry_msgs/Point a\ngeometry_msgs/Point b\n"},
                   {"msg/Shape.msg", "Header header\ngeometry_msgs/Point[3] corners\ngeometry_msgs/Point[] more\n"
                                     "Pair pair\n"}});
  auto type = NewDynamicMessageTypeLiteral("demo/Shape");
  ASSERT_TRUE(type.has_value()) << type.error().what();
  // Point is reached through four fields, two in Shape and two in Pair, yet is listed once. The
  // list is sorted, includes the outer type itself and gives short names such as Pair in full.
  EXPECT_EQ(type->NestedTypeNames(),
            (std::vector<std::string>{"demo/Pair", "demo/Shape", "geometry_msgs/Point", "std_msgs/Header"}));

  const MessagePtr m = type->NewDynamicMessage();
  const auto& corners = std::get<MessageList>(m->Data().at("corners"));
  ASSERT_EQ(corners.size(), 3U);
  // Collecting raw addresses shows that the array does not repeat one message: three equal
  // pointers would leave a set of size one.
  std::set<DynamicMessage*> distinct;
  for (const MessagePtr& c : corners) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetDynamicType().Name(), "geometry_msgs/Point");
    EXPECT_EQ(c->Data().at("x"), Value(JsonFloat64{}));
    distinct.insert(c.get());
  }
  EXPECT_EQ(distinct.size(), 3U);
  EXPECT_TRUE(std::get<MessageList>(m->Data().at("more")).empty());

  const MessagePtr pair = std::get<MessagePtr>(m->Data().at("pair"));
  MessagePtr a = std::get<MessagePtr>(pair->Data().at("a"));
  const MessagePtr b = std::get<MessagePtr>(pair->Data().at("b"));
  // This compares the pointers, not the contents, which are equal at this point.
  ASSERT_NE(a, b);
  a->Data()["x"] = JsonFloat64{2.5};
  EXPECT_EQ(b->Data().at("x"), Value(JsonFloat64{0}));
  EXPECT_EQ(std::get<MessagePtr>(m->Data().at("header"))->Data().at("frame_id"), Value(std::string()));

  // A second message of the type is a fresh one.
  const MessagePtr other = type->NewDynamicMessage();
  // The 2.5 written above went into the first message, so a zero here shows that the write did not
  // reach the defaults the type builds from.
  EXPECT_EQ(std::get<MessagePtr>(std::get<MessagePtr>(other->Data().at("pair"))->Data().at("a"))->Data().at("x"),
            Value(JsonFloat64{0}));
}

TEST_F(DynamicTypes, NamesAndFailures) {
  Package("demo", {{"msg/Broken.msg", "demo/Missing m\n"},
                   {"msg/Keys.msg", "int32 a\nstring b\n"}});
  // The bare name Header needs no package and resolves to std_msgs.
  auto header = NewDynamicMessageTypeLiteral("Header");
  ASSERT_TRUE(header.has_value()) << header.error().what();
  EXPECT_EQ(header->Name(), "std_msgs/Header");

  auto keys = newDynamicMessageTypeNested("Keys", "demo");
  ASSERT_TRUE(keys.has_value()) << keys.error().what();
  std::vector<std::string> names;
  // The message is held in a variable because the loop walks a map inside it; a temporary in the
  // loop header could be gone before the first pass.
  const MessagePtr message = keys->NewDynamicMessage();
  for (const auto& [name, value] : message->Data()) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // A registered full name stands as it is, whatever the package.
  auto registered = newDynamicMessageTypeNested("demo/Keys", "other");
  ASSERT_TRUE(registered.has_value()) << registered.error().what();
  EXPECT_EQ(registered->Name(), "demo/Keys");

  EXPECT_EQ(NewDynamicMessageTypeLiteral("demo/Nope").error().what(), "message definition of `demo/Nope` is not found");
  // Broken itself is found, so the error names the nested type that is missing and not the one
  // asked for.
  EXPECT_EQ(NewDynamicMessageTypeLiteral("demo/Broken").error().what(),
            "message definition of `demo/Missing` is not found");
  EXPECT_EQ(NewDynamicMessageTypeFromSpec(nullptr).error().what(), "spec is empty");

  // A default-built type holds no definition but can still be queried: its texts are empty and its
  // messages have no fields.
  const DynamicMessageType none;
  EXPECT_EQ(none.Name(), "");
  EXPECT_EQ(none.MD5Sum(), "");
  EXPECT_TRUE(none.NewDynamicMessage()->Data().empty());
  // Keys has an int32 and a string and no nested type, so this Point field fails in two ways: on a
  // type with no definition, and on a valid type whose nested map lacks it.
  msgdefs::Field stray = msgdefs::NewField("geometry_msgs", "Point", "p", false, 0);
  EXPECT_EQ(none.getNestedTypeFromField(stray).error().what(),
            "cannot get nested type from invalid dynamic message type");
  EXPECT_EQ(keys->getNestedTypeFromField(stray).error().what(),
            "fieldtype: geometry_msgs/Point: nested map does not contain requested field");
}

TEST_F(DynamicTypes, FromSpecAndRecursionThroughTheRegistry) {
  auto ctx = SharedPkgContext();
  // A spec that refers to itself can only come from outside the parser (a
  // parse of it fails on its MD5 sum).
  auto self = msgdefs::NewMsgSpec({msgdefs::NewField("demo", "Loop", "next", false, 0)}, {}, "Loop next\n", "demo/Loop",
                                  {msgdefs::OptionPackageName("demo"), msgdefs::OptionShortName("Loop")});
  ASSERT_TRUE(self.has_value());
  auto spec = std::make_shared<const msgdefs::MsgSpec>(*self);
  ctx->RegisterMsg("demo/Loop", spec);
  // Building Loop needs the type of its field next, which is Loop again and still under
  // construction, so the build stops with an error instead of recursing without end. Building from
  // the spec directly meets the same check.
  EXPECT_EQ(NewDynamicMessageTypeLiteral("demo/Loop").error().what(),
            "type already in nested chain, message is recursive");
  EXPECT_EQ(NewDynamicMessageTypeFromSpec(spec).error().what(), "type already in nested chain, message is recursive");

  // So can a chain deeper than the bound.
  const std::size_t levels = msgdefs::kMaxNestingDepth + 1;
  for (std::size_t i = 0; i < levels; ++i) {
    std::vector<msgdefs::Field> fields;
    // The last level has no fields, so the chain ends there and depth, not recursion, is what
    // fails.
    if (i + 1 < levels) {
      fields.push_back(msgdefs::NewField("deep", fmt::format("L{}", i + 1), "next", false, 0));
    }
    auto level = msgdefs::NewMsgSpec(std::move(fields), {}, "", fmt::format("deep/L{}", i));
    ctx->RegisterMsg(fmt::format("deep/L{}", i), std::make_shared<const msgdefs::MsgSpec>(*level));
  }
  auto deep = NewDynamicMessageTypeLiteral("deep/L0");
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().what().starts_with("message nesting deeper than 100 levels: deep/L0 -> deep/L1 -> "))
      << deep.error().what();
  // Starting one level lower leaves L1 to L100, exactly the bound, which shows that the limit
  // itself is still allowed.
  EXPECT_TRUE(NewDynamicMessageTypeLiteral("deep/L1").has_value()) << "100 levels fit";

  auto point = ctx->LoadMsg("geometry_msgs/Point");
  ASSERT_TRUE(point.has_value());
  // This definition has no file: the text is parsed under the name given here, and its nested
  // types come from the package path.
  auto parsed = ctx->LoadMsgFromString("Header h\ngeometry_msgs/Point p\n", "demo/Wrapper");
  ASSERT_TRUE(parsed.has_value());
  auto wrapper = NewDynamicMessageTypeFromSpec(*parsed);
  ASSERT_TRUE(wrapper.has_value()) << wrapper.error().what();
  EXPECT_EQ(wrapper->NestedTypeNames(),
            (std::vector<std::string>{"demo/Wrapper", "geometry_msgs/Point", "std_msgs/Header"}));
  // Comparing the pointers shows that the type keeps the spec it was given and not a copy.
  EXPECT_EQ(wrapper->spec(), *parsed);
}

TEST_F(DynamicTypes, TheBridgeSwapsThePackagePath) {
  Package("first", {{"msg/Thing.msg", "int32 one\n"}});
  // The same type name gets a different field in a second root, so the field name tells which root
  // answered: one for the old path, two for the new.
  msgdefs::testutil::WritePackage(dir_ / "other/first", "first", {{"msg/Thing.msg", "string two\n"}});
  // Keeping the old context alive also means that the new one cannot take its address, so the
  // later inequality check is sound.
  auto held = SharedPkgContext();
  auto before = NewDynamicMessageTypeLiteral("first/Thing");
  ASSERT_TRUE(before.has_value()) << before.error().what();

  // The slash binds tighter than the plus, so this is two directories joined by a colon. Leaving
  // out dir_/ws hides the first Thing from new builds.
  SetRosPkgPath(dir_ / "std" + ":" + dir_ / "other");
  auto after = NewDynamicMessageTypeLiteral("first/Thing");
  ASSERT_TRUE(after.has_value()) << after.error().what();
  EXPECT_EQ(after->NewDynamicMessage()->Data().count("two"), 1U);
  EXPECT_NE(SharedPkgContext(), held);
  // What was built before, and the context a builder still holds, live on.
  EXPECT_EQ(before->NewDynamicMessage()->Data().count("one"), 1U);
  EXPECT_TRUE(held->LoadMsg("first/Thing").has_value());
}

TEST_F(DynamicTypes, TheEmptyPathIsReadFromTheEnvironment) {
  Package("envpkg", {{"msg/FromEnv.msg", "int32 x\n"}});
  // The variable must be set before the path is emptied and stays set until the test ends, so the
  // build below still runs under it.
  testing::ScopedEnv env("ROS_PACKAGE_PATH", dir_ / "ws");
  SetRosPkgPath("");
  auto type = NewDynamicMessageTypeLiteral("envpkg/FromEnv");
  EXPECT_TRUE(type.has_value()) << type.error().what();
}

TEST_F(DynamicTypes, FirstBuildsFromManyThreadsShareOneContext) {
  Package("demo", {{"msg/Pair.msg", "geometry_msgs/Point a\ngeometry_msgs/Point b\n"}});
  std::vector<std::thread> threads;
  // Both vectors have their full size before a thread starts, so every thread writes its own slot
  // without a lock and no growth moves the slots.
  std::vector<std::shared_ptr<msgdefs::PkgContext>> seen(8);
  std::vector<std::string> sums(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run; the vectors
    // are captured by reference and outlive the threads.
    threads.emplace_back([&, i] {
      auto type = NewDynamicMessageTypeLiteral("demo/Pair");
      sums[i] = type ? type->MD5Sum() : type.error().what();
      seen[i] = SharedPkgContext();
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(sums[i], sums[0]);
  }
  // Eight equal error texts would pass the comparison above; the length of an MD5 sum in hex rules
  // that out.
  EXPECT_EQ(sums[0].size(), 32U) << sums[0];

  // Builds racing with swaps each see one whole context.
  threads.clear();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        auto type = NewDynamicMessageTypeLiteral("demo/Pair");
        EXPECT_TRUE(type.has_value()) << type.error().what();
      }
    });
  }
  for (int n = 0; n < 20; ++n) {
    // Each swap sets the same two directories, so demo/Pair can be found before and after it, and
    // a failed build points to the race itself.
    SetRosPkgPath(dir_ / "std" + ":" + dir_ / "ws");
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

}  // namespace
}  // namespace tarvo::ros
