/*
 * Tests service calls and the request decoder by feeding them payloads and comparing the queued
 * responses, decoded values and published schemas with expected ones. Queue and Req supply the
 * inputs, ExpectResponses takes responses off a queue in order, and ExpectDecodes runs a table of
 * payloads against one Request declaration. Several tests check one declaration both by decoding
 * and by its schema, so a change that moves the two apart shows up. The declarations shared
 * between tests are static and reached through const references, so no test can alter them for
 * another.
 */
#include "internal/shared/integration/service_call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "internal/shared/integration/request.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::integration {
namespace {

// Uses the channel's default capacity. The tests send first and read afterwards, so that capacity
// has to hold all the responses of a test, four of them in the stamped call's case.
types::CallableResponseQueue Queue() { return std::make_shared<Channel<types::CallableResponse>>(); }

// The endpoint is null and the transaction id is always tx-7. ExpectResponses and several tests
// compare against that same id, so it has to change in all of them together.
std::shared_ptr<types::CallableRequest> Req(std::string payload) {
  return std::make_shared<types::DefaultCallableRequest>(nullptr, std::move(payload), "tx-7",
                                                         std::map<std::string, std::string>{}, time::Now());
}

// One expected response. The transaction id is left out because ExpectResponses checks it against
// the one Req sets.
struct Want {
  types::CallableResultStatus status;
  std::string message;
  std::string payload;
};

// The responses waiting on the queue are these, in order, each under the
// request's transaction.
void ExpectResponses(const types::CallableResponseQueue& queue, const std::vector<Want>& want) {
  // Takes one response off the queue for each expectation and leaves any surplus where it is, so a
  // test that must rule out extra responses makes its own try_receive afterwards. Several callers
  // come here after the stream was closed and rely on queued responses still being readable then.
  for (const auto& w : want) {
    auto got = queue->try_receive();
    // A fatal check leaves only this helper, not the calling test. It is needed because the lines
    // below read through got.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, w.status);
    EXPECT_EQ(got->Msg, w.message);
    EXPECT_EQ(got->Payload, w.payload);
    EXPECT_EQ(got->TxID, "tx-7");
  }
}

TEST(ServiceCall, TheBodyIsReadAsOutsideText) {
  // The limit is 512 levels: 512 brackets sit exactly on it and must parse, 600 are past it. Both
  // strings are balanced, so depth alone decides between them.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string at_bound = std::string(512, '[') + std::string(512, ']');
  // The error is looked for as a part of the refusal's text, not compared whole, and is ignored
  // when ok is true.
  struct Case {
    std::string payload;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,2]})", true, ""},
      {at_bound, true, ""},
      {deep, false, "JSON nested deeper than 512 levels"},
      // Unbalanced: refused by the bound, never handed to the parser.
      {std::string(100000, '{'), false, "JSON nested deeper than 512 levels"},
      {"{\"a\":", false, "parse error"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters because one payload is 100000 characters long and would swamp the
    // test's output.
    SCOPED_TRACE(c.payload.substr(0, 20));
    // Nothing is sent here, but the call still needs a real queue, since its destructor closes it.
    const ServiceCall call(Context(), Req(c.payload), Queue());
    auto body = call.Body();
    // Fatal, because the error is read below for the refused cases and exists only when there is
    // no value.
    ASSERT_EQ(body.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(body.error().what().find(c.error), std::string::npos) << body.error().what();
    }
  }
}

// The inner scope ends the call before the responses are compared, so the queue can be seen open
// after the last send and closed after the destructor. Sending Answer after Fail shows that the
// call does not stop at the first final response: both go out, in the order they were sent.
// Keeping to one final response is therefore up to the handler.
TEST(ServiceCall, AnswersFailsAndReportsProgressUnderTheRequestsTransaction) {
  auto queue = Queue();
  {
    const ServiceCall call(Context(), Req(R"({"text":"hi"})"), queue);
    EXPECT_EQ(call.TxID(), "tx-7");
    // Body parses the stored payload anew at each call, so reading it here does not use it up.
    EXPECT_EQ((*call.Body())["text"], "hi");
    call.Progress("working.");
    call.Fail("failed to echo; err: gone");
    call.Answer("\"hi\"");
    // A final response does not end the stream by itself. Only the destructor does, which is why
    // this is checked inside the scope.
    EXPECT_FALSE(queue->closed());
  }
  // The call ends the stream when it goes.
  EXPECT_TRUE(queue->closed());
  ExpectResponses(queue, {{types::CallableStatusProgress, "working.", ""},
                          {types::CallableStatusFailed, "failed to echo; err: gone", ""},
                          {types::CallableStatusSuccess, "", "\"hi\""}});
}

// A long call's reporter and a response of its own status go out under the
// call's transaction on the call's stream, before the call ends it.
TEST(ServiceCall, ReportsALongCallAndRespondsWithAnyStatus) {
  auto queue = Queue();
  const Context ctx = Context::Background();
  {
    const ServiceCall call(ctx, Req("{}"), queue);
    call.Respond(types::CallableStatusSuccess, "retrieved manifest successfully", "{}");
    auto reporter = call.Reporter();
    // Stopped straight away, because the reporter sends progress every second by itself and one
    // such response would upset the exact list expected below.
    reporter->StopProgress();
    // The cancellation is wrapped in another error, yet the expected response has the cancelled
    // status and the plain text "context cancelled". The reporter thus looks through the wrapping
    // for the cause and drops the added words. The next error has no such cause and goes out as a
    // failure with its own text.
    reporter->ReportError(Error(core::ErrCanceled).wrap("failed to wait"));
    reporter->ReportError(Error("no pipeline"));
  }
  EXPECT_TRUE(queue->closed());
  ExpectResponses(queue, {{types::CallableStatusSuccess, "retrieved manifest successfully", "{}"},
                          {types::CallableStatusCancelled, "context cancelled", ""},
                          {types::CallableStatusFailed, "no pipeline", ""}});
  // ExpectResponses leaves surplus responses behind, so this is what rules out a stray progress
  // response or a final one sent twice.
  EXPECT_FALSE(queue->try_receive());
}

// A reporter on a context the handler derived from the call's sends on that
// context: once it has ended, a response that finds the stream full gives
// up at once, while the call's own context would still wait for room.
TEST(ServiceCall, AReporterOnTheHandlersOwnContextSendsOnIt) {
  // Room for a single response. The result takes it, so the error after it finds the stream full
  // and must either wait or give up, and that is the difference the test measures.
  auto queue = std::make_shared<Channel<types::CallableResponse>>(1);
  // Bounded, so a reporter on the wrong context fails the test rather than hangs it.
  auto [call_ctx, end_call] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  const auto start = std::chrono::steady_clock::now();
  {
    const ServiceCall call(call_ctx, Req("{}"), queue);
    // A child of the call's context: cancelling it leaves the call's own context running.
    auto [own, cancel_own] = WithCancel(call.Ctx());
    auto reporter = call.Reporter(own);
    // Keeps a progress response from taking the one place meant for the result.
    reporter->StopProgress();
    reporter->ReportResult("1");  // fills the stream
    // The order matters. Cancelled any earlier, the result too would be sent on an ended context,
    // and the test could no longer count on it being queued.
    cancel_own();
    reporter->ReportErrorS("late");
  }
  // A send waiting on the call's context would give up only when its 20 seconds are over.
  // Finishing in under 10 shows that the cancelled context was the one used, with plenty of slack
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  end_call();
  ExpectResponses(queue, {{types::CallableStatusSuccess, "", "1"}});
  EXPECT_FALSE(queue->try_receive());
}

