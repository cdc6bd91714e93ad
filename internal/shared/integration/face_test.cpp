/*
 * Checks the ownership bookkeeping of Face, the forwarding of a face placed in front of another,
 * and the exact text of the documents written for services and topics. The registration tests run
 * against a face that turns each definition, removal and send into a line of text; Take returns
 * the lines and empties the list, so an expectation covers what happened since the previous Take.
 * The document tests need no face: they run tables of cases and compare whole strings, member
 * order included.
 */
#include "internal/shared/integration/face.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/mutex.h"
#include "internal/shared/integration/documents.h"
#include "internal/shared/integration/forwarding_face.h"
#include "internal/shared/integration/topic.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::integration {
namespace {

// Records every definition and removal as one line, in order.
class RecordingFace final : public Face {
 public:
  // Answers from the set a test fills, which lets the same topic be tried first without and then
  // with a subscriber.
  bool CheckForTopicSubscribers(std::string_view topic) override { return subscribed.contains(std::string(topic)); }
  bool CheckSubscriber(std::string_view) override { return false; }
  void DefineControl(const std::string& topic, ControlCallback) override { note("define control " + topic); }
  void DefineService(const std::string& name, bool, std::shared_ptr<const schema::JsonType>,
                     std::shared_ptr<const schema::JsonType>, ServiceCallback) override {
    note("define service " + name);
  }
  void DefineTelemetry(const std::string& topic, bool hidden) override {
    note("define topic " + topic + (hidden ? " hidden" : ""));
  }
  // Overridden beside the two-argument form because the base version would drop the schema and
  // call that one; the line could then not show that a schema arrived.
  void DefineTelemetry(const std::string& topic, bool hidden,
                       const std::shared_ptr<const schema::JsonType>& schema) override {
    note("define topic " + topic + (hidden ? " hidden" : "") + (schema ? " with its schema" : ""));
  }
  void DefineDraftTelemetry(const std::string& topic, bool hidden, std::string_view draft,
                            const std::shared_ptr<const schema::JsonType>& schema) override {
    // The conditionals need their parentheses: + binds tighter than ?:, so without them the whole
    // text so far would become the condition.
    note("define topic " + topic + (hidden ? " hidden" : "") + (schema ? " with its schema" : "") + " in " +
         std::string(draft));
  }
  std::string GetCallsign() override { return "robot-1"; }
  logging::Logger GetLogger(std::string_view) override { return logging::Nop(); }
  std::string GetProjectID() override { return "proj"; }
  std::vector<std::string> GetSubscribers() override { return {}; }
  std::optional<tarvo::types::QueryMap> QueryFromSource(std::string_view) override { return std::nullopt; }
  void RegisterSubscribersCallback(const std::string& name, SubscriberCallback callback) override {
    // An empty callback is how Face takes a name back, so it is written as an unregistration. That
    // makes the undo of a callback visible in the lines.
    note((callback ? "register callback " : "unregister callback ") + name);
  }
  void RemoveControl(const std::string& topic) override { note("remove control " + topic); }
  void RemoveService(const std::string& name) override { note("remove service " + name); }
  void RemoveTelemetry(const std::string& topic) override { note("remove topic " + topic); }
  // SendTelemetryObject is not overridden, so objects pass through the base version and end up
  // here as their JSON tree.
  void SendTelemetry(const std::string& topic, const nlohmann::json& value) override {
    note("send " + topic + " " + value.dump());
  }
  std::optional<std::string> TopicFromSource(std::string_view) override { return std::nullopt; }

  std::vector<std::string> Take() {
    const core::MutexLock lock(mu_);
    // The exchange hands out the lines and leaves an empty list in one step under the lock, so no
    // line is lost or reported twice.
    return std::exchange(lines_, {});
  }

  std::set<std::string> subscribed;

