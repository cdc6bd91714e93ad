// The flow-builder script classes through the native runtime of a flow:
// files, duplicates, the compiled folder and its manifest, and publishing
// through the host's service caller.
#include "internal/flow/providers/native/class_flowBuilder/class_flowBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/flow/providers/native/class_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::providers::native::classtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Make looks these paths up in the loader, so they must match the registered entry points exactly:
// the package name, a dot, then "construct_class_" and the class.
constexpr const char* kBuilder = "flow-builder.construct_class_FlowBuilder";
constexpr const char* kFileSpec = "flow-builder.construct_class_FileSpec";

// The base constructor has already started the native runtime and the flow when these members are
// built, so TMPDIR takes effect only for what reads it later, which a compile does at its call.
struct FlowBuilderClasses : ClassFlow {
  // Compiled folders go below a folder of the test's own.
  tarvo::testing::TempDir tmp;
  // Declared after tmp because its initializer reads tmp.path(); members are built in the order of
  // their declaration and destroyed in reverse.
  tarvo::testing::ScopedEnv tmpdir{"TMPDIR", tmp.path()};

  // Returns null when createFile fails, because Object drops the error; the test then fails at the
  // first use of the object.
  SymbolPtr Created(const SymbolPtr& b, const std::string& name, const std::string& provider, const std::string& content) {
    return Object(Call(b, "createFile", {Value::Of(name), Value::Of(provider), Value::Of(content)}));
  }
  // A failed compile is recorded but does not stop the test: the caller gets an empty string and
  // goes on, so later checks on paths below the folder fail as well.
  std::string Compile(const SymbolPtr& b, const std::string& main) {
    auto r = Call(b, "compile", {Value::Of(main)});
    EXPECT_TRUE(r) << What(r);
    return r && r->holds<std::string>() ? r->get<std::string>() : std::string();
  }
};