// A call given its start carries that moment on every response it sends;
// any other call stamps each response when it is sent.
TEST(ServiceCall, AStampedCallsResponsesCarryItsStart) {
  // An hour in the past, so that a response stamped at the moment of sending cannot match it by
  // chance.
  const time::TimePoint start = time::Now() - std::chrono::hours(1);
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped);
    auto queue = Queue();
    // Taken before the call is made, so a response stamped on sending cannot be earlier. The
    // comparison below allows equality, as the clock need not have moved on in between.
    const time::TimePoint before = time::Now();
    {
      // A call can be neither copied nor moved. This compiles because both branches are
      // temporaries of the same type and C++17 builds the chosen one directly in place; passing
      // either through a named variable first would not compile.
      const ServiceCall call = stamped ? ServiceCall(Context(), Req("{}"), queue, start)
                                       : ServiceCall(Context(), Req("{}"), queue);
      // Goes through Progress, Fail, Respond and Answer in turn, so that each of them is seen to
      // carry the stamp.
      call.Progress("working.");
      call.Fail("failed");
      call.Respond(types::CallableStatusSuccess, "done", "{}");
      call.Answer("1");
    }
    // Counted because the loop below would pass without a single check if the queue were empty.
    std::size_t seen = 0;
    while (auto got = queue->try_receive()) {
      ++seen;
      EXPECT_EQ(got->TxID, "tx-7");
      if (stamped) {
        EXPECT_EQ(got->Created, start);
      } else {
        EXPECT_GE(got->Created, before);
      }
    }
    EXPECT_EQ(seen, 4U);
  }
}

TEST(ServiceCall, AMissingRequestIsAnEmptyPayloadWithoutTransaction) {
  auto queue = Queue();
  const ServiceCall call(Context(), nullptr, queue);
  EXPECT_EQ(call.TxID(), "");
  EXPECT_EQ(call.Payload(), "");
  EXPECT_EQ(call.Endpoint(), nullptr);
  // The empty payload is not a JSON text, so the body is an error, not a null value or an empty
  // object. A handler that checks Body needs no separate check for a missing request.
  EXPECT_FALSE(call.Body());
}

TEST(ServiceCall, CarriesTheAddressTheCallWasMadeTo) {
  auto endpoint = std::make_shared<types::TarvoURI>();
  endpoint->Path.Topic = "call/get";
  endpoint->Query = types::QueryMap{{"enc", {"RAW"}}};
  // Built by hand because Req passes a null endpoint.
  const ServiceCall call(Context(),
                         std::make_shared<types::DefaultCallableRequest>(endpoint, "{}", "tx-8",
                                                                         std::map<std::string, std::string>{},
                                                                         time::Now()),
                         Queue());
  ASSERT_NE(call.Endpoint(), nullptr);
  EXPECT_EQ(call.Endpoint()->Path.Topic, "call/get");
  EXPECT_EQ(call.Endpoint()->Query, endpoint->Query);
}

// One payload with either the exact text of its refusal or the value it decodes to. An empty error
// selects success, so a refusal without a text cannot be written as a case. For refusals params is
// not looked at, and those rows give nullptr; in a row without an error nullptr does count and
// means a decoded null.
struct DecodeCase {
  std::string payload;
  std::string error;  // empty: decoded
  nlohmann::json params;
};

// Each payload decodes to its parameters or is refused with its text.
void ExpectDecodes(const Request& request, const std::vector<DecodeCase>& cases) {
  // The trace holds the first 40 characters of the payload, enough to tell the rows apart without
  // printing the long nested ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    auto params = request.Decode(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(params) << params.error().what();
      // Compares the whole value, so an undeclared member left in, or an absent one filled with
      // null, fails the case. JSON numbers compare by value, so a 20 stored as an integer equals a
      // 20 stored as a floating-point number, and the check cannot tell the two apart.
      EXPECT_EQ(*params, c.params);
    } else {
      ASSERT_FALSE(params);
      // The whole text has to match, quotes and path included, since callers see these words in
      // the failed response.
      EXPECT_EQ(params.error().what(), c.error);
    }
  }
}

// The small declaration that several tests share: one required string and two optional members.
// The empty text of loud is there for the schema test, which expects no description for it.
const Request& EchoRequest() {
  static const Request request({
      {.name = "text", .type = ParamType::kString, .required = true, .text = "what to send"},
      {.name = "times", .type = ParamType::kInteger, .text = "how often"},
      {.name = "loud", .type = ParamType::kBool, .required = false, .text = ""},
  });
  return request;
}

TEST(Request, DecodesDeclaredMembersAndRefusesWithItsTexts) {
  // The undeclared extra is dropped without complaint. An empty payload reads like {} and is
  // refused for the missing text, not as bad JSON. A times of 2.5 is refused, not rounded. The
  // last payload is both cut off and too deep, and the refusal names the depth, which is checked
  // before parsing.
  const std::vector<DecodeCase> cases = {
      {R"({"text":"hi","times":2,"extra":1})", "", {{"text", "hi"}, {"times", 2}}},
      {R"({"text":"hi","loud":true})", "", {{"text", "hi"}, {"loud", true}}},
      {R"({"times":2})", R"(missing required parameter "text")", nullptr},
      {"", R"(missing required parameter "text")", nullptr},
      {R"({"text":5})", R"(parameter "text" must be a string)", nullptr},
      {R"({"text":"hi","times":2.5})", R"(parameter "times" must be an integer)", nullptr},
      {R"({"text":"hi","loud":"yes"})", R"(parameter "loud" must be a boolean)", nullptr},
      {R"(["text"])", "request is not a JSON object", nullptr},
      {std::string(600, '['), "JSON nested deeper than 512 levels", nullptr},
  };
  ExpectDecodes(EchoRequest(), cases);
}

TEST(Request, RefusalsTakeTheFormsOfTheDeclarationsBody) {
  // A decoder whose texts name the JSON type found and the type wanted, null
  // members absent but a null in the map refused, an empty payload read.
  static const Request request(
      {
          {.name = "address", .type = ParamType::kString, .null_is_absent = true},
          {.name = "headers",
           .type = ParamType::kObject,
           .items = {{.type = ParamType::kString}},
           .null_is_absent = true},
          {.name = "code", .type = ParamType::kInteger, .refusal = "bad code"},
      },
      {.empty_is_read = true,
       .mistyped_form = "cannot unmarshal {found} into field '{path}' of type {type}",
       .not_object_form = "cannot unmarshal {found} into an object {other}"});
  // With empty_is_read an empty payload goes to the JSON reader like any other, and the reader's
  // own refusal is expected back unchanged. Taking the text from the reader here keeps the
  // library's wording out of the table.
  const auto empty = canonical_json::Parse("");
  ASSERT_FALSE(empty);
  // Placeholders are filled in one pass. The unknown {other} stays as written, and the header key
  // {type} lands in the path without being expanded in turn. The wrong type of code gives "bad
  // code", so a member's own refusal comes before mistyped_form. In the row where address and
  // headers are null, both drop out and the undeclared other with them, which leaves an empty
  // object.
  const std::vector<DecodeCase> cases = {
      {"", empty.error().what(), nullptr},
      {"[1]", "cannot unmarshal array into an object {other}", nullptr},
      {"null", "cannot unmarshal null into an object {other}", nullptr},
      {R"({"address":1})", "cannot unmarshal number into field 'address' of type string", nullptr},
      {R"({"headers":{"a":"1","{type}":null}})", "cannot unmarshal null into field 'headers.{type}' of type string",
       nullptr},
      {R"({"headers":"x"})", "cannot unmarshal string into field 'headers' of type object", nullptr},
      {R"({"code":"7"})", "bad code", nullptr},
      {R"({"address":null,"headers":null,"other":{}})", "", nlohmann::json::object()},
      {R"({"address":"x","headers":{"a":"1"}})", "", {{"address", "x"}, {"headers", {{"a", "1"}}}}},
  };
  ExpectDecodes(request, cases);
}