 private:
  void note(std::string line) {
    const core::MutexLock lock(mu_);
    lines_.push_back(std::move(line));
  }
  core::Mutex mu_;
  std::vector<std::string> lines_ TARVO_GUARDED_BY(mu_);
};

using Lines = std::vector<std::string>;

// Registers one entry of each kind, in the order service, control, topic, callback. The tests
// expect the removals in exactly the reverse order, so a change here changes their expected lines
// too.
void AddEverything(Face& face, Owner owner, const std::string& prefix) {
  face.AddService(owner, prefix + "/start", false, nullptr, nullptr, [](auto&&...) {});
  face.AddControl(owner, prefix + "/control", [](const auto&) { return Ok(); });
  face.AddTopic(owner, prefix + "/state", true);
  face.AddSubscribersCallback(owner, prefix, [](const std::string&, bool) {});
}

TEST(FaceRegistrations, RemoveAllUndoesOneOwnersDefinitionsLatestFirst) {
  RecordingFace face;
  // An owner is only an address. Both values are 0 and are not read; what counts is that two
  // variables alive at the same time have different addresses.
  const int a = 0;
  const int b = 0;
  AddEverything(face, &a, "a");
  AddEverything(face, &b, "b");
  EXPECT_EQ(face.Take(), (Lines{"define service a/start", "define control a/control", "define topic a/state hidden",
                                "register callback a", "define service b/start", "define control b/control",
                                "define topic b/state hidden", "register callback b"}));

  face.RemoveAll(&a);
  EXPECT_EQ(face.Take(), (Lines{"unregister callback a", "remove topic a/state", "remove control a/control",
                                "remove service a/start"}));
  // The owner is forgotten; an owner that defined nothing has nothing to undo.
  face.RemoveAll(&a);
  const int stranger = 0;
  // This address was never registered, while a was registered and then forgotten. Both take the
  // same early return in RemoveAll and leave no line.
  face.RemoveAll(&stranger);
  EXPECT_TRUE(face.Take().empty());

  face.RemoveAll(&b);
  EXPECT_EQ(face.Take(), (Lines{"unregister callback b", "remove topic b/state", "remove control b/control",
                                "remove service b/start"}));
}

TEST(FaceRegistrations, ANameDefinedAgainBelongsToItsLatestOwner) {
  RecordingFace face;
  const int first = 0;
  const int second = 0;
  face.AddTopic(&first, "shared/state", false);
  face.AddTopic(&first, "first/only", false);
  // Takes "shared/state" away from first, whose list keeps only "first/only". RemoveAll for first
  // must therefore leave the shared topic standing.
  face.AddTopic(&second, "shared/state", false);
  // The same owner defining a name twice undoes it once.
  face.AddService(&second, "reset", false, nullptr, nullptr, [](auto&&...) {});
  // The second call replaces the entry of the first instead of adding one, so second holds
  // "shared/state" and one "reset", and undoing them gives two lines, not three.
  face.AddService(&second, "reset", false, nullptr, nullptr, [](auto&&...) {});
  (void)face.Take();

  face.RemoveAll(&first);
  EXPECT_EQ(face.Take(), (Lines{"remove topic first/only"}));
  face.RemoveAll(&second);
  EXPECT_EQ(face.Take(), (Lines{"remove service reset", "remove topic shared/state"}));
}

// One topic of an owner is taken back alone, and only by its owner.
TEST(FaceRegistrations, RemoveTopicTakesBackOneTopicOfItsOwner) {
  RecordingFace face;
  const int owner = 0;
  const int other = 0;
  face.AddTopic(&owner, "units/a", false);
  face.AddTopic(&owner, "units/b", false);
  (void)face.Take();
  // Two ways to miss: other has no entries at all, and owner has entries but none named "units/c".
  // Neither may reach RemoveTelemetry.
  face.RemoveTopic(&other, "units/a");
  face.RemoveTopic(&owner, "units/c");
  EXPECT_TRUE(face.Take().empty());
  face.RemoveTopic(&owner, "units/a");
  EXPECT_EQ(face.Take(), (Lines{"remove topic units/a"}));
  // Shows that the removed topic was also forgotten: only "units/b" is left to undo, and "units/a"
  // is not removed a second time.
  face.RemoveAll(&owner);
  EXPECT_EQ(face.Take(), (Lines{"remove topic units/b"}));
}

TEST(FaceRegistrations, AnEmptySubscriberCallbackRemovesTheNameAtOnce) {
  RecordingFace face;
  const int owner = 0;
  face.AddSubscribersCallback(&owner, "demands", [](const std::string&, bool) {});
  // The null callback erases the remembered entry and passes the unregistration on at once.
  // RemoveAll then finds nothing to undo for the name, so the expected list ends after two lines.
  face.AddSubscribersCallback(&owner, "demands", nullptr);
  face.RemoveAll(&owner);
  EXPECT_EQ(face.Take(), (Lines{"register callback demands", "unregister callback demands"}));
}

// An object whose JSON tree is built only when asked for.
class CountingObject final : public tarvo::types::PayloadObject {
 public:
  explicit CountingObject(int& built) : built_(built) {}
  // The method is const but can still count, because constness of the object does not extend to
  // the int that the reference member names.
  Result<nlohmann::json> ToJSONValue() const override {
    ++built_;
    return nlohmann::json{{"level", 3}};
  }