// The order of the addFile calls matters throughout: it is the order of the manifest's resources
// and also the order in which files are saved.
TEST_F(FlowBuilderClasses, CompileWritesTheFilesAndAnIndentedManifest) {
  auto b = Make(kBuilder);
  tarvo::testing::TempDir disk;
  tarvo::testing::WriteFile(disk / "map.bin", "\x01\x02 bytes");
  // Puts a resource into the in-memory flow definition of the fixture; reflectFile finds it there
  // further down, not on disk.
  files->files["util.js"] = "exports.x = 1;";

  auto main = Created(b, "main.js", "js", "console.log('<hi>')");
  ASSERT_EQ(What(Call(b, "addFile", {Sym(main)})), "ok");
  // The same file again: kept once, with a warning.
  ASSERT_EQ(What(Call(b, "addFile", {Sym(Created(b, "main.js", "js", "other"))})), "ok");
  // Logged counts over the whole output of the fixture, so the numbers add up: 1 here, and 2 after
  // the second duplicate below.
  EXPECT_EQ(Logged("skipping adding duplicate file"), 1U);
  // Same name, another provider: both kept.
  ASSERT_EQ(What(Call(b, "addFile", {Sym(Created(b, "main.js", "native", "x"))})), "ok");
  // Only the last element of the path becomes the name in the folder, "map.bin" in the manifest
  // below.
  auto local = Object(Call(b, "localFile", {Value::Of(disk / "map.bin"), Value::Of("static-map")}));
  ASSERT_EQ(What(Call(b, "addFile", {Sym(local)})), "ok");
  // A file spec with an option is not a duplicate of the plain file.
  auto withOption = Make(kFileSpec);
  // Init wraps the existing file object: name, provider and content come from local, and only the
  // options are the wrapper's own. The folder therefore gets map.bin written twice with the same
  // bytes.
  ASSERT_EQ(What(Call(withOption, "Init", {Sym(local)})), "ok");
  ASSERT_EQ(What(Call(withOption, "AddOption",
                      {Value::MapOf({{"b", Value::ListOf({Value::Of(1.0)})}, {"a", Value::Of("<&>")}})})),
            "ok");
  ASSERT_EQ(What(Call(b, "addFile", {Sym(withOption)})), "ok");
  // An equal option (lists compared by content): a duplicate.
  auto sameOption = Make(kFileSpec);
  ASSERT_EQ(What(Call(sameOption, "Init", {Sym(local)})), "ok");
  // The same members as above in the other order, and a list that is a separate object, so a
  // comparison by order or by pointer would miss this duplicate.
  ASSERT_EQ(What(Call(sameOption, "AddOption",
                      {Value::MapOf({{"a", Value::Of("<&>")}, {"b", Value::ListOf({Value::Of(1.0)})}})})),
            "ok");
  ASSERT_EQ(What(Call(b, "addFile", {Sym(sameOption)})), "ok");
  EXPECT_EQ(Logged("skipping adding duplicate file"), 2U);
  auto reflected = Object(Call(b, "reflectFile", {Value::Of("util.js"), Value::Of("js")}));
  ASSERT_EQ(What(Call(b, "addFile", {Sym(reflected)})), "ok");

  // The argument is split at "/": "main.js/main" becomes ["main.js", "main"], which the manifest
  // holds both as "main" and as the entry of the "main" signal.
  const std::string folder = Compile(b, "main.js/main");
  EXPECT_THAT(folder, StartsWith(tmp.path() + "/"));
  // Compared as text, not as parsed JSON, so this pins the order of the members, the indent of two
  // blanks, the escapes and the lack of a final newline.
  EXPECT_EQ(tarvo::testing::ReadFile(folder + "/manifest.json"),
            R"({
  "main": [
    "main.js",
    "main"
  ],
  "signals": {
    "main": {
      "entry": [
        "main.js",
        "main"
      ]
    }
  },
  "resources": [
    {
      "path": "main.js",
      "provider": "js",
      "runtime": "",
      "options": []
    },
    {
      "path": "main.js",
      "provider": "native",
      "runtime": "",
      "options": []
    },
    {
      "path": "map.bin",
      "provider": "static-map",
      "runtime": "",
      "options": []
    },
    {
      "path": "map.bin",
      "provider": "static-map",
      "runtime": "",
      "options": [
        {
          "a": "\u003c\u0026\u003e",
          "b": [
            1
          ]
        }
      ]
    },
    {
      "path": "util.js",
      "provider": "js",
      "runtime": "",
      "options": []
    }
  ]
})");
  // Saved in order: the later "main.js" overwrote the first.
  EXPECT_EQ(tarvo::testing::ReadFile(folder + "/main.js"), "x");
  // The blank after \x02 ends the hex escape; a hex digit in its place would be read as part of
  // it.
  EXPECT_EQ(tarvo::testing::ReadFile(folder + "/map.bin"), "\x01\x02 bytes");
  EXPECT_EQ(tarvo::testing::ReadFile(folder + "/util.js"), "exports.x = 1;");
  // A name with folder parts needs the folder: the compile fails there.
  ASSERT_EQ(What(Call(b, "addFile", {Sym(Created(b, "lib/x.js", "js", ""))})), "ok");
  // addFile accepted the name, and the error comes only here, when the file is saved. The match is
  // on the start because the rest is the cause from the system.
  EXPECT_THAT(What(Call(b, "compile", {Value::Of("main.js")})),
              StartsWith("flow compilation failed to save filespec: failed to write flow file lib/x.js: "));

  // Each compile makes a folder of its own.
  auto other = Make(kBuilder);
  // A builder without files still compiles: the resources are an empty list, and a main without
  // "/" gives a list of one element.
  const std::string second = Compile(other, "only");
  EXPECT_NE(second, folder);
  EXPECT_EQ(nlohmann::json::parse(tarvo::testing::ReadFile(second + "/manifest.json")),
            nlohmann::json::parse(R"({"main":["only"],"signals":{"main":{"entry":["only"]}},"resources":[]})"));
}