TEST(Request, ADeclaredServiceHandsOnlyDecodedRequestsToItsHandler) {
  // A service that keeps texts of its own words the two kinds of refusal
  // apart; one that names none keeps the kit's single form for both.
  const Refusals own{.malformed = "unable to parse request payload; err: ", .invalid = "invalid request: "};
  // Cut off after the colon, so it can never be parsed. Its refusal is fetched through Decode
  // below, because the words after the service's own text come from the reader.
  const std::string unreadable = R"({"text":)";
  const auto reader_text = EchoRequest().Decode(unreadable);
  ASSERT_FALSE(reader_text);
  // own_forms picks the service built with its own refusal texts; answer is the expected payload,
  // empty for a refusal.
  struct Case {
    std::string payload;
    bool own_forms;
    types::CallableResultStatus status;
    std::string message;
    std::string answer;
  };
  // The two kinds of refusal differ in how far reading got. A payload that is no readable JSON
  // object takes the malformed text, and an object with a missing or mistyped member takes the
  // invalid one. The array ["text"] is valid JSON but still counts as malformed, as there are no
  // members to judge. The default service puts "failed to parse request; err: " before both kinds.
  const std::vector<Case> cases = {
      {R"({"text":"hi"})", false, types::CallableStatusSuccess, "", R"("hi")"},
      {R"({"text":"ho"})", true, types::CallableStatusSuccess, "", R"("ho")"},
      {R"({"times":1})", false, types::CallableStatusFailed,
       R"(failed to parse request; err: missing required parameter "text")", ""},
      {R"({"times":1})", true, types::CallableStatusFailed, R"(invalid request: missing required parameter "text")",
       ""},
      {R"({"text":"hi","times":"2"})", true, types::CallableStatusFailed,
       R"(invalid request: parameter "times" must be an integer)", ""},
      {R"(["text"])", false, types::CallableStatusFailed, "failed to parse request; err: request is not a JSON object",
       ""},
      {R"(["text"])", true, types::CallableStatusFailed,
       "unable to parse request payload; err: request is not a JSON object", ""},
      {unreadable, true, types::CallableStatusFailed,
       "unable to parse request payload; err: " + reader_text.error().what(), ""},
  };
  // Both services write to this one record, so its content at the end shows which requests got
  // past decoding.
  std::vector<nlohmann::json> handled;
  const auto handler = [&](const ServiceCall& call, const nlohmann::json& params) {
    handled.push_back(params);
    // dump writes the string as JSON, quotes included, which is why the expected answer is "hi"
    // with its quotes and not the bare word.
    call.Answer(params["text"].dump());
  };
  const auto with_default = DecodedService(EchoRequest(), handler);
  const auto with_own = DecodedService(EchoRequest(), handler, own);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload + (c.own_forms ? " (own forms)" : ""));
    auto queue = Queue();
    (c.own_forms ? with_own : with_default)(Context(), Req(c.payload), queue);
    // The stream is closed by the time the service returns, after a refusal as well as after an
    // answer, so the handler does not have to end it.
    EXPECT_TRUE(queue->closed());
    auto got = queue->try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, c.status);
    EXPECT_EQ(got->Msg, c.message);
    EXPECT_EQ(got->Payload, c.answer);
    // Exactly one response for each request: a refusal is not followed by an answer from the
    // handler.
    EXPECT_FALSE(queue->try_receive());
  }
  // Of the eight payloads only the two that decode reach the handler, in the order they were sent.
  EXPECT_EQ(handled, (std::vector<nlohmann::json>{{{"text", "hi"}}, {{"text", "ho"}}}));
}

TEST(Request, AnEmptyBodyItsDeclarationRefusesTakesTheMalformedForm) {
  // empty_refusal is what sets the empty body apart here. Without it an empty body reads like {},
  // as the cases for EchoRequest show, and would be refused for the missing code.
  static const Request request({{.name = "code", .type = ParamType::kInteger, .required = true}},
                               {.empty_refusal = "no request"});
  const auto service = DecodedService(request, [](const ServiceCall& call, const nlohmann::json&) { call.Answer(""); },
                                      {.malformed = "unreadable: ", .invalid = "invalid: "});
  // The two bodies fail at different stages. The empty one is turned away before there is an
  // object to read, so it takes the malformed text; {} is an object that lacks a required member,
  // so it takes the invalid one.
  for (const auto& [payload, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "unreadable: no request"}, {"{}", R"(invalid: missing required parameter "code")"}}) {
    SCOPED_TRACE(payload);
    auto queue = Queue();
    service(Context(), Req(payload), queue);
    auto got = queue->try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, types::CallableStatusFailed);
    EXPECT_EQ(got->Msg, message);
  }
}

TEST(Request, PublishesTheSchemaOfTheSameDeclaration) {
  // Parsed before it is checked, so the order and spacing of the generated schema do not matter
  // here. BodyText below is compared as text, which also pins the order: properties as declared,
  // with the required list last.
  const auto document = nlohmann::json::parse(EchoRequest().Schema()->GenerateSchema("/echo/send", false));
  EXPECT_EQ(document["$id"], "/echo/send");
  EXPECT_EQ(document["type"], "object");
  EXPECT_EQ(document["required"], nlohmann::json::array({"text"}));
  EXPECT_EQ(document["properties"]["text"]["type"], "string");
  EXPECT_EQ(document["properties"]["text"]["description"], "what to send");
  EXPECT_EQ(document["properties"]["times"]["type"], "integer");
  EXPECT_EQ(document["properties"]["loud"]["type"], "boolean");
  // An empty text leaves the description out altogether instead of publishing an empty one.
  EXPECT_FALSE(document["properties"]["loud"].contains("description"));
  EXPECT_EQ(EchoRequest().BodyText(),
            R"({"type":"object","properties":{"text":{"type":"string","description":"what to send"},)"
            R"("times":{"type":"integer","description":"how often"},"loud":{"type":"boolean"}},"required":["text"]})");
}

// A service with texts of its own: an empty and a malformed body, null read
// as an empty object, a refusal per member (its type wrong or, required, it
// missing), and a number its handler truncates published as an integer.
const Request& OwnTextsRequest() {
  // The published type changes the document only: a channel of 1.5 decodes and reaches the handler
  // as 1.5, though the schema says integer. In the same way published_required set to false
  // removes the required lists from the document, while decoding goes on refusing a request
  // without channel or gain.
  static const Request request(
      {
          {.name = "channel",
           .type = ParamType::kNumber,
           .required = true,
           .refusal = "channel is required",
           .published = ParamType::kInteger},
          {.name = "gain", .type = ParamType::kNumber, .required = true, .refusal = "gain is required"},
          {.name = "note", .type = ParamType::kString},
      },
      {.empty_refusal = "invalid request",
       .malformed_refusal = "failed to unmarshal request",
       .null_is_empty = true,
       .published_nullable = true,
       .published_required = false});
  return request;
}