 private:
  // Refers to the test's own counter, which must outlive the object; the tests declare the counter
  // before they create one.
  int& built_;
};

TEST(FaceTopics, ADeclaredTopicIsSentOnlyToSubscribersAndEncodedOnlyForThem) {
  RecordingFace face;
  const int owner = 0;
  constexpr Topic kLevel{"echo/level"};
  kLevel.Declare(face, &owner);
  int built = 0;
  // Nobody subscribes yet, so the object must be neither sent nor encoded: the count stays 0 and
  // the definition is the only line.
  kLevel.Publish(face, std::make_shared<CountingObject>(built));
  EXPECT_EQ(built, 0);
  EXPECT_EQ(face.Take(), (Lines{"define topic echo/level"}));

  face.subscribed.insert("echo/level");
  kLevel.Publish(face, std::make_shared<CountingObject>(built));
  // A null object is dropped even though the topic now has a subscriber: it adds no line and the
  // count stays at 1.
  kLevel.Publish(face, std::shared_ptr<const tarvo::types::PayloadObject>());
  EXPECT_EQ(built, 1);
  kLevel.Publish(face, nlohmann::json(1));
  EXPECT_EQ(face.Take(), (Lines{R"(send echo/level {"level":3})", "send echo/level 1"}));
}

// A function rather than a ready schema, because the constexpr topics below can hold a function's
// address but not a shared pointer to an object made at run time.
std::shared_ptr<const schema::JsonType> ModeSchema() { return std::make_shared<const schema::JsonString>(); }

// A declaration that names its Part's draft is defined in it, with its
// schema and hiding; one that names none keeps the face's form.
TEST(FaceTopics, ADeclarationInItsPartsDraftIsDefinedInThatDraft) {
  RecordingFace face;
  const int owner = 0;
  // The three declarations cover a draft with a schema, a draft with hiding but no schema, and a
  // schema without a draft. The last must reach the schema form of DefineTelemetry, whose line
  // names no draft.
  constexpr Topic kMode{.name = "echo/mode", .schema = ModeSchema, .draft = kDraft04};
  constexpr Topic kOpen{.name = "echo/open", .hidden = true, .draft = kDraft04};
  constexpr Topic kLevel{.name = "echo/level", .schema = ModeSchema};
  for (const Topic* topic : {&kMode, &kOpen, &kLevel}) {
    topic->Declare(face, &owner);
  }
  EXPECT_EQ(face.Take(), (Lines{"define topic echo/mode with its schema in http://json-schema.org/draft-04/schema#",
                                "define topic echo/open hidden in http://json-schema.org/draft-04/schema#",
                                "define topic echo/level with its schema"}));
  // A draft topic is remembered as an ordinary topic, so all three are removed the same way, the
  // latest first.
  face.RemoveAll(&owner);
  EXPECT_EQ(face.Take(), (Lines{"remove topic echo/level", "remove topic echo/open", "remove topic echo/mode"}));
}

// A gate in front of a face that lets every service through but "blocked".
class Gate final : public ForwardingFace {
 public:
  using ForwardingFace::ForwardingFace;
  void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                     std::shared_ptr<const schema::JsonType> response, ServiceCallback callback) override {
    // Stops only the definition. AddService has already noted the name under its owner by the time
    // this runs, so "blocked" is still part of what RemoveAll undoes.
    if (name != "blocked") {
      ForwardingFace::DefineService(name, hidden, std::move(request), std::move(response), std::move(callback));
    }
  }
};

