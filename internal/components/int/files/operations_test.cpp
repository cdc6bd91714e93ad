// The file operations and attributes, run through the processor's dispatch
// as the services run them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "corelib-shared/files/files.h"
#include "internal/components/int/files/files_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::files {
namespace {

using nlohmann::json;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using testutil::ModeOf;
namespace fs = std::filesystem;

class FileOperations : public ::testing::Test {
 protected:
  void Put(const std::string& name, const std::string& content = "x") { tarvo::testing::WriteFile(dir_ / name, content); }
  void SkipWithoutAttributes() {
    if (const int err = tarvo::testing::UserAttributeSupport(dir_.path()); err != 0) {
      GTEST_SKIP() << "the file system of " << dir_.path() << " refuses user extended attributes: "
                   << std::strerror(err);
    }
  }
  // The names of a listing.
  std::vector<std::string> Names(const json& request) {
    auto reply = fixture_.Call("ops.list", request);
    EXPECT_TRUE(reply.has_value()) << reply.error().what();
    std::vector<std::string> names;
    if (reply) {
      for (const auto& entry : json::parse(*reply)) {
        names.push_back(entry.at("name").get<std::string>());
      }
    }
    return names;
  }

  TempDir dir_;
  testutil::ProcessorFixture fixture_;
};

TEST_F(FileOperations, ListingFollowsTheDepthAndHiddenEntryRules) {
  fs::create_directories(dir_ / "a/b/c");
  fs::create_directories(dir_ / ".git/objects");
  Put(".git/HEAD");
  Put("z.txt");
  struct Case {
    json request;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{{"source", dir_.path()}}, {"a", "z.txt"}},
      {{{"source", dir_.path()}, {"maxDepth", 0}}, {"a", "z.txt"}},
      {{{"source", dir_.path()}, {"maxDepth", 1}}, {"a", "z.txt", "a/b"}},
      {{{"source", dir_.path()}, {"maxdepth", 1}}, {"a", "z.txt", "a/b"}},  // as the schema advertises it
      {{{"source", dir_.path()}, {"MAXDEPTH", 2}}, {"a", "z.txt", "a/b", "a/b/c"}},
      {{{"source", dir_.path()}, {"maxDepth", 1}, {"showHidden", true}},
       {".git", "a", "z.txt", ".git/HEAD", ".git/objects", "a/b"}},
      {{{"source", dir_.path() + "/a"}, {"maxDepth", 5}}, {"b", "b/c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(Names(c.request), c.names);
  }
}

TEST_F(FileOperations, ListingRecordsDescribeEachEntryItself) {
  fs::create_directories(dir_ / "dir");
  Put("file", "12345");
  fs::create_directory_symlink(dir_ / "dir", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0640), 0);
  ::chmod((dir_ / "dir").c_str(), 01755);

  auto reply = fixture_.Call("ops.list", {{"source", dir_.path()}});
  ASSERT_TRUE(reply.has_value()) << reply.error().what();
  const json listing = json::parse(*reply);
  ASSERT_EQ(listing.size(), 4u);
  std::map<std::string, json> by_name;
  for (const auto& entry : listing) {
    by_name[entry.at("name")] = entry;
  }
  EXPECT_EQ(by_name["dir"]["isDirectory"], true);
  EXPECT_EQ(by_name["dir"]["mode"].get<std::uint32_t>(), 0x80000000U | 0x00100000U | 0755U);
  EXPECT_EQ(by_name["file"]["size"], 5);
  EXPECT_EQ(by_name["file"]["mode"].get<std::uint32_t>() & 0xFFFFF000U, 0U);
  EXPECT_GT(by_name["file"]["modifiedTime"].get<std::int64_t>(), 1'600'000'000'000'000'000LL);
  // A link reports itself: its own size, the link bit, and no directory.
  EXPECT_EQ(by_name["link"]["isDirectory"], false);
  EXPECT_NE(by_name["link"]["mode"].get<std::uint32_t>() & 0x08000000U, 0U);
  EXPECT_EQ(by_name["link"]["size"].get<std::size_t>(), (dir_ / "dir").size());
  EXPECT_EQ(by_name["fifo"]["mode"].get<std::uint32_t>(), 0x02000000U | 0640U);

  // The text keeps the members in the record's order.
  EXPECT_NE(reply->find(R"({"name":"dir","size":)"), std::string::npos) << *reply;
  EXPECT_NE(reply->find(R"(,"isDirectory":true})"), std::string::npos) << *reply;
}

TEST_F(FileOperations, ListingNamesAreValidJSONWhateverTheirBytes) {
  Put("plain");
  Put("quote\"back\\slash");
  Put("tab\there");
  Put("caf\xc3\xa9");
  Put("bad\xff");
  auto reply = fixture_.Call("ops.list", {{"source", dir_.path()}});
  ASSERT_TRUE(reply.has_value()) << reply.error().what();
  std::vector<std::string> names;
  for (const auto& entry : json::parse(*reply)) {
    names.push_back(entry.at("name"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bad\xef\xbf\xbd", "caf\xc3\xa9", "plain", "quote\"back\\slash",
                                              "tab\there"}));
}

TEST_F(FileOperations, ListingFailuresAndTheEmptyListing) {
  Put("file");
  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(*fixture_.Call("ops.list", {{"source", dir_ / "empty"}}), "[]");

  auto not_dir = fixture_.Call("ops.list", {{"source", dir_ / "file"}});
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().what(), "path input is not a directory");