TEST(Request, AServiceKeepsItsOwnRefusalsAndDocument) {
  // An array, a cut-off object and a payload nested too deep all share malformed_refusal, while
  // the empty payload has a text of its own. null is taken as {} and so fails on the first
  // required member in declared order, channel. A required member's refusal stands both for a
  // wrong type and for its absence: gain gives the same words when it is "2" and when it is not
  // there.
  const std::vector<DecodeCase> cases = {
      {R"({"channel":1.5,"gain":2})", "", {{"channel", 1.5}, {"gain", 2}}},
      {"", "invalid request", nullptr},
      {"{", "failed to unmarshal request", nullptr},
      {"[1]", "failed to unmarshal request", nullptr},
      {std::string(600, '['), "failed to unmarshal request", nullptr},
      {"null", "channel is required", nullptr},
      {R"({"channel":true,"gain":1})", "channel is required", nullptr},
      {R"({"channel":1})", "gain is required", nullptr},
      {R"({"channel":1,"gain":"2"})", "gain is required", nullptr},
      // A member without a text of its own keeps the default one.
      {R"({"channel":1,"gain":2,"note":3})", R"(parameter "note" must be a string)", nullptr},
  };
  ExpectDecodes(OwnTextsRequest(), cases);
  // Without its own texts null is no object.
  EXPECT_EQ(EchoRequest().Decode("null").error().what(), "request is not a JSON object");

  EXPECT_EQ(OwnTextsRequest().BodyText(),
            R"({"type":["object","null"],"properties":{"channel":{"type":"integer"},"gain":{"type":"number"},)"
            R"("note":{"type":"string"}}})");
  const auto document = nlohmann::json::parse(OwnTextsRequest().Schema()->GenerateSchema("/cam/gain", false));
  EXPECT_FALSE(document.contains("required"));
  // Here a nullable body is published as alternatives under anyOf, where BodyText writes a list of
  // types. The object is looked up by its type so that the order of the alternatives does not
  // matter.
  const auto object = std::find_if(document["anyOf"].begin(), document["anyOf"].end(),
                                   [](const nlohmann::json& member) { return member["type"] == "object"; });
  // Fatal, because the lines below read through the iterator; the whole document is printed to
  // show what was generated in its place.
  ASSERT_NE(object, document["anyOf"].end()) << document.dump();
  EXPECT_EQ((*object)["properties"]["channel"]["type"], "integer");
  EXPECT_FALSE(object->contains("required"));
}

// Nested objects, a list of objects, a map of strings and a hint whose
// mistyped parts read as absent.
const Request& RouteRequest(bool null_is_absent) {
  // One builder makes both declarations, so the strict and the lenient one can differ in
  // null_is_absent and in nothing else.
  const auto build = [](bool null_absent) {
    // members lists the named members of an object. items holds a single nameless entry that
    // describes each element of an array or, on an object such as labels, each value of a map
    // whose keys are free.
    return Request(
        {
            {.name = "target",
             .type = ParamType::kObject,
             .required = true,
             .members = {{.name = "name", .type = ParamType::kString, .required = true},
                         {.name = "pose",
                          .type = ParamType::kObject,
                          .members = {{.name = "x", .type = ParamType::kNumber}, {.name = "y", .type = ParamType::kNumber}}}}},
            {.name = "stops",
             .type = ParamType::kArray,
             .text = "in order",
             .items = {{.name = "",
                        .type = ParamType::kObject,
                        .members = {{.name = "kind", .type = ParamType::kString, .required = true, .choices = {"WAIT", "GO"}},
                                    {.name = "seconds",
                                     .type = ParamType::kNumber,
                                     .text = "how long",
                                     .published = ParamType::kInteger}}}}},
            {.name = "labels", .type = ParamType::kObject, .items = {{.name = "", .type = ParamType::kString}}},
            {.name = "hint",
             .type = ParamType::kObject,
             .members = {{.name = "level", .type = ParamType::kInteger, .mistyped_is_absent = true}},
             .mistyped_is_absent = true},
        },
        {.null_is_absent = null_absent});
  };
  // Both are built on the first call and kept; the argument only picks which one is returned.
  static const Request strict = build(false);
  static const Request lenient = build(true);
  return null_is_absent ? lenient : strict;
}

TEST(Request, NestedMembersListsAndMapsDecodeAsDeclared) {
  // Undeclared members are dropped at every depth, so z, more, x, other and extra are all gone
  // from the first result. Refusals give the full path: a dot before a member or a map key, an
  // index in brackets for an element, as in stops[0].kind. Choices match by exact case, so go is
  // not GO. A hint that is a string disappears, but one whose level alone is mistyped stays as an
  // empty object.
  const std::vector<DecodeCase> cases = {
      {R"({"target":{"name":"dock","pose":{"x":1,"z":9},"more":1},"stops":[{"kind":"GO","seconds":2.5,"x":0}],)"
       R"("labels":{"a":"b"},"hint":{"level":3,"other":1},"extra":true})",
       "",
       {{"target", {{"name", "dock"}, {"pose", {{"x", 1}}}}},
        {"stops", {{{"kind", "GO"}, {"seconds", 2.5}}}},
        {"labels", {{"a", "b"}}},
        {"hint", {{"level", 3}}}}},
      {R"({"target":{"name":"a"},"stops":[]})", "", {{"target", {{"name", "a"}}}, {"stops", nlohmann::json::array()}}},
      // A mistyped hint, or a mistyped part of it, reads as absent.
      {R"({"target":{"name":"a"},"hint":"loud"})", "", {{"target", {{"name", "a"}}}}},
      {R"({"target":{"name":"a"},"hint":{"level":"high"}})", "", {{"target", {{"name", "a"}}}, {"hint", nlohmann::json::object()}}},
      {R"({"target":{}})", R"(missing required parameter "target.name")", nullptr},
      {R"({"target":{"name":"a","pose":{"y":"1"}}})", R"(parameter "target.pose.y" must be a number)", nullptr},
      {R"({"target":{"name":"a"},"stops":{}})", R"(parameter "stops" must be an array)", nullptr},
      {R"({"target":{"name":"a"},"stops":[{"kind":"GO"},3]})", R"(parameter "stops[1]" must be an object)", nullptr},
      {R"({"target":{"name":"a"},"stops":[{"kind":"go"}]})", R"(parameter "stops[0].kind" must be one of WAIT, GO)",
       nullptr},
      {R"({"target":{"name":"a"},"stops":[{"seconds":1}]})", R"(missing required parameter "stops[0].kind")", nullptr},
      {R"({"target":{"name":"a"},"labels":{"a":"b","c":1}})", R"(parameter "labels.c" must be a string)", nullptr},
      // Without null_is_absent null is of no type.
      {R"({"target":{"name":"a","pose":null}})", R"(parameter "target.pose" must be an object)", nullptr},
  };
  ExpectDecodes(RouteRequest(false), cases);
  // Absence applies at the level of the null. labels holds only a null entry, so the entry goes
  // and the empty map stays, while stops, null itself, is gone. For a required member reading as
  // absent means missing, so a null target is refused as missing and not as being of the wrong
  // type.
  const std::vector<DecodeCase> null_cases = {
      {R"({"target":{"name":"a","pose":null},"labels":{"a":null},"stops":null})", "",
       {{"target", {{"name", "a"}}}, {"labels", nlohmann::json::object()}}},
      {R"({"target":{"name":null}})", R"(missing required parameter "target.name")", nullptr},
      {R"({"target":null})", R"(missing required parameter "target")", nullptr},
      // An element of a list is no member: null there is still refused.
      {R"({"target":{"name":"a"},"stops":[null]})", R"(parameter "stops[0]" must be an object)", nullptr},
  };
  ExpectDecodes(RouteRequest(true), null_cases);
}