// The table has to run while spec is still without Init, since two of its cases expect that
// refusal; the lines after it give spec a file.
TEST_F(FlowBuilderClasses, FilesAndOptionsRefuseWhatTheyCannotTake) {
  auto b = Make(kBuilder);
  auto spec = Make(kFileSpec);
  // want is the start of the expected text, which leaves room for a cause appended to it, as in
  // the reflectFile case.
  struct Case {
    SymbolPtr object;
    std::string method;
    ValueList args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {b, "addFile", {Value()}, "cannot add nil file"},
           {b, "addFile", {Sym(spec)}, "must call Init before other methods"},
           {spec, "AddOption", {Value::MapOf({})}, "must call Init before other methods"},
           {b, "localFile", {Value::Of("/no/such/file"), Value::Of("js")},
            "unable to stat `/no/such/file` when creating filespec: stat /no/such/file: No such file or directory"},
           {b, "reflectFile", {Value::Of("absent.js"), Value::Of("js")}, "could not get resource content: "},
       }) {
    EXPECT_THAT(What(Call(c.object, c.method, c.args)), StartsWith(c.want)) << c.method;
  }
  ASSERT_EQ(What(Call(spec, "Init", {Sym(Created(b, "a.js", "js", ""))})), "ok");
  // Text, a list, a number and null are refused with one message; an empty list does not pass for
  // an empty dict.
  for (const Value& bad : {Value::Of("text"), Value::ListOf({}), Value::Of(1.0), Value()}) {
    EXPECT_EQ(What(Call(spec, "AddOption", {bad})), "option must be a dict with string keys");
  }
  EXPECT_EQ(What(Call(spec, "Init", {Sym(spec)})), "a file spec cannot wrap itself");
  // A later Init replaces the file, the options stay.
  ASSERT_EQ(What(Call(spec, "AddOption", {Value::StringMapOf({{"k", "v"}})})), "ok");
  // The manifest must show the option set while a.js was wrapped, and the folder must hold b.js
  // with its own content. The option was given as a map of strings, which AddOption takes as well
  // as a map of values.
  ASSERT_EQ(What(Call(spec, "Init", {Sym(Created(b, "b.js", "js", "B"))})), "ok");
  ASSERT_EQ(What(Call(b, "addFile", {Sym(spec)})), "ok");
  const std::string folder = Compile(b, "b.js");
  EXPECT_EQ(tarvo::testing::ReadFile(folder + "/b.js"), "B");
  EXPECT_THAT(tarvo::testing::ReadFile(folder + "/manifest.json"), HasSubstr("\"k\": \"v\""));
}

TEST_F(FlowBuilderClasses, FileNamesFromScriptsStayInsideTheCompiledFolder) {
  // Compiled folders lie directly below tmp, so "../escape.js" would land in tmp itself, and so
  // would "a/../../b.js" if its "a" existed. The absolute name points there too, so the scan at
  // the end would see a file written by any of the three.
  for (const std::string& name : {std::string("../escape.js"), tmp / "abs.js", std::string("a/../../b.js")}) {
    auto b = Make(kBuilder);
    ASSERT_EQ(What(Call(b, "addFile", {Sym(Created(b, name, "js", "evil"))})), "ok");
    EXPECT_THAT(What(Call(b, "compile", {Value::Of("x")})),
                StartsWith("flow compilation failed to save filespec: failed to write flow file " + name + ": "));
  }
  // Only the compile folders, each without the file.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    // A stray file in tmp fails this check; one inside a compile folder fails the next.
    EXPECT_TRUE(entry.is_directory()) << entry.path();
    EXPECT_TRUE(std::filesystem::is_empty(entry.path())) << entry.path();
  }
}

TEST_F(FlowBuilderClasses, ASpecificationThatCannotBeWrittenFailsTheCompile) {
  auto g = Make("visualscript.construct_class_Graph");
  // The graph's name becomes the file name, "nan.graph"; it has no bearing on the failure, which
  // comes from the node's position.
  ASSERT_EQ(What(Call(g, "Init", {Value::Of("nan")})), "ok");
  auto n = Make("visualscript.construct_class_Node");
  ASSERT_EQ(What(Call(n, "Init", {Value::Of("x")})), "ok");
  // JSON has no way to write infinity. Position takes the value without complaint, so the error
  // shows only when the specification is encoded during the compile.
  ASSERT_EQ(What(Call(n, "Position", {Value::Of(std::numeric_limits<double>::infinity()), Value::Of(0.0)})), "ok");
  ASSERT_EQ(What(Call(g, "AddNode", {Sym(n)})), "ok");
  auto spec = Make("visualscript.construct_class_Specification");
  ASSERT_EQ(What(Call(spec, "AddGraph", {Sym(g)})), "ok");
  auto b = Make(kBuilder);
  ASSERT_EQ(What(Call(b, "addFile", {Sym(spec)})), "ok");
  EXPECT_THAT(What(Call(b, "compile", {Value::Of("nan/start")})),
              StartsWith("flow compilation failed to save filespec: could not write specification to file "));
  // The folder was made, and holds neither the document nor a manifest.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_TRUE(std::filesystem::is_empty(entry.path())) << entry.path();
  }
}