TEST(ForwardingFace, PassesEverythingOnButWhatItChangesAndUndoesItsOwnersThroughTheInnerFace) {
  RecordingFace inner;
  Gate gate(inner);
  const int owner = 0;
  // The Add methods are not virtual: called on the gate they fill the gate's own ledger, and only
  // the Define and Register calls travel on to inner.
  AddEverything(gate, &owner, "a");
  gate.AddService(&owner, "blocked", false, nullptr, nullptr, [](auto&&...) {});
  gate.AddTopic(&owner, "a/level", false, std::make_shared<const schema::JsonObject>());
  gate.AddDraftTopic(&owner, "a/mode", true, "draft-x", std::make_shared<const schema::JsonString>());
  EXPECT_EQ(inner.Take(), (Lines{"define service a/start", "define control a/control", "define topic a/state hidden",
                                 "register callback a", "define topic a/level with its schema",
                                 "define topic a/mode hidden with its schema in draft-x"}));
  // The registrations are the forwarder's: the inner face has none of them.
  inner.RemoveAll(&owner);
  EXPECT_TRUE(inner.Take().empty());

  inner.subscribed.insert("a/state");
  EXPECT_TRUE(gate.CheckForTopicSubscribers("a/state"));
  EXPECT_FALSE(gate.CheckForTopicSubscribers("a/other"));
  EXPECT_EQ(gate.GetCallsign(), "robot-1");
  EXPECT_EQ(gate.GetProjectID(), "proj");
  int built = 0;
  // Of the two sends only "a/state" has a subscriber in inner, so one object is encoded and one
  // line written; the other is dropped before its tree is built.
  gate.SendTelemetryObject("a/state", std::make_shared<CountingObject>(built));
  gate.SendTelemetryObject("a/other", std::make_shared<CountingObject>(built));
  EXPECT_EQ(built, 1);
  EXPECT_EQ(inner.Take(), (Lines{R"(send a/state {"level":3})"}));

  gate.RemoveAll(&owner);
  // The reverse of the order of registration on the gate. "remove service blocked" appears
  // although inner saw no definition of it, since the gate holds back definitions and not
  // removals.
  EXPECT_EQ(inner.Take(), (Lines{"remove topic a/mode", "remove topic a/level", "remove service blocked", "unregister callback a", "remove topic a/state",
                                 "remove control a/control", "remove service a/start"}));
}