TEST(Request, NestedMembersArePublishedInTheirOrderWithTheirOwnRequiredLists) {
  // The text also shows what is not published: the choices of kind, the type of the values in
  // labels and the leniency of hint. seconds appears as an integer although decoding takes 2.5.
  // Each object has its own required list, placed after its properties, so the one of target names
  // only name.
  EXPECT_EQ(RouteRequest(false).BodyText(),
            R"({"type":"object","properties":{"target":{"type":"object","properties":{"name":{"type":"string"},)"
            R"("pose":{"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"}}}},"required":["name"]},)"
            R"("stops":{"type":"array","description":"in order","items":{"type":"object","properties":{)"
            R"("kind":{"type":"string"},"seconds":{"type":"integer","description":"how long"}},"required":["kind"]}},)"
            R"("labels":{"type":"object"},"hint":{"type":"object","properties":{"level":{"type":"integer"}}}},)"
            R"("required":["target"]})");
  const auto document = nlohmann::json::parse(RouteRequest(false).Schema()->GenerateSchema("/route", false));
  EXPECT_EQ(document["properties"]["target"]["properties"]["pose"]["properties"]["y"]["type"], "number");
  EXPECT_EQ(document["properties"]["target"]["required"], nlohmann::json::array({"name"}));
  const auto& stops = document["properties"]["stops"];
  EXPECT_EQ(stops["type"], "array");
  EXPECT_EQ(stops["description"], "in order");
  EXPECT_EQ(stops["items"]["properties"]["seconds"]["type"], "integer");
  EXPECT_EQ(stops["items"]["required"], nlohmann::json::array({"kind"}));
  // A service that lists no required members lists none at any depth; a
  // hidden member is read and not published.
  const Request quiet({{.name = "box",
                        .type = ParamType::kObject,
                        .members = {{.name = "side", .type = ParamType::kNumber, .required = true},
                                    {.name = "lid", .type = ParamType::kBool, .hidden = true}}},
                       {.name = "tag", .type = ParamType::kString, .required = true, .hidden = true}},
                      {.published_required = false});
  // side is required as well, yet box shows no required list: published_required works on the
  // whole declaration, nested objects included.
  EXPECT_EQ(quiet.BodyText(),
            R"({"type":"object","properties":{"box":{"type":"object","properties":{"side":{"type":"number"}}}}})");
  EXPECT_FALSE(nlohmann::json::parse(quiet.Schema()->GenerateSchema("/box", false))["properties"].contains("tag"));
  // Hiding affects the document alone. lid is still checked for its type, and a request without
  // tag is still refused, so a caller can be told of a member that the schema does not mention.
  ExpectDecodes(quiet, {{R"({"tag":"t","box":{"side":1,"lid":true}})", "", {{"tag", "t"}, {"box", {{"side", 1}, {"lid", true}}}}},
                        {R"({"tag":"t","box":{"side":1,"lid":1}})", R"(parameter "box.lid" must be a boolean)", nullptr},
                        {R"({"box":{"side":1}})", R"(missing required parameter "tag")", nullptr}});
  const Request listed({{.name = "tag", .type = ParamType::kString, .required = true, .hidden = true},
                        {.name = "note", .type = ParamType::kString, .required = true}});
  // Both members are required, but the list names only note, so it never refers to a property the
  // document leaves out.
  EXPECT_EQ(listed.BodyText(), R"({"type":"object","properties":{"note":{"type":"string"}},"required":["note"]})");
  // Choices hold strings only: a number declared with them is read as one.
  const Request counted({{.name = "count", .type = ParamType::kInteger, .choices = {"1"}}});
  ExpectDecodes(counted, {{R"({"count":2})", "", {{"count", 2}}}});
}

// A member of several types: a value of any of them is kept as it is (an
// array's elements unchecked), one of none refused with every type named;
// the list is published in declared order, nested members as well.
TEST(Request, AMemberOfSeveralTypesKeepsAnyOfThemAndPublishesTheList) {
  // type gives the first accepted type and also the others. That order is kept in the published
  // list and in the refusals, which read "an array or a string" for two and use commas with a last
  // "or" for three.
  static const Request request({
      {.name = "message", .type = ParamType::kArray, .also = {ParamType::kString}, .required = true, .text = "bytes"},
      {.name = "limits",
       .type = ParamType::kObject,
       .members = {{.name = "n", .type = ParamType::kString, .also = {ParamType::kInteger, ParamType::kBool}}}},
  });
  // message declares no items, so 36 and "x" may stand side by side in it. null is none of the
  // listed types and is refused as mistyped, while only an absent message counts as missing. An
  // empty string is a value like any other. For limits.n 7 passes as an integer, but 1.5 is
  // neither that, a string nor a boolean.
  ExpectDecodes(request, {
                             {R"({"message":"$GPGGA"})", "", {{"message", "$GPGGA"}}},
                             {R"({"message":[36,"x"]})", "", {{"message", {36, "x"}}}},
                             {R"({"message":{"a":1}})", R"(parameter "message" must be an array or a string)", nullptr},
                             {R"({"message":null})", R"(parameter "message" must be an array or a string)", nullptr},
                             {R"({})", R"(missing required parameter "message")", nullptr},
                             {R"({"message":"","limits":{"n":7}})", "", {{"message", ""}, {"limits", {{"n", 7}}}}},
                             {R"({"message":"","limits":{"n":1.5}})",
                              R"(parameter "limits.n" must be a string, an integer or a boolean)", nullptr},
                         });
  const auto document = nlohmann::json::parse(request.Schema()->GenerateSchema("/gnss/passthrough", false));
  // JSON arrays compare in order, so this also pins array before string.
  EXPECT_EQ(document["properties"]["message"], (nlohmann::json{{"type", {"array", "string"}}, {"description", "bytes"}}));
  EXPECT_EQ(document["properties"]["limits"]["properties"]["n"]["type"],
            (nlohmann::json{"string", "integer", "boolean"}));
  EXPECT_EQ(request.BodyText(),
            R"({"type":"object","properties":{"message":{"type":["array","string"],"description":"bytes"},)"
            R"("limits":{"type":"object","properties":{"n":{"type":["string","integer","boolean"]}}}},)"
            R"("required":["message"]})");
}