TEST_F(FlowBuilderClasses, ACopyOfAFileAlreadyInTheFolderCopiesNothing) {
  tarvo::testing::TempDir dir;
  tarvo::testing::WriteFile(dir / "in.txt", "content");
  auto f = classflowbuilder::NewCopyFileSpec(dir / "in.txt", "js");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Filename(), "in.txt");
  // Source and target are the same file here, though the trailing "/" makes the folder's text
  // differ. Opening the target with truncation would empty the source before it was read.
  ASSERT_TRUE((*f)->Save(Context(), dir.path() + "/"));
  EXPECT_EQ(tarvo::testing::ReadFile(dir / "in.txt"), "content");
  tarvo::testing::TempDir other;
  ASSERT_TRUE((*f)->Save(Context(), other.path()));
  EXPECT_EQ(tarvo::testing::ReadFile(other / "in.txt"), "content");
  std::filesystem::remove(dir / "in.txt");
  // The path existed when the object was made, but Save opens it anew, so a file removed in
  // between is reported at this point. The copy made earlier in the other folder does not help.
  Status gone = (*f)->Save(Context(), other.path());
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().what(), StartsWith("could not open source file to copy from: "));
}

// Only a regular file of bounded size is copied into a compiled folder: a
// FIFO with no writer would hold the compile (and the flow's stop) for
// ever, a device would copy without end.
TEST_F(FlowBuilderClasses, CompileRefusesFilesThatAreNotRegularOrTooLarge) {
  tarvo::testing::TempDir disk;
  const std::string fifo = disk / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string large = disk / "large.bin";
  {
    // Sparse: no disk space is used for it.
    std::ofstream f(large);
  }
  // One byte over the limit: 256 << 20 is 268435456, so the file has 268435457 bytes.
  std::filesystem::resize_file(large, classflowbuilder::kMaxCopiedFileSize + 1);
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {
      {fifo, fifo + " is not a regular file"},
      {"/dev/null", "/dev/null is not a regular file"},
      {large, fmt::format("{} is larger than {} bytes", large, classflowbuilder::kMaxCopiedFileSize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto b = Make(kBuilder);
    // localFile accepts all three, since the paths exist; type and size are refused only by the
    // compile.
    auto local = Object(Call(b, "localFile", {Value::Of(c.path), Value::Of("js")}));
    ASSERT_EQ(What(Call(b, "addFile", {Sym(local)})), "ok");
    // Run on a second thread so that the wait below can be bounded. The future of std::async
    // blocks in its destructor until the call ends, so a stuck compile must be released before
    // leaving the loop body.
    auto compiled = std::async(std::launch::async, [&] { return What(Call(b, "compile", {Value::Of("main")})); });
    // O_NONBLOCK keeps the open from hanging: with no reader waiting it fails at once, and close
    // then gets -1, which only returns an error. ADD_FAILURE does not return, so get() below still
    // collects the result.
    if (compiled.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // A copy that blocks on the FIFO: a writer's close ends it.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << "compile did not return";
    }
    EXPECT_EQ(compiled.get(),
              "flow compilation failed to save filespec: could not open source file to copy from: " + c.cause);
  }
}

// A copy stops between its chunks when the flow ends.
TEST_F(FlowBuilderClasses, ACopyEndsWithItsContext) {
  tarvo::testing::TempDir disk;
  tarvo::testing::WriteFile(disk / "in.txt", "content");
  auto f = classflowbuilder::NewCopyFileSpec(disk / "in.txt", "js");
  ASSERT_TRUE(f);
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before Save starts, so the outcome does not depend on timing: the copy has to notice
  // the context even for a file of seven bytes.
  cancel();
  tarvo::testing::TempDir out;
  Status s = (*f)->Save(ctx, out.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "failed to copy file " + (disk / "in.txt") + ": context canceled");
  // The target must not remain, not even empty, after a copy that was cut short.
  EXPECT_FALSE(std::filesystem::exists(out / "in.txt"));
}

TEST_F(FlowBuilderClasses, PublishSendsTheFolderToThePlatform) {
  auto b = Make(kBuilder);
  ASSERT_EQ(What(Call(b, "addFile", {Sym(Created(b, "main.js", "js", "1"))})), "ok");
  const std::string folder = Compile(b, "main.js/main");

  // Without a manifest nothing is called.
  tarvo::testing::TempDir bare;
  // An existing folder without a manifest and a folder that does not exist give different errors,
  // and both must be found before the service is called.
  EXPECT_EQ(What(Call(b, "publish", {Value::Of(bare.path())})), "manifest file is missing, flow is not publishable");
  EXPECT_THAT(What(Call(b, "publish", {Value::Of(bare / "none")})), StartsWith("failed to list files in " + (bare / "none") + ": "));
  EXPECT_TRUE(host->caller->Calls().empty());

  // Defaults: "Generated on <now>", its id, and "Generated by <flow> on <made>".
  auto r = Call(b, "publish", {Value::Of(folder)});
  ASSERT_TRUE(r) << What(r);
  ASSERT_EQ(host->caller->Calls().size(), 1U);
  auto request = host->caller->Calls()[0];
  EXPECT_EQ(request->Endpoint()->ToCanonical(), "rover7.p-alpha/platform/flow/createFromFolder");
  EXPECT_TRUE(std::regex_match(request->TxID(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(request->Meta().empty());
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");
  // ordered_json keeps the members in the order of the text; plain json would sort them and hide a
  // change of order.
  auto payload = nlohmann::ordered_json::parse(request->Payload());
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "flowId", "description", "path", "type", "templateType"}));
  const std::string name = payload["name"];
  EXPECT_EQ(r->get<std::string>(), name);
  ASSERT_THAT(name, StartsWith("Generated on "));
  // "Generated on " has 13 characters, so the rest is the timestamp. The prefix is asserted first
  // because substr throws when the text is shorter than the offset.
  EXPECT_TRUE(std::regex_match(name.substr(13), stamp)) << name;
  EXPECT_EQ(payload["flowId"], classflowbuilder::MakeFlowID(name));
  EXPECT_EQ(payload["flowId"].get<std::string>().substr(0, 13), "generated-on-");
  const std::string description = payload["description"];
  ASSERT_THAT(description, StartsWith("Generated by f1 on "));
  // "Generated by f1 on " has 19 characters; f1 is the flow that runs the script, not the one
  // being published.
  EXPECT_TRUE(std::regex_match(description.substr(19), stamp)) << description;
  EXPECT_EQ(payload["path"], folder);
  EXPECT_EQ(payload["type"], "");
  EXPECT_EQ(payload["templateType"], "blank");

  ASSERT_EQ(What(Call(b, "flowName", {Value::Of("My Survey Flow")})), "ok");
  ASSERT_EQ(What(Call(b, "flowDescription", {Value::Of("east <yard>")})), "ok");
  ASSERT_EQ(What(Call(b, "publish", {Value::Of(folder)})), "ok");
  // Index 1 is the second recorded call. The text is compared whole, so it pins the compact form
  // and the escaped "<" and ">"; the folder is spliced in unescaped, which works while its path
  // needs no JSON escapes.
  EXPECT_EQ(host->caller->Calls()[1]->Payload(),
            R"({"name":"My Survey Flow","flowId":"my-survey-flow","description":"east \u003cyard\u003e","path":")" +
                folder + R"(","type":"","templateType":"blank"})");

  // The fake caller records a request before refusing it, and the refusal must come back behind
  // the publish prefix.
  host->caller->refuse = "platform unavailable";
  EXPECT_EQ(What(Call(b, "publish", {Value::Of(folder)})),
            "flow publish failed to call the publish service: platform unavailable");
}

