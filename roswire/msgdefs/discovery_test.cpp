/*
 * Builds small package trees in a temporary directory, makes contexts over them and checks both
 * what gets indexed and what a load returns. The discovery tests compare the path maps filled when
 * a context is made, so each tree has to be complete before NewPkgContext runs. The loading tests
 * share a fixture and rewrite definition files after the context exists, which shows when a file
 * is really read. Cached results are told from fresh parses by comparing shared pointers, not
 * contents.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "roswire/msgdefs/context.h"
#include "roswire/msgdefs/msgdefs_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::msgdefs {
namespace {

using testutil::WritePackage;

// The full names a context indexed, and the files they point at relative to base.
std::map<std::string, std::string> Indexed(const std::map<std::string, std::string>& paths,
                                           const std::string& base) {
  std::map<std::string, std::string> out;
  for (const auto& [name, path] : paths) {
    // The slash belongs to the prefix, so that with base "/t/a" the path "/t/ab/x" stays whole
    // instead of being cut inside a name. A path outside base is kept as it is and shows up in the
    // failed comparison.
    out[name] = path.starts_with(base + "/") ? path.substr(base.size() + 1) : path;
  }
  return out;
}

TEST(Discovery, PackagesUnderRoots) {
  testing::TempDir dir;
  const std::string a = dir / "a";
  const std::string b = dir / "b";
  // Root a: a package named differently from its directory, with a nested
  // package that is never found, files outside "msg", and one in a
  // subdirectory of "msg".
  WritePackage(a + "/src/first", "alpha",
               {{"msg/Foo.msg", "int32 x"},
                {"msg/sub/Deep.msg", "int32 x"},
                {"Loose.msg", "int32 x"},
                {"msg/NotAMessage.txt", ""},
                {"srv/Add.srv", "---"},
                {"action/Go.action", "---\n---"}});
  // The walk stops at the "package.xml" of src/first, so this valid package one level down is
  // never visited.
  WritePackage(a + "/src/first/inner", "hidden", {{"msg/Inner.msg", "int32 x"}});
  // A package whose "package.xml" has no name, and one whose name is blank.
  std::filesystem::create_directories(a + "/src/nameless/msg");
  // A missing name leaves the package name empty but does not fail the parse, so the key becomes
  // "" + "/" + "Anon".
  testing::WriteFile(a + "/src/nameless/package.xml", "<package><version>1</version></package>");
  testing::WriteFile(a + "/src/nameless/msg/Anon.msg", "");
  std::filesystem::create_directories(a + "/src/padded/msg");
  // The first "name" child counts and its blanks are kept, which gives the key " spaced /Pad". The
  // root element may have any tag, here "p".
  testing::WriteFile(a + "/src/padded/package.xml", "<p><name> spaced </name><name>second</name></p>");
  testing::WriteFile(a + "/src/padded/msg/Pad.msg", "");
  // Root b declares alpha again: its Foo wins, being under a later root.
  WritePackage(b + "/alpha", "alpha", {{"msg/Foo.msg", "int64 y"}});

  // The empty and the missing root fail the directory check and are skipped without stopping the
  // roots after them.
  auto ctx = NewPkgContext({a, "", dir / "missing", b});
  EXPECT_EQ(Indexed(ctx->msgPathMap(), dir.path()), (std::map<std::string, std::string>{
                                                         {"alpha/Foo", "b/alpha/msg/Foo.msg"},
                                                         {"/Anon", "a/src/nameless/msg/Anon.msg"},
                                                         {" spaced /Pad", "a/src/padded/msg/Pad.msg"},
                                                     }));
  // Replacement goes by full name, not by package: b's alpha took over Foo, while Add from a's
  // alpha stays.
  EXPECT_EQ(Indexed(ctx->srvPathMap(), dir.path()),
            (std::map<std::string, std::string>{{"alpha/Add", "a/src/first/srv/Add.srv"}}));
  EXPECT_EQ(Indexed(ctx->actionPathMap(), dir.path()),
            (std::map<std::string, std::string>{{"alpha/Go", "a/src/first/action/Go.action"}}));
  // Indexing records paths only; nothing is parsed until a load asks for it.
  EXPECT_TRUE(ctx->GetMsgs()->empty());

  // A root that is itself a package: indexed, and nothing below it walked.
  auto self = NewPkgContext({a + "/src/first"});
  EXPECT_EQ(Indexed(self->msgPathMap(), a),
            (std::map<std::string, std::string>{{"alpha/Foo", "src/first/msg/Foo.msg"}}));
  // An empty root does not stand for the current directory.
  EXPECT_TRUE(NewPkgContext({""})->msgPathMap().empty());
}

TEST(Discovery, ABrokenPackageFileEndsTheWalkOfItsRoot) {
  testing::TempDir dir;
  WritePackage(dir / "r1/p1", "one", {{"msg/A.msg", ""}});
  WritePackage(dir / "r1/p2", "two", {{"msg/B.msg", ""}});
  // This overwrites the valid file WritePackage made; the unclosed root element makes the parse
  // fail.
  testing::WriteFile(dir / "r1/p2/package.xml", "<package><name>two</name>");  // not well-formed
  WritePackage(dir / "r1/p3", "three", {{"msg/C.msg", ""}});
  WritePackage(dir / "r2/p4", "four", {{"msg/D.msg", ""}});
  auto ctx = NewPkgContext({dir / "r1", dir / "r2"});
  std::vector<std::string> names;
  for (const auto& [name, path] : ctx->msgPathMap()) {
    names.push_back(name);
  }
  // The walk is lexical, so p1 is indexed before p2 ends it and p3 is never reached. The second
  // root has a walk of its own. The names come in map order, hence "four/D" first.
  EXPECT_EQ(names, (std::vector<std::string>{"four/D", "one/A"}));
}

TEST(Discovery, FollowsNoSymbolicLinks) {
  testing::TempDir dir;
  WritePackage(dir / "real/pkg", "linked", {{"msg/A.msg", ""}});
  std::filesystem::create_directories(dir / "root");
  std::filesystem::create_directory_symlink(dir / "real", dir / "root/link");
  std::filesystem::create_directory_symlink(dir / "real", dir / "rootlink");
  // A link met inside a root and a root that is itself a link are refused by separate checks, so
  // both are tried. The real directory below proves that the package could be found.
  EXPECT_TRUE(NewPkgContext({dir / "root"})->msgPathMap().empty());
  EXPECT_TRUE(NewPkgContext({dir / "rootlink"})->msgPathMap().empty());
  EXPECT_EQ(NewPkgContext({dir / "real"})->msgPathMap().size(), 1U);
}

TEST(Discovery, ThePackageDirectoryEntersTheGlobUnescaped) {
  testing::TempDir dir;
  // "odd[ab]" as a pattern matches the directory "odda", not itself.
  WritePackage(dir / "root/odd[ab]", "odd", {{"msg/Own.msg", ""}});
  // This directory has no "package.xml", so its file can only be reached through the pattern built
  // from "odd[ab]", and it is filed under that package's name.
  std::filesystem::create_directories(dir / "root/odda/msg");
  testing::WriteFile(dir / "root/odda/msg/Neighbour.msg", "");
  // "bad[" does not compile: the package contributes nothing.
  WritePackage(dir / "root/bad[", "bad", {{"msg/Lost.msg", ""}});
  // Unlike a broken "package.xml", a pattern that does not compile skips just its package: "bad["
  // sorts first, and the walk still goes on to "odd[ab]".
  auto ctx = NewPkgContext({dir / "root"});
  EXPECT_EQ(Indexed(ctx->msgPathMap(), dir.path()),
            (std::map<std::string, std::string>{{"odd/Neighbour", "root/odda/msg/Neighbour.msg"}}));
}

// Gives each test its own files and a context over them, so a test may rewrite definitions without
// disturbing another.
class Loading : public ::testing::Test {
 protected:
  Loading() {
    testutil::WriteStandardPackages(dir_ / "std");
    WritePackage(dir_ / "ws/demo", "demo",
                 {{"msg/Point3.msg", "geometry_msgs/Point p\nHeader header\n"},
                  {"msg/Broken.msg", "int32 x\nnot-a-field\n"},
                  {"msg/NeedsMissing.msg", "demo/Missing m\n"},
                  {"srv/Sum.srv", "int32 a\n---\nint32 sum\n"},
                  {"action/Count.action", "int32 order\n---\nint32 total\n---\nint32 done\n"}});
    // Made last, because a definition file added after this point would not be in the index.
    ctx_ = NewPkgContext({dir_ / "std", dir_ / "ws"});
  }

  testing::TempDir dir_;
  std::shared_ptr<PkgContext> ctx_;
};

TEST_F(Loading, MessagesAndActionsAreParsedOnceServicesOnEveryLoad) {
  auto first = ctx_->LoadMsg("demo/Point3");
  ASSERT_TRUE(first.has_value()) << first.error().what();
  // The nested messages were loaded and registered for the MD5 sum.
  EXPECT_EQ(ctx_->GetMsgs()->count("geometry_msgs/Point"), 1U);
  EXPECT_EQ(ctx_->GetMsgs()->count("std_msgs/Header"), 1U);

  // Only Point3 has been loaded so far. Its new text must go unnoticed, whereas the service and
  // the action are first read after this rewrite and must show the new one.
  testing::WriteFile(dir_ / "ws/demo/msg/Point3.msg", "int8 changed\n");
  testing::WriteFile(dir_ / "ws/demo/srv/Sum.srv", "int32 a\nint32 b\n---\nint32 sum\n");
  testing::WriteFile(dir_ / "ws/demo/action/Count.action", "---\n---\n");
  auto action = ctx_->LoadAction("demo/Count");
  ASSERT_TRUE(action.has_value()) << action.error().what();
  EXPECT_TRUE((*action)->Goal->Fields.empty());
  testing::WriteFile(dir_ / "ws/demo/action/Count.action", "int32 order\n---\n---\n");

  auto second = ctx_->LoadMsg("demo/Point3");
  ASSERT_TRUE(second.has_value());
  // Equal pointers mean the very same object, which a second parse could not give.
  EXPECT_EQ(*second, *first) << "served from the registry, not read again";
  auto again = ctx_->LoadAction("demo/Count");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *action);

  auto sum = ctx_->LoadSrv("demo/Sum");
  ASSERT_TRUE(sum.has_value()) << sum.error().what();
  EXPECT_EQ((*sum)->Request->Fields.size(), 2U);
  testing::WriteFile(dir_ / "ws/demo/srv/Sum.srv", "---\n");
  auto reread = ctx_->LoadSrv("demo/Sum");
  ASSERT_TRUE(reread.has_value());
  EXPECT_TRUE((*reread)->Request->Fields.empty()) << "a service is read on every load";
  // Each service load replaces the registered entry, so the registry holds the latest parse.
  EXPECT_EQ(ctx_->GetSrvs()->at("demo/Sum"), *reread);

  // The request message is only registered, yet loads by name.
  auto request = ctx_->LoadMsg("demo/SumRequest");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, (*reread)->Request);
}

TEST_F(Loading, UnknownNamesAndBadDefinitions) {
  EXPECT_EQ(ctx_->LoadMsg("demo/Nope").error().what(), "message definition of `demo/Nope` is not found");
  EXPECT_EQ(ctx_->LoadSrv("demo/Nope").error().what(), "service definition of `demo/Nope` is not found");
  EXPECT_EQ(ctx_->LoadAction("demo/Nope").error().what(), "action definition of `demo/Nope` is not found");
  // The faulty declaration is on the second line and is reported as 1.
  EXPECT_EQ(ctx_->LoadMsg("demo/Broken").error().what(), "[demo/Broken@1] Invalid declaration: not-a-field");
  // The error names the nested message that could not be loaded, not the one asked for.
  EXPECT_EQ(ctx_->LoadMsg("demo/NeedsMissing").error().what(),
            "message definition of `demo/Missing` is not found");
  EXPECT_FALSE(ctx_->LoadMsgFromFile(dir_ / "ws/demo/msg/Absent.msg", "demo/Absent").has_value());
  // A directory that the glob took for a definition cannot be read.
  std::filesystem::create_directories(dir_ / "ws2/odd/msg/Dir.msg");
  // Adds the "package.xml" beside the directory made above. The glob matches the last component by
  // name alone, so "Dir.msg" is indexed and fails only when loaded.
  WritePackage(dir_ / "ws2/odd", "odd", {});
  auto odd = NewPkgContext({dir_ / "ws2"});
  auto dir_msg = odd->LoadMsg("odd/Dir");
  ASSERT_FALSE(dir_msg.has_value());
  EXPECT_EQ(dir_msg.error().what(), "read " + dir_ / "ws2/odd/msg/Dir.msg" + ": Is a directory");
  EXPECT_TRUE(odd->GetMsgs()->empty());
  EXPECT_EQ(ctx_->GetMsgs()->count("demo/Broken"), 0U);
  EXPECT_EQ(ctx_->GetMsgs()->count("demo/NeedsMissing"), 0U);

  // Nothing was registered, so a mended file is read again.
  testing::WriteFile(dir_ / "ws/demo/msg/Broken.msg", "int32 x\n");
  // The same context serves here, since the index holds the path and not the contents.
  auto mended = ctx_->LoadMsg("demo/Broken");
  ASSERT_TRUE(mended.has_value()) << mended.error().what();
  EXPECT_EQ((*mended)->Fields.size(), 1U);
}

TEST_F(Loading, ConcurrentLoadsAgree) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread writes its own element, so no
  // lock is needed.
  std::vector<std::string> sums(8);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    threads.emplace_back([&, i] {
      auto spec = ctx_->LoadMsg("demo/Point3");
      auto srv = ctx_->LoadSrv("demo/Sum");
      if (spec && srv) {
        sums[i] = (*spec)->MD5Sum + (*srv)->MD5Sum;
      }
      // Holding the snapshot keeps the map alive and unchanged while other threads register their
      // parses.
      const auto msgs = ctx_->GetMsgs();
      for (const auto& [name, registered] : *msgs) {
        EXPECT_EQ(registered->FullName, name);
      }
    });
  }
  // The sums may be read only after every writer has been joined.
  for (std::thread& t : threads) {
    t.join();
  }
  for (const std::string& sum : sums) {
    // Two MD5 sums of 32 hex digits each make 64; a thread whose load failed leaves its string
    // empty and is caught here.
    EXPECT_EQ(sum.size(), 64U);
    EXPECT_EQ(sum, sums[0]);
  }
}

}  // namespace
}  // namespace tarvo::msgdefs