// Forms that name a nested member by its own key, quote an integer's value
// and name an element's type as the service calls it; bounds refused with
// the default texts or the body's own, published beside the type.
TEST(Request, BoundsAndTheFormsOfKeyValueAndTypeName) {
  // Both requests below are built from this one list, so a difference in their refusals comes from
  // the forms alone. A bound may be given on one side only: gain has just a minimum, level just a
  // maximum. The type_name of the elements of parts shows up where a form asks for {type}.
  const std::vector<Param> params = {
      {.name = "label", .type = ParamType::kString},
      {.name = "box",
       .type = ParamType::kObject,
       .members = {{.name = "side", .type = ParamType::kInteger, .minimum = 0, .maximum = 65535}}},
      {.name = "parts",
       .type = ParamType::kArray,
       .items = {{.type = ParamType::kObject,
                  .members = {{.name = "n", .type = ParamType::kInteger, .maximum = INT64_MAX}},
                  .type_name = "part"}}},
      {.name = "gain", .type = ParamType::kNumber, .text = "dB", .minimum = -3},
      {.name = "level", .type = ParamType::kInteger, .maximum = 9},
      {.name = "tone", .type = ParamType::kInteger, .refusal = "tone is 1 to 3", .minimum = 1, .maximum = 3},
      {.name = "count", .type = ParamType::kInteger, .minimum = 0, .bounds_published = false},
  };
  static const Request plain(params);
  // integer_form covers an integer member both when its type is wrong and when a bound is broken.
  // For side the values "1", 1.5 and 65536 all end in the same words. bounds_form is left for
  // numbers that are not declared as integers, here gain.
  static const Request formed(params, {.mistyped_form = "cannot unmarshal {found} into \"{key}\" ({path}) of type {type}",
                                       .integer_form = "cannot unmarshal {found} {value} into \"{key}\" as an integer",
                                       .bounds_form = "{key} must be within [{minimum}, {maximum}], got {value}"});
  // Bounds are inclusive: a side of 65535 passes and 65536 does not. Integers beyond the signed
  // 64-bit range must not wrap. Read as signed, 9223372036854775808 would turn negative and slip
  // under the maximum of n, and 18446744073709551615 would become -1 and fail the minimum of
  // count; the first is refused and the second accepted.
  ExpectDecodes(plain, {
                           {R"({"box":{"side":65535},"parts":[{"n":9223372036854775807}],"gain":-3,"level":-8})", "",
                            {{"box", {{"side", 65535}}}, {"parts", {{{"n", INT64_MAX}}}}, {"gain", -3}, {"level", -8}}},
                           {R"({"box":{"side":65536}})", R"(parameter "box.side" must be from 0 to 65535)", nullptr},
                           {R"({"box":{"side":-1}})", R"(parameter "box.side" must be from 0 to 65535)", nullptr},
                           {R"({"parts":[{"n":9223372036854775808}]})", R"(parameter "parts[0].n" must be at most 9223372036854775807)",
                            nullptr},
                           {R"({"gain":-3.5})", R"(parameter "gain" must be at least -3)", nullptr},
                           {R"({"level":10})", R"(parameter "level" must be at most 9)", nullptr},
                           {R"({"box":{"side":"1"}})", R"(parameter "box.side" must be an integer)", nullptr},
                           // A member's own refusal stands for its bounds too.
                           {R"({"tone":4})", "tone is 1 to 3", nullptr},
                           {R"({"tone":"4"})", "tone is 1 to 3", nullptr},
                           // Bounds left out of the document are checked all the same.
                           {R"({"count":-1})", R"(parameter "count" must be at least 0)", nullptr},
                           {R"({"count":18446744073709551615})", "", {{"count", 18446744073709551615ULL}}},
                       });
  // A tone of 0 takes integer_form although the member has a refusal of its own, which the plain
  // request uses for the same member. integer_form thus comes before a member's refusal, unlike
  // mistyped_form, which gives way to it in the "bad code" case further up. {key} is the last name
  // alone, side, where {path} would give box.side.
  ExpectDecodes(formed,
                {
                    {R"({"label":{}})", R"(cannot unmarshal object into "label" (label) of type string)", nullptr},
                    {R"({"box":{"side":"1"}})", R"(cannot unmarshal string "1" into "side" as an integer)", nullptr},
                    {R"({"box":{"side":1.5}})", R"(cannot unmarshal number 1.5 into "side" as an integer)", nullptr},
                    {R"({"box":{"side":65536}})", R"(cannot unmarshal number 65536 into "side" as an integer)", nullptr},
                    {R"({"box":[]})", R"(cannot unmarshal array into "box" (box) of type object)", nullptr},
                    // An element takes its array's key and its own type's name.
                    {R"({"parts":[{},null]})", R"(cannot unmarshal null into "parts" (parts[1]) of type part)", nullptr},
                    {R"({"parts":[{"n":true}]})", R"(cannot unmarshal boolean true into "n" as an integer)", nullptr},
                    // A number that is no integer keeps the bounds form, an
                    // absent bound left empty.
                    {R"({"gain":-4})", "gain must be within [-3, ], got -4", nullptr},
                    {R"({"gain":"x"})", R"(cannot unmarshal string into "gain" (gain) of type number)", nullptr},
                    {R"({"tone":0})", R"(cannot unmarshal number 0 into "tone" as an integer)", nullptr},
                });
  // count shows only its type, because bounds_published holds its minimum back. The maximum of n
  // keeps all its digits, which it would lose as a floating-point number: the nearest double to
  // INT64_MAX is 9223372036854775808.
  EXPECT_EQ(plain.BodyText(),
            R"({"type":"object","properties":{"label":{"type":"string"},"box":{"type":"object","properties":{)"
            R"("side":{"type":"integer","minimum":0,"maximum":65535}}},"parts":{"type":"array","items":{)"
            R"("type":"object","properties":{"n":{"type":"integer","maximum":9223372036854775807}}}},)"
            R"("gain":{"type":"number","description":"dB","minimum":-3},"level":{"type":"integer","maximum":9},)"
            R"("tone":{"type":"integer","minimum":1,"maximum":3},"count":{"type":"integer"}}})");
  const auto document = nlohmann::json::parse(plain.Schema()->GenerateSchema("/box", false));
  EXPECT_EQ(document["properties"]["box"]["properties"]["side"]["minimum"], 0);
  EXPECT_EQ(document["properties"]["box"]["properties"]["side"]["maximum"], 65535);
  EXPECT_EQ(document["properties"]["gain"]["minimum"], -3);
  // A bound that was not declared is left out of the document, not written as null or as some
  // extreme value.
  EXPECT_FALSE(document["properties"]["gain"].contains("maximum"));
  EXPECT_FALSE(document["properties"]["label"].contains("minimum"));
  EXPECT_FALSE(document["properties"]["count"].contains("minimum"));
}

// A number its handler takes whole: the fraction dropped before the bounds
// are checked, the ends of the 64-bit range standing for numbers beyond
// it; a text that must not be empty; the refusal worded for a handler that
// answers it itself.
TEST(Request, TruncatedNumbersNonEmptyTextsAndRefusalsInTheServicesForm) {
  static const Request request(
      {{.name = "power",
        .type = ParamType::kNumber,
        .refusal = "power must be an integer",
        .published = ParamType::kInteger,
        .minimum = 1,
        .maximum = 32,
        .truncated = true},
       {.name = "mode", .type = ParamType::kString, .refusal = "mode must be a non-empty string", .non_empty = true},
       {.name = "far", .type = ParamType::kInteger, .truncated = true}},
      {.null_is_empty = true, .bounds_form = "{key} must be between {minimum} and {maximum}, got {value}"});
  // The fraction is cut toward zero. 32.9 becomes 32 and passes, while 0.9 and -0.5 both become 0
  // and are refused, with that 0 and not the number sent as the value in the text. 1e300 is
  // brought to 9223372036854775807 before the bounds see it. A wrong type for power takes the
  // member's refusal, a broken bound the body's bounds_form. For mode one text serves both the
  // empty string and the wrong type.
  ExpectDecodes(request, {
                             {R"({"power":20.7,"mode":"HT20"})", "", {{"power", 20}, {"mode", "HT20"}}},
                             {R"({"power":32.9})", "", {{"power", 32}}},
                             {R"({"power":0.9})", "power must be between 1 and 32, got 0", nullptr},
                             {R"({"power":-0.5})", "power must be between 1 and 32, got 0", nullptr},
                             {R"({"power":1e300})", "power must be between 1 and 32, got 9223372036854775807", nullptr},
                             {R"({"power":-1e300})", "power must be between 1 and 32, got -9223372036854775808", nullptr},
                             {R"({"power":18446744073709551615})",
                              "power must be between 1 and 32, got 9223372036854775807", nullptr},
                             {R"({"power":"20"})", "power must be an integer", nullptr},
                             {R"({"mode":""})", "mode must be a non-empty string", nullptr},
                             {R"({"mode":5})", "mode must be a non-empty string", nullptr},
                             // Truncation reads numbers only: an integer's type is still checked first.
                             {R"({"far":2.5})", R"(parameter "far" must be an integer)", nullptr},
                             {R"({"far":-7})", "", {{"far", -7}}},
                         });
  EXPECT_EQ(request.BodyText(), R"({"type":"object","properties":{"power":{"type":"integer","minimum":1,"maximum":32},)"
                                R"("mode":{"type":"string"},"far":{"type":"integer"}}})");

  std::vector<std::string> noted;
  // An empty invalid text means that such refusals come back without anything in front. noted
  // receives the bare refusal in both cases: "request is not a JSON object" is noted without the
  // "invalid request: " that the returned error carries.
  const Refusals forms{.malformed = "invalid request: ",
                       .invalid = "",
                       .noted = [&](const Error& refusal) { noted.push_back(refusal.what()); }};
  // With the forms passed in, Decode returns the refusal already worded and sends nothing itself,
  // so the caller is free to decide how to answer.
  const auto decoded = request.Decode(R"({"power":5})", forms);
  ASSERT_TRUE(decoded) << decoded.error().what();
  EXPECT_EQ(*decoded, (nlohmann::json{{"power", 5}}));
  const auto invalid = request.Decode(R"({"power":50})", forms);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().what(), "power must be between 1 and 32, got 50");
  const auto malformed = request.Decode("[]", forms);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().what(), "invalid request: request is not a JSON object");
  // Three payloads were decoded and two are noted: the accepted power of 5 leaves no trace.
  EXPECT_EQ(noted, (std::vector<std::string>{"power must be between 1 and 32, got 50", "request is not a JSON object"}));
}