  auto missing = fixture_.Call("ops.list", {{"source", dir_ / "missing"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "stat " + (dir_ / "missing") + ": No such file or directory");

  // Only the listing wraps its decoding errors.
  for (const char* payload : {"", "{", R"({"maxDepth":-1})", R"({"maxDepth":1.5})", R"({"showHidden":"yes"})"}) {
    SCOPED_TRACE(payload);
    auto bad = fixture_.CallRaw("ops.list", payload);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().what().starts_with("failed to unmarshal payload: ")) << bad.error().what();
  }
  auto bad_read = fixture_.CallRaw("ops.read", "");
  ASSERT_FALSE(bad_read.has_value());
  EXPECT_EQ(bad_read.error().what(), "unexpected end of JSON input");
  auto wrong_type = fixture_.CallRaw("ops.mkdir", R"({"path":7})");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().what(), "cannot decode number 7 into MakeDir.path of type string");
}

TEST_F(FileOperations, ReadRepliesWithBase64AndRefusesWhatIsNoRegularFile) {
  Put("hello", "hello\n");
  Put("empty", "");
  EXPECT_EQ(*fixture_.Call("ops.read", {{"path", dir_ / "hello"}}), R"("aGVsbG8K")");
  EXPECT_EQ(*fixture_.Call("ops.read", {{"Path", dir_ / "empty"}}), R"("")");

  // A FIFO without a writer, an endless device and a directory are refused
  // at once, naming the path, instead of waiting or reading without end.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "dir");
  for (const std::string& path : {dir_ / "fifo", std::string("/dev/zero"), dir_ / "dir"}) {
    SCOPED_TRACE(path);
    auto refused = fixture_.Call("ops.read", {{"path", path}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().what(), "open " + path + ": not a regular file");
  }
  auto missing = fixture_.Call("ops.read", {{"path", dir_ / "missing"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "stat " + (dir_ / "missing") + ": No such file or directory");
}

// A file larger than the content limit is refused before it is read: a
// sparse file of 512 MiB costs neither the memory nor the time to read it.
TEST_F(FileOperations, ReadRefusesAFileOverTheContentLimit) {
  const std::string sparse = dir_ / "sparse";
  Put("sparse", "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{512} << 20), 0);
  auto refused = fixture_.Call("ops.read", {{"path", sparse}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(),
            fmt::format("file {} is {} bytes, more than the limit of {} bytes", sparse, 512 << 20, kDefaultMaxContentBytes));
  // At the limit the file is read; one byte past it, refused.
  Put("six", "hello\n");
  fixture_.processor().SetMaxContentBytes(6);
  EXPECT_EQ(*fixture_.Call("ops.read", {{"path", dir_ / "six"}}), R"("aGVsbG8K")");
  fixture_.processor().SetMaxContentBytes(5);
  auto over = fixture_.Call("ops.read", {{"path", dir_ / "six"}});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().what(), "file " + (dir_ / "six") + " is 6 bytes, more than the limit of 5 bytes");
}

TEST_F(FileOperations, WriteSetsTheGivenModeOrTheDefault) {
  const auto mode = [](bool r, bool w, bool x) { return json{{"canRead", r}, {"canWrite", w}, {"canExecute", x}}; };
  struct Case {
    std::string name;
    json permissions;
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"none", json::object(), 0644},
      {"all-false",
       {{"user", mode(false, false, false)}, {"group", mode(false, false, false)}, {"other", mode(false, false, false)}},
       0644},
      {"user-rw", {{"user", mode(true, true, false)}}, 0600},
      {"all", {{"user", mode(true, true, true)}, {"group", mode(true, true, true)}, {"other", mode(true, true, true)}},
       0777},
      {"mixed-case", {{"USER", {{"CANREAD", true}}}, {"Group", {{"canread", true}}}}, 0440},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    auto written = fixture_.Call("ops.write", {{"permissions", c.permissions}, {"path", path}, {"content", "aGk="}});
    ASSERT_TRUE(written.has_value()) << written.error().what();
    EXPECT_EQ(*written, "");
    EXPECT_EQ(ReadFile(path), "hi");
    EXPECT_EQ(ModeOf(path), c.expected);
  }
  // A second write replaces the file.
  ASSERT_TRUE(fixture_.Call("ops.write", {{"path", dir_ / "none"}, {"content", "Ynll"}}).has_value());
  EXPECT_EQ(ReadFile(dir_ / "none"), "bye");
}

TEST_F(FileOperations, WriteWithBadBase64CreatesNothing) {
  for (const char* content : {"aGk", "a!==", "aGk=aGk="}) {
    SCOPED_TRACE(content);
    auto refused = fixture_.Call("ops.write", {{"path", dir_ / "out"}, {"content", content}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().what().starts_with("illegal base64 data at input byte")) << refused.error().what();
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(FileOperations, CopyCarriesContentAndProgramAttributes) {
  SkipWithoutAttributes();
  Put("src", "payload");
  ASSERT_TRUE(tarvo::files::ExtendedAttributeSet(dir_ / "src", "label", "red", tarvo::files::NoReservedKeys));
  ASSERT_TRUE(fixture_.Call("ops.copy", {{"source", dir_ / "src"}, {"destination", dir_ / "dst"}}).has_value());
  EXPECT_EQ(ReadFile(dir_ / "dst"), "payload");
  EXPECT_EQ(ReadFile(dir_ / "src"), "payload");
  EXPECT_EQ(ModeOf(dir_ / "dst"), 0644);
  const auto attributes = tarvo::files::ExtendedAttributeList(dir_ / "dst");
  EXPECT_EQ(attributes.values.at("label"), "red");
  EXPECT_TRUE(attributes.values.contains("timestamp"));
  // Without a position service the position stays unset.
  EXPECT_FALSE(attributes.values.contains("frame-id"));
  EXPECT_FALSE(fs::exists(dir_ / ".dst"));
}

TEST_F(FileOperations, CopyAndMoveOntoThemselvesChangeNothing) {
  Put("same", "keep");
  const auto before = fs::last_write_time(dir_ / "same");
  for (const char* op : {"ops.copy", "ops.move"}) {
    SCOPED_TRACE(op);
    ASSERT_TRUE(fixture_.Call(op, {{"source", dir_ / "same"}, {"destination", dir_ / "same"}}).has_value());
    EXPECT_EQ(ReadFile(dir_ / "same"), "keep");
    EXPECT_EQ(fs::last_write_time(dir_ / "same"), before);
  }
}

TEST_F(FileOperations, CopyRefusesSourcesThatAreNoRegularFile) {
  if (tarvo::testing::UserAttributeSupport(dir_.path()) != 0) {
    GTEST_SKIP() << "the attribute listing fails first on this file system";
  }
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto refused = fixture_.Call("ops.copy", {{"source", dir_ / "fifo"}, {"destination", dir_ / "dst"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "failed to open source file: open " + (dir_ / "fifo") + ": not a regular file");
  EXPECT_FALSE(fs::exists(dir_ / "dst"));
  EXPECT_FALSE(fs::exists(dir_ / ".dst"));

  auto missing = fixture_.Call("ops.copy", {{"source", dir_ / "missing"}, {"destination", dir_ / "dst"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().what().starts_with("failed to list file attributes: ")) << missing.error().what();
}

TEST_F(FileOperations, MoveRenamesFilesAndDirectories) {
  Put("file", "content");
  fs::create_directories(dir_ / "tree/sub");
  ASSERT_TRUE(fixture_.Call("ops.move", {{"source", dir_ / "file"}, {"destination", dir_ / "moved"}}).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "file"));
  EXPECT_EQ(ReadFile(dir_ / "moved"), "content");
  EXPECT_FALSE(fs::exists(dir_ / ".moved"));
  if (tarvo::testing::UserAttributeSupport(dir_.path()) == 0) {
    EXPECT_TRUE(tarvo::files::ExtendedAttributeGet(dir_ / "moved", "timestamp").has_value());
  }

  ASSERT_TRUE(fixture_.Call("ops.move", {{"source", dir_ / "tree"}, {"destination", dir_ / "forest"}}).has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "forest/sub"));
  EXPECT_FALSE(fs::exists(dir_ / "tree"));

  auto missing = fixture_.Call("ops.move", {{"source", dir_ / "missing"}, {"destination", dir_ / "x"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(),
            "failed to stat source: stat " + (dir_ / "missing") + ": No such file or directory");
}

TEST_F(FileOperations, MakeDirAndRemove) {
  ASSERT_TRUE(fixture_.Call("ops.mkdir", {{"path", dir_ / "a/b/c"}}).has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_TRUE(fixture_.Call("ops.mkdir", {{"path", dir_ / "a/b"}}).has_value());  // there already
  Put("file");
  auto blocked = fixture_.Call("ops.mkdir", {{"path", dir_ / "file/sub"}});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().what(), "mkdir " + (dir_ / "file") + ": Not a directory");

  auto not_empty = fixture_.Call("ops.remove", {{"path", dir_ / "a"}});
  ASSERT_FALSE(not_empty.has_value());
  EXPECT_EQ(not_empty.error().what(), "remove " + (dir_ / "a") + ": Directory not empty");
  EXPECT_TRUE(fixture_.Call("ops.remove", {{"path", dir_ / "a/b/c"}}).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "a/b/c"));

  // A link goes, its target stays.
  fs::create_symlink(dir_ / "file", dir_ / "link");
  EXPECT_TRUE(fixture_.Call("ops.remove", {{"path", dir_ / "link"}}).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_TRUE(fs::exists(dir_ / "file"));
  EXPECT_TRUE(fixture_.Call("ops.remove", {{"path", dir_ / "file"}}).has_value());
  EXPECT_FALSE(fixture_.Call("ops.remove", {{"path", dir_ / "file"}}).has_value());
}

TEST_F(FileOperations, AttributesLiveInTheProgramNamespace) {
  SkipWithoutAttributes();
  Put("f");
  const std::string f = dir_ / "f";
  ASSERT_EQ(::setxattr(f.c_str(), "user.other", "o", 1, 0), 0);
  ASSERT_TRUE(fixture_.Call("attributes.set", {{"path", f}, {"key", "label"}, {"value", "red"}}).has_value());
  EXPECT_EQ(*fixture_.Call("attributes.get", {{"path", f}, {"key", "label"}}), R"("red")");
  EXPECT_EQ(*fixture_.Call("attributes.get", {{"path", f}, {"key", "user.bm.label"}}), R"("red")");
  EXPECT_EQ(json::parse(*fixture_.Call("attributes.list", {{"path", f}})), (json{{"label", "red"}}));

  auto reserved = fixture_.Call("attributes.set", {{"path", f}, {"key", "modified_time"}, {"value", "1"}});
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().what(), "unable to set attribute 'modified_time' with reserved key");

  // An empty value removes, also when there is nothing to remove.
  ASSERT_TRUE(fixture_.Call("attributes.set", {{"path", f}, {"key", "label"}, {"value", ""}}).has_value());
  EXPECT_FALSE(fixture_.Call("attributes.get", {{"path", f}, {"key", "label"}}).has_value());
  EXPECT_TRUE(fixture_.Call("attributes.set", {{"path", f}, {"key", "label"}, {"value", ""}}).has_value());
  EXPECT_EQ(*fixture_.Call("attributes.list", {{"path", f}}), "{}");

  ASSERT_TRUE(fixture_.Call("attributes.set", {{"path", f}, {"key", "k"}, {"value", "v"}}).has_value());
  EXPECT_TRUE(fixture_.Call("attributes.remove", {{"path", f}, {"key", "k"}}).has_value());
  auto gone = fixture_.Call("attributes.remove", {{"path", f}, {"key", "k"}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().what().find("No data available"), std::string::npos) << gone.error().what();
  auto missing_file = fixture_.Call("attributes.list", {{"path", dir_ / "missing"}});
  EXPECT_FALSE(missing_file.has_value());
}

TEST_F(FileOperations, UnknownOpcodesDoNothing) {
  auto reply = fixture_.CallRaw("ops.frobnicate", "not even json");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "");
}

}  // namespace
}  // namespace tarvo::kinds::files