TEST(FlowBuilderTexts, TimestampsAndFlowIds) {
  // The zone is read again once the test's own is gone.
  struct Reset {
    // reset is declared before tz and so destroyed after it: TZ has been put back by the time
    // tzset reads it.
    ~Reset() { ::tzset(); }
  } reset;
  tarvo::testing::ScopedEnv tz("TZ", "EST5");
  ::tzset();
  using namespace std::chrono;
  // 02:04:09.750 UTC on 5 March is 21:04:09 on 4 March in a zone five hours behind, so the date
  // changes too. The 750 ms are cut off, not rounded up to :10.
  const auto t = sys_days{year{2026} / 3 / 5} + hours{2} + minutes{4} + seconds{9} + milliseconds{750};
  EXPECT_EQ(classflowbuilder::FormatTimestamp(t), "2026-03-04T21:04:09");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(classflowbuilder::FormatTimestamp(t), "2026-03-05T02:04:09");
  EXPECT_EQ(classflowbuilder::MakeFlowID("Generated on 2026-03-05T02:04:09"), "generated-on-2026-03-05t02:04:09");
  // Blanks are neither trimmed nor merged: the leading one and both inner ones each become a "-".
  EXPECT_EQ(classflowbuilder::MakeFlowID(" Two  Blanks"), "-two--blanks");
}

}  // namespace
}  // namespace tarvo::flow::providers::native::classtest