// Defaults: read in place of an absent member (a null one too where null
// reads as absent), so a required member with one is never missing; or
// published only, the member left absent.
TEST(Request, DefaultsArePublishedAndReadInPlaceOfAbsentMembers) {
  // box has no default of its own. The false of loud is filled in only inside a box that was sent,
  // so {} decodes without a box, while "box":{} comes back as a box with loud set to false.
  static const Request request(
      {{.name = "path", .type = ParamType::kString, .required = true, .default_value = ""},
       {.name = "tries", .type = ParamType::kInteger, .text = "at most", .maximum = 5, .default_value = 3},
       {.name = "mode", .type = ParamType::kString, .default_value = "FAST|SLOW", .default_unread = true},
       {.name = "box",
        .type = ParamType::kObject,
        .members = {{.name = "loud", .type = ParamType::kBool, .default_value = false}}}},
      {.null_is_absent = true});
  ExpectDecodes(request, {
                             {"{}", "", {{"path", ""}, {"tries", 3}}},
                             {R"({"path":null,"tries":null,"mode":null})", "", {{"path", ""}, {"tries", 3}}},
                             {R"({"path":"a","tries":5,"mode":"FAST","box":{}})", "",
                              {{"path", "a"}, {"tries", 5}, {"mode", "FAST"}, {"box", {{"loud", false}}}}},
                             // A default is no licence for a value of the wrong type or bounds.
                             {R"({"path":7})", R"(parameter "path" must be a string)", nullptr},
                             {R"({"tries":6})", R"(parameter "tries" must be at most 5)", nullptr},
                         });
  // An empty string and false are published as defaults like any other value; they do not count as
  // having none. path stays in the required list even though decoding never misses it, so the
  // document asks for more than the decoder insists on. The default stands after the description
  // and before the bounds.
  EXPECT_EQ(request.BodyText(),
            R"({"type":"object","properties":{"path":{"type":"string","default":""},)"
            R"("tries":{"type":"integer","description":"at most","default":3,"maximum":5},)"
            R"("mode":{"type":"string","default":"FAST|SLOW"},)"
            R"("box":{"type":"object","properties":{"loud":{"type":"boolean","default":false}}}},"required":["path"]})");
  const auto document = nlohmann::json::parse(request.Schema()->GenerateSchema("/defaults", false));
  EXPECT_EQ(document["properties"]["tries"]["default"], 3);
  EXPECT_EQ(document["properties"]["mode"]["default"], "FAST|SLOW");
  EXPECT_EQ(document["required"], nlohmann::json::array({"path"}));
}

// A service that logs its refusals hears each of them once, before the
// answer, and none of the requests it takes.
TEST(Request, ADeclaredServiceTellsWhoNotesItsRefusals) {
  std::vector<std::string> noted;
  const auto service = DecodedService(
      EchoRequest(), [](const ServiceCall& call, const nlohmann::json&) { call.Answer(""); },
      {.malformed = "bad: ", .invalid = "bad: ", .noted = [&](const Error& refusal) { noted.push_back(refusal.what()); }});
  // One request that is taken, one with a mistyped member and one that is no object. Each must get
  // a response, whether or not it was noted.
  for (const char* payload : {R"({"text":"hi"})", R"({"text":1})", "[]"}) {
    auto queue = Queue();
    service(Context(), Req(payload), queue);
    ASSERT_TRUE(queue->try_receive());
  }
  // Both forms put "bad: " in front of the answer, yet the noted texts come without it. The
  // accepted request adds no entry.
  EXPECT_EQ(noted, (std::vector<std::string>{R"(parameter "text" must be a string)", "request is not a JSON object"}));
}