// Each form writes the documents its kinds publish: the first form a
// "hidden" member everywhere and the id as it stands; the domain form a
// response without it and cleaned ids; a declared topic schema is written
// in its domain's form under either, and the instance named wins.
TEST(Documents, EachFormWritesTheDocumentsOfItsKinds) {
  const auto object = std::make_shared<const schema::JsonObject>(schema::JsonObject().WithProperty("id", schema::JsonString()));
  // The part shared by the expected texts. It stands right after "$id" because the members are
  // sorted by name and "$" comes before the letters.
  const std::string s = R"("$schema":"https://json-schema.org/draft-07/schema#")";
  struct Case {
    const char* name;
    Documents documents;
    bool hidden;
    std::string request, response, open_topic, declared_topic;
  };
  // The name passed in is "/reboot", with its own slash. Joined as it stands to "/dish/" it gives
  // "/dish//reboot"; the cleaned form gives "/dish/reboot". The flagged cases show both, since a
  // topic with a declared schema has the cleaned id even there. In the last case "roof" replaces
  // the "dish" passed to each call.
  const std::vector<Case> cases = {
      {"flagged", {}, false, R"({"$id":"/dish//reboot",)" + s + R"(,"hidden":false,"type":"null"})",
       R"({"$id":"/dish//reboot",)" + s + R"(,"hidden":false,"properties":{"id":{"default":"","type":"string"}},"type":"object"})",
       R"({"$id":"/dish//reboot",)" + s + R"(,"hidden":false,"type":"object"})",
       R"({"$id":"/dish/reboot",)" + s + R"(,"hidden":false,"properties":{"id":{"default":"","type":"string"}},"type":"object"})"},
      {"flagged hidden", {}, true, R"({"$id":"/dish//reboot",)" + s + R"(,"hidden":true,"type":"null"})",
       R"({"$id":"/dish//reboot",)" + s + R"(,"hidden":true,"properties":{"id":{"default":"","type":"string"}},"type":"object"})",
       R"({"$id":"/dish//reboot",)" + s + R"(,"hidden":true,"type":"object"})",
       R"({"$id":"/dish/reboot",)" + s + R"(,"hidden":true,"properties":{"id":{"default":"","type":"string"}},"type":"object"})"},
      {"domain, named instance", {.form = DocumentForm::kDomain, .instance = "roof"}, true,
       R"({"$id":"/roof/reboot",)" + s + R"(,"hidden":true,"type":"null"})",
       R"({"$id":"/roof/reboot",)" + s + R"(,"properties":{"id":{"default":"","type":"string"}},"type":"object"})",
       R"({"$id":"/roof/reboot",)" + s + R"(,"hidden":true,"type":"object"})",
       R"({"$id":"/roof/reboot",)" + s + R"(,"hidden":true,"properties":{"id":{"default":"","type":"string"}},"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request schema is null on purpose: its document must carry the type "null", while the
    // response carries the members of object.
    const auto definition = ServiceDefinition(c.documents, "dish", "/reboot", c.hidden, nullptr, object);
    EXPECT_EQ(definition->Schema.RequestSchema, c.request);
    EXPECT_EQ(definition->Schema.ResponseSchema, c.response);
    EXPECT_EQ(TopicDocument(c.documents, "dish", "/reboot", c.hidden, nullptr), c.open_topic);
    EXPECT_EQ(TopicDocument(c.documents, "dish", "/reboot", c.hidden, object), c.declared_topic);
  }
}

// A Part's own draft: "$id" as it stands under the instance (the form's
// cleaning and flag are not applied), the draft, the schema's members and
// "hidden" only when set; a schema without a JSON form leaves its members out.
TEST(Documents, ADraftDocumentIsTheIdTheDraftAndTheSchemasMembers) {
  const std::string d4 = R"("$schema":"http://json-schema.org/draft-04/schema#")";
  // Writes the type and nothing else, unlike JsonString, whose document also has a default, as the
  // "id" property in the cases shows.
  const auto text = TypeOnlySchema("string");
  const auto object = std::make_shared<const schema::JsonObject>(schema::JsonObject().WithProperty("id", schema::JsonString()));
  // JSON has no number for NaN, so this schema cannot be written. Its case expects a document of
  // "$id" and "$schema" alone, without even a type.
  const auto unwritable = std::make_shared<const schema::JsonObject>(
      schema::JsonObject().WithProperty("n", schema::JsonNum().WithKeyword("maximum", std::nan(""))));
  nlohmann::ordered_json board = {{"type", "object"}};
  // "temperature" goes in before "input_voltage", against the alphabet, so a writer that sorted
  // the members would fail the ordered cases. For the same reason "type" is set before
  // "properties".
  board["properties"]["temperature"] = {{"type", "number"}};
  board["properties"]["input_voltage"] = {{"type", "number"}};
  const auto ordered = OrderedSchema(board);
  struct Case {
    const char* name;
    Documents documents;
    std::string topic;
    bool hidden;
    std::shared_ptr<const schema::JsonType> schema;
    std::string document;
  };
  // The second case asks for the domain form and still expects "/arc//reboot": a draft document
  // takes only the instance from the documents' settings, not the form.
  const std::vector<Case> cases = {
      {"a type alone", {}, "capture/state", false, text, R"({"$id":"/arc/capture/state",)" + d4 + R"(,"type":"string"})"},
      {"the open object, hidden, the id uncleaned", {.form = DocumentForm::kDomain}, "/reboot", true, nullptr,
       R"({"$id":"/arc//reboot",)" + d4 + R"(,"hidden":true,"type":"object"})"},
      {"members, the instance named", {.instance = "roof"}, "status", false, object,
       R"({"$id":"/roof/status",)" + d4 + R"(,"properties":{"id":{"default":"","type":"string"}},"type":"object"})"},
      {"no JSON form", {}, "odd", false, unwritable, R"({"$id":"/arc/odd",)" + d4 + "}"},
      // Members in the Part's order, nested ones too; the flag before them.
      {"ordered members", {}, "board", false, ordered,
       R"({"$id":"/arc/board",)" + d4 + R"(,"type":"object","properties":{"temperature":{"type":"number"},)"
       R"("input_voltage":{"type":"number"}}})"},
      {"ordered members, hidden", {.instance = "roof"}, "board", true, ordered,
       R"({"$id":"/roof/board",)" + d4 + R"(,"hidden":true,"type":"object","properties":{"temperature":)"
       R"({"type":"number"},"input_voltage":{"type":"number"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets the instance "arc", so an id that starts with "/roof/" shows that the
    // instance named in the documents won.
    EXPECT_EQ(DraftTopicDocument(c.documents, "arc", c.topic, c.hidden, kDraft04, c.schema), c.document);
  }
  // Elsewhere the ordered members read as a schema of the same members.
  const auto elsewhere = nlohmann::json::parse(ordered->GenerateSchema("/arc/board", false));
  // Converting to plain json sorts the members on both sides, so this compares names and contents
  // and says nothing about order.
  EXPECT_EQ(elsewhere["properties"], nlohmann::json(board["properties"]));
}

}  // namespace
}  // namespace tarvo::integration