// Names matched without regard to case and read in the payload's order
// (upper case before lower case): the first refused in that order is the
// refusal, naming the key as spelled and the type as its callers know it; of
// two spellings the later stands unless it reads as absent; a missing
// required member is refused after every present one; a null in the map is
// an empty text. Read in declared order, the first declared refused wins.
TEST(Request, MembersMatchedWithoutRegardToCaseInThePayloadsOrder) {
  // The flag changes the order of reading and nothing else: both declarations match names without
  // regard to case.
  const auto declare = [](bool payload_order) {
    return Request(
        {
            {.name = "timeout", .type = ParamType::kInteger, .null_is_absent = true, .type_name = "int"},
            {.name = "address", .type = ParamType::kString, .required = true, .null_is_absent = true},
            {.name = "headers",
             .type = ParamType::kObject,
             .items = {{.type = ParamType::kString, .null_is_empty = true}},
             .null_is_absent = true,
             .type_name = "map[string]string"},
            {.name = "proxy",
             .type = ParamType::kObject,
             .members = {{.name = "hostName", .type = ParamType::kString}},
             .null_is_absent = true},
        },
        {.mistyped_form = "cannot unmarshal {found} into field {path} of type {type}",
         .names_fold_case = true,
         .payload_order = payload_order});
  };
  static const Request sorted = declare(true);
  static const Request declared = declare(false);
  // The payload's order is that of its sorted keys, as nlohmann::json keeps them, not that of the
  // text: with timeout written first, address is still the one refused. ADDRESS sorts before
  // address, so b is read later and stands. Of HEADERS and headers the later replaces the earlier
  // whole, and X is gone. Decoded members take the declared spelling, hostName for HOSTNAME, while
  // refusals keep the caller's. A missing member has no spelling in the payload and is named as
  // declared.
  ExpectDecodes(sorted,
                {
                    {R"({"ADDRESS":"a","address":"b"})", "", {{"address", "b"}}},
                    {R"({"Address":"a","address":null})", "", {{"address", "a"}}},
                    {R"({"address":"a","HEADERS":{"X":"1"},"headers":{"y":null}})", "",
                     {{"address", "a"}, {"headers", {{"y", ""}}}}},
                    {R"({"address":"a","Proxy":{"HOSTNAME":"h","port":1},"extra":[]})", "",
                     {{"address", "a"}, {"proxy", {{"hostName", "h"}}}}},
                    {R"({"timeout":"5","address":7})",
                     "cannot unmarshal number into field address of type string", nullptr},
                    {R"({"timeout":"5","Address":7})",
                     "cannot unmarshal number into field Address of type string", nullptr},
                    {R"({"address":"a","TimeOut":1.5})", "cannot unmarshal number into field TimeOut of type int",
                     nullptr},
                    {R"({"address":"a","Headers":[]})",
                     "cannot unmarshal array into field Headers of type map[string]string", nullptr},
                    {R"({"address":"a","Headers":{"k":1}})", "cannot unmarshal number into field Headers.k of type string",
                     nullptr},
                    {R"({"address":"a","proxy":{"HostName":2}})",
                     "cannot unmarshal number into field proxy.HostName of type string", nullptr},
                    // Missing is refused only after the present members are read.
                    {R"({"timeout":"5"})", "cannot unmarshal string into field timeout of type int", nullptr},
                    {R"({"timeout":5,"ADDRESS":null})", R"(missing required parameter "address")", nullptr},
                });
  // The payload with both members mistyped now names timeout, which is declared first. The choice
  // between two spellings does not depend on the flag: the b of address still wins over the a of
  // ADDRESS.
  ExpectDecodes(declared, {
                              {R"({"timeout":"5","address":7})", "cannot unmarshal string into field timeout of type int",
                               nullptr},
                              {R"({"ADDRESS":"a","address":"b","Timeout":3})", "", {{"address", "b"}, {"timeout", 3}}},
                              {R"({"headers":{}})", R"(missing required parameter "address")", nullptr},
                          });
  // Without the folding a spelling of another case is no member.
  static const Request exact({{.name = "address", .type = ParamType::kString, .required = true}},
                             {.payload_order = true});
  // Address counts as an undeclared member here and is skipped, which leaves the required address
  // missing. The refusal does not mention the near match.
  ExpectDecodes(exact, {{R"({"Address":"a"})", R"(missing required parameter "address")", nullptr},
                        {R"({"address":"a","b":1})", "", {{"address", "a"}}}});
}

// A body of one value: a bare text or an object with members of its own,
// any other JSON reading as absent; the members' own texts refuse, an
// element outside its bounds as one of another type; published as the one type
// its declaration names, whole documents with the id in front.
TEST(Request, ABodyOfOneValueIsReadRefusedAndPublishedAsThatValue) {
  const std::string bytes = "not bytes";
  // The body as a whole is declared the way a member is, with its types, its members and its
  // leniency. Since mistyped_is_absent lets any other JSON through as null, a handler of such a
  // request has to expect null besides a string and an object.
  static const Request request = Request::OneValue(
      {.type = ParamType::kObject,
       .also = {ParamType::kString},
       .published = ParamType::kObject,
       .members = {{.name = "data",
                    .type = ParamType::kArray,
                    .also = {ParamType::kString},
                    .refusal = "not data",
                    .items = {{.type = ParamType::kInteger, .refusal = "not bytes", .minimum = 0, .maximum = 255}}}},
       .mistyped_is_absent = true},
      {.malformed_refusal = "unreadable", .empty_is_read = true});
  // For 5, null and [1] the nullptr is the decoded value, not an unused field. The leniency
  // belongs to the body alone: data is refused for 5 and for null, with its own text, and a bad
  // element with the text of the element. Elements run from 0 to 255 with both ends allowed. 1.0
  // is refused although its value is whole, because it is not written as an integer.
  ExpectDecodes(request, {
                             {R"("AAEC")", "", "AAEC"},
                             {R"({"data":"AAEC","x":1})", "", {{"data", "AAEC"}}},
                             {R"({"data":[0,255]})", "", {{"data", {0, 255}}}},
                             {R"({"x":1})", "", nlohmann::json::object()},
                             {"5", "", nullptr},
                             {"null", "", nullptr},
                             {"[1]", "", nullptr},
                             {"", "unreadable", nullptr},
                             {"{", "unreadable", nullptr},
                             {R"({"data":5})", "not data", nullptr},
                             {R"({"data":null})", "not data", nullptr},
                             {R"({"data":[1,256]})", bytes, nullptr},
                             {R"({"data":[-1]})", bytes, nullptr},
                             {R"({"data":[18446744073709551615]})", bytes, nullptr},
                             {R"({"data":[1.0]})", bytes, nullptr},
                             {R"({"data":["a"]})", bytes, nullptr},
                         });
  // published replaces the whole list of types, so the body shows object alone, while data, which
  // has none, lists both of its types. The type and bounds of the elements in data are not
  // published.
  EXPECT_EQ(request.BodyText(), R"({"type":"object","properties":{"data":{"type":["array","string"]}}})");
  // Document writes the id, the schema's address and the hidden flag in front of the same members
  // that BodyText gives. The flag appears because a second argument is passed; the call without
  // one further down has no hidden entry.
  EXPECT_EQ(request.Document("/gnss/write", false),
            R"({"$id":"/gnss/write","$schema":"https://json-schema.org/draft-07/schema#","hidden":false,)"
            R"("type":"object","properties":{"data":{"type":["array","string"]}}})");
  const auto document = nlohmann::json::parse(request.Schema()->GenerateSchema("/gnss/write", false));
  EXPECT_EQ(document["type"], "object");
  EXPECT_EQ(document["properties"]["data"]["type"], (nlohmann::json{"array", "string"}));
  // A declaration of no members is the document of a response without a body.
  EXPECT_EQ(Request({}).Document("/gnss/write"),
            R"({"$id":"/gnss/write","$schema":"https://json-schema.org/draft-07/schema#","type":"object",)"
            R"("properties":{}})");

  // A text alone, refused by the kit's texts under the value's name.
  static const Request text = Request::OneValue({.name = "line", .type = ParamType::kString});
  // The decoded value is the string itself, with no object around it. The name line only serves
  // the refusal and does not appear in the published text.
  ExpectDecodes(text, {{R"("x")", "", "x"}, {"5", R"(parameter "line" must be a string)", nullptr}});
  EXPECT_EQ(text.BodyText(), R"({"type":"string"})");
}

TEST(Request, DecodeOrRefuseAnswersTheRefusalAsItStands) {
  auto queue = Queue();
  // Both calls in this test share the queue and live to its end, so the stream is still open when
  // the second request is decoded.
  const ServiceCall refused(Context(), Req(R"({"channel":1})"), queue);
  // The refusal is sent on the call by DecodeOrRefuse itself, and the empty result only tells the
  // caller to stop. A caller that failed the call again would send a second final response.
  EXPECT_FALSE(OwnTextsRequest().DecodeOrRefuse(refused));
  // Takes the refusal off the queue before the second request is decoded, so that the last check
  // of the test concerns that request alone.
  ExpectResponses(queue, {{types::CallableStatusFailed, "gain is required", ""}});
  const ServiceCall decoded(Context(), Req(R"({"channel":1,"gain":0.5})"), queue);
  const auto params = OwnTextsRequest().DecodeOrRefuse(decoded);
  ASSERT_TRUE(params);
  EXPECT_EQ((*params)["gain"], 0.5);
  // A request that decodes sends nothing; the answer is left to the caller.
  EXPECT_FALSE(queue->try_receive());
}

}  // namespace
}  // namespace tarvo::integration
