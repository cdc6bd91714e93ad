/*
 * Exercises extended attributes, recursive directory creation and file moves on real files in a
 * temporary directory. Most move tests call internal::RenameWith with a FakeSystem, whose hooks
 * replace the device lookup, the rename or the directory flush while the rest uses the real
 * system; a few call Rename directly. RenameTest extends AttributeTest, so a move test starts with
 * a source file holding "content" and is skipped where user attributes are refused. Error messages
 * are mostly compared whole, so their wording and the order of nested causes are part of what is
 * fixed here.
 */
#include "corelib/files/files.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace tarvo::files {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Looks at the path itself and does not follow a final symbolic link, so a dangling link still
// counts as existing. Checks for leftover names depend on that.
bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// Goes around the library to create names it would rewrite: ExtendedAttributeSet would store
// "user.other" as "user.bm.user.other". A failed ASSERT here ends only this helper, not the test
// that called it.
void SetRaw(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
}

// A fresh directory on a file system that takes user attributes; the test is
// skipped only when the file system refuses them (ENOTSUP).
class AttributeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives 0 or an errno value; an errno other than ENOTSUP fails the test instead of skipping
    // it, so a broken probe does not pass unnoticed.
    const int err = testing::UserAttributeSupport(dir_.path());
    if (err == ENOTSUP) {
      GTEST_SKIP() << "the file system of " << dir_.path() << " does not support user extended attributes";
    }
    ASSERT_EQ(err, 0) << "probing extended attributes failed with errno " << err;
    file_ = dir_ / "f";
    WriteFile(file_, "content");
  }

  TempDir dir_;
  std::string file_;
};

// The prefix is recognised only with its closing dot: "user.bm" does not count as prefixed and
// becomes "user.bm.user.bm", while "user.bm.owner" stays as it is.
TEST(AttributeKeyTest, PrefixIsAddedOnlyWhenMissing) {
  const struct {
    std::string key;
    std::string want;
  } cases[] = {
      {"owner", "user.bm.owner"},
      {"user.bm.owner", "user.bm.owner"},
      {"", "user.bm."},
      {"user.other", "user.bm.user.other"},
      {"user.bm", "user.bm.user.bm"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddExtendedAttributeKeyPrefixIfNecessary(c.key), c.want) << c.key;
  }
}

TEST(RetryOnInterruptTest, RepeatsOnlyInterruptedCalls) {
  int calls = 0;
  // Calls 1 and 2 fail with EINTR and are repeated; call 3 returns 5, which is passed on, so the
  // count ends at 3.
  const int r = RetryOnInterrupt([&] {
    if (++calls < 3) {
      errno = EINTR;
      return -1;
    }
    return 5;
  });
  EXPECT_EQ(r, 5);
  EXPECT_EQ(calls, 3);

  calls = 0;
  // An errno other than EINTR ends the loop at once: one call, with its -1 handed to the caller.
  const int failed = RetryOnInterrupt([&] {
    ++calls;
    errno = EACCES;
    return -1;
  });
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(calls, 1);
}

TEST_F(AttributeTest, GetReadsTheSameAttributeWithOrWithoutPrefix) {
  ASSERT_TRUE(ExtendedAttributeSet(file_, "owner", "alice", NoReservedKeys));
  auto plain = ExtendedAttributeGet(file_, "owner");
  auto prefixed = ExtendedAttributeGet(file_, "user.bm.owner");
  ASSERT_TRUE(plain) << plain.error().what();
  ASSERT_TRUE(prefixed) << prefixed.error().what();
  EXPECT_EQ(*plain, "alice");
  EXPECT_EQ(*prefixed, "alice");

  // Replacing keeps one attribute with the new value, binary bytes included.
  const std::string binary("a\0b", 3);
  // Written under the prefixed name and read back under the plain one. The value is built with an
  // explicit length of 3, because a string made from the literal alone would stop at the zero byte
  // and hold just "a".
  ASSERT_TRUE(ExtendedAttributeSet(file_, "user.bm.owner", binary, NoReservedKeys));
  EXPECT_EQ(ExtendedAttributeGet(file_, "owner").value_or(""), binary);
}

// Each message gives the operation, the path, the full attribute name where there is one, and the
// system's error text. A key passed as "nope" is therefore reported as "user.bm.nope". The letter
// case of the operation differs between calls and is compared exactly.
TEST_F(AttributeTest, FailuresUseTheFacilityErrorForm) {
  auto missing = ExtendedAttributeGet(file_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "xattr.get " + file_ + " user.bm.nope: No data available");

  auto removed = ExtendedAttributeRemove(file_, "nope");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().what(), "xattr.Remove " + file_ + " user.bm.nope: No data available");

  const std::string gone = dir_ / "gone";
  auto set = ExtendedAttributeSet(gone, "k", "v", NoReservedKeys);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().what(), "xattr.Set " + gone + " user.bm.k: No such file or directory");

  // Listing returns the values and a status side by side, so a failure has to be read from the
  // status; an empty map alone could also mean a file without attributes.
  auto listed = ExtendedAttributeList(gone);
  EXPECT_TRUE(listed.values.empty());
  ASSERT_FALSE(listed.status);
  EXPECT_EQ(listed.status.error().what(), "xattr.list " + gone + ": No such file or directory");
}

TEST_F(AttributeTest, ReservedKeysAreRefusedAsTheCallerSpelledThem) {
  std::vector<std::string> seen;
  // Records each key it is asked about, which lets the test check the spelling passed in as well
  // as the verdict.
  auto reserve_modified_time = [&](std::string_view key) {
    seen.emplace_back(key);
    return key == "modified_time";
  };
  auto refused = ExtendedAttributeSet(file_, "modified_time", "1", reserve_modified_time);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "unable to set attribute 'modified_time' with reserved key");
  // The refusal comes before the write, so nothing may be stored under the key.
  EXPECT_FALSE(ExtendedAttributeGet(file_, "modified_time"));

  // The test sees the key exactly as given, prefix included.
  EXPECT_TRUE(ExtendedAttributeSet(file_, "user.bm.modified_time", "1", reserve_modified_time));
  // Compared before the next set, which would consult the predicate again and add a third entry.
  // The prefixed spelling is not equal to "modified_time", so this predicate lets it pass.
  EXPECT_EQ(seen, (std::vector<std::string>{"modified_time", "user.bm.modified_time"}));

  // A reserved key is refused before anything else, even for an empty value.
  EXPECT_FALSE(ExtendedAttributeSet(file_, "modified_time", "", reserve_modified_time));
}

TEST_F(AttributeTest, EmptyValueRemovesAndNeverFails) {
  // Removing an attribute that was not there counts as success, although ExtendedAttributeRemove
  // reports the same situation as an error.
  EXPECT_TRUE(ExtendedAttributeSet(file_, "absent", "", NoReservedKeys));
  ASSERT_TRUE(ExtendedAttributeSet(file_, "present", "x", NoReservedKeys));
  EXPECT_TRUE(ExtendedAttributeSet(file_, "present", "", NoReservedKeys));
  EXPECT_FALSE(ExtendedAttributeGet(file_, "present"));
  // Even where removing fails for another reason than a missing attribute.
  EXPECT_TRUE(ExtendedAttributeSet(dir_ / "gone", "k", "", NoReservedKeys));
}

TEST_F(AttributeTest, ListGivesOnlyTheNamespaceWithoutPrefix) {
  SetRaw(file_, "user.bm.a", "1");
  SetRaw(file_, "user.other", "2");
  // An empty value has to be planted with the raw call, since ExtendedAttributeSet treats one as a
  // removal. Listing must still return the key.
  SetRaw(file_, "user.bm.empty", "");
  auto listed = ExtendedAttributeList(file_);
  ASSERT_TRUE(listed.status) << listed.status.error().what();
  EXPECT_EQ(listed.values, (std::map<std::string, std::string>{{"a", "1"}, {"empty", ""}}));

  // No attributes at all is a success with an empty map, unlike a path that does not exist.
  const std::string bare = dir_ / "bare";
  WriteFile(bare, "");
  auto none = ExtendedAttributeList(bare);
  EXPECT_TRUE(none.status);
  EXPECT_TRUE(none.values.empty());
}

TEST(MkdirAllTest, MakesMissingAncestorsWithTheModeAndKeepsWhatIsThere) {
  TempDir dir;
  // mkdir(2) clears the mask's bits from the mode, so the mask is fixed for a predictable result:
  // 0750 & ~022 is still 0750, whereas a mask of 077 would leave 0700. The mask belongs to the
  // whole process, hence the restore afterwards.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(MkdirAll(dir / "a/b/c", 0750).has_value());
  ::umask(old_mask);
  for (const char* made : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / made).c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 0777, 0750U) << made;
  }
  // Directories already present are a success even when another mode is asked for, and a trailing
  // "." names the same existing directory.
  EXPECT_TRUE(MkdirAll(dir / "a/b", 0700).has_value());
  EXPECT_TRUE(MkdirAll(dir / "a/b/.", 0700).has_value());
  WriteFile(dir / "file", "x");
  // The error names the ancestor that is in the way, "file", and not the full path that was asked
  // for.
  auto blocked = MkdirAll(dir / "file/sub", 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().what(), "mkdir " + (dir / "file") + ": Not a directory");
  // A file at the final path is reported as not being a directory, rather than as already
  // existing.
  auto on_file = MkdirAll(dir / "file", 0755);
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().what(), "mkdir " + (dir / "file") + ": Not a directory");
}

// The temporary shares the target's directory, so that the closing rename stays within one file
// system. The directory part is cleaned ("/data//sub" becomes "/data/sub"), and a bare name gets
// no "./" in front.
TEST(HiddenTemporaryNameTest, IsBesideTheTarget) {
  EXPECT_EQ(HiddenTemporaryName("/data/scan.laz"), "/data/.scan.laz.__bm_tmp__");
  EXPECT_EQ(HiddenTemporaryName("scan.laz"), ".scan.laz.__bm_tmp__");
  EXPECT_EQ(HiddenTemporaryName("/data//sub/x"), "/data/sub/.x.__bm_tmp__");
}

// The real system calls, with the device numbers and renames a test wants.
struct FakeSystem {
  // Starts as the real calls; the methods below swap single hooks. Their lambdas capture this, so
  // a FakeSystem must not be copied or moved once one of them has been called.
  internal::RenameSystem sys = internal::DefaultRenameSystem();
  int renames = 0;
  int device_lookups = 0;

  // Every directory reports its own device: every move crosses file systems.
  void DistinctDevices() {
    sys.device_of = [this](const std::string& path, dev_t& device) {
      ++device_lookups;
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) {
        return errno;
      }
      // Two directories on one file system have different inode numbers, so using the inode as the
      // device makes them look like separate file systems while the files stay where they are.
      device = static_cast<dev_t>(st.st_ino);
      return 0;
    };
  }
  // rename(2) fails with err for every move whose destination is to.
  void FailRenameTo(const std::string& to, int err) {
    // Takes the hook as it is now, before it is replaced; calling sys.rename from inside the new
    // lambda would recurse forever. A second call wraps the first, and a rename passing through
    // both layers is counted twice.
    auto real = sys.rename;
    sys.rename = [this, to, err, real](const std::string& f, const std::string& t) {
      ++renames;
      // The destination is compared as text, so it has to be spelled exactly as the code under
      // test passes it. Other moves go to the wrapped call.
      if (t == to) {
        errno = err;
        return -1;
      }
      return real(f, t);
    };
  }
  void CountRenames() { FailRenameTo("", 0); }
};

class RenameTest : public AttributeTest {
 protected:
  void SetUp() override {
    AttributeTest::SetUp();
    // GTEST_SKIP in the base method returns only from that method, so without this check the
    // set-up would carry on after a skip.
    if (IsSkipped()) {
      return;
    }
    std::filesystem::create_directory(dir_ / "out");
    target_ = dir_ / "out/t";
    // Written out by hand instead of taken from HiddenTemporaryName, so that a change of the
    // naming rule shows up here.
    temporary_ = dir_ / "out/.t.__bm_tmp__";
  }

  // A new directory in /dev/shm when that is another file system than dir_'s
  // (a tmpfs), for the real cross-device path; else the test is skipped (or
  // fails) and other stays empty.
  void MakeDirectoryOnAnotherFileSystem(std::unique_ptr<TempDir>& other) {
    // The overload with an error code keeps is_directory from throwing when the path cannot be
    // examined; an error then counts as not a directory.
    std::error_code ec;
    if (!std::filesystem::is_directory("/dev/shm", ec)) {
      GTEST_SKIP() << "no /dev/shm on this machine";
    }
    // Held locally until the device numbers are known to differ, so every early return leaves
    // other null. The skip and assert macros return without a value, which is why the directory is
    // handed out through a parameter.
    auto made = std::make_unique<TempDir>("/dev/shm");
    struct stat a{};
    struct stat b{};
    ASSERT_EQ(::stat(dir_.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(made->path().c_str(), &b), 0);
    if (a.st_dev == b.st_dev) {
      GTEST_SKIP() << "/dev/shm is on the same file system as " << dir_.path();
    }
    other = std::move(made);
  }

  // Checks the end state of a completed move: source gone, no temporary at its usual name, and the
  // content at the target.
  void ExpectMoved(const std::string& content) {
    EXPECT_FALSE(Exists(file_)) << "source still there";
    EXPECT_FALSE(Exists(temporary_)) << "temporary file left behind";
    EXPECT_EQ(ReadFile(target_), content);
  }

  std::string target_;
  std::string temporary_;
};

TEST_F(RenameTest, SameFileSystemIsOneRename) {
  FakeSystem fake;
  fake.CountRenames();
  const std::string target = dir_ / "g";
  ASSERT_TRUE(ExtendedAttributeSet(file_, "a", "1", NoReservedKeys));
  struct stat before{};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);

  ASSERT_TRUE(internal::RenameWith(fake.sys, file_, target, true));
  EXPECT_EQ(fake.renames, 1);
  EXPECT_FALSE(Exists(file_));
  struct stat after{};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // The same inode shows that the file was renamed and not copied; its attributes then come along
  // without being set again.
  EXPECT_EQ(after.st_ino, before.st_ino) << "a rename keeps the file itself";
  EXPECT_EQ(ExtendedAttributeGet(target, "a").value_or(""), "1");
}

// A move is durable only once the directory that now names the file is
// flushed, after the rename and whichever way the move went.
TEST_F(RenameTest, CompletedMoveFlushesTheTargetDirectoryAfterwards) {
  const struct {
    const char* name;
    bool distinct_devices;
    bool allow_cross_partition;
    int rename_error;  // of the rename onto the target; 0: it succeeds
    bool moved;
  } cases[] = {
      {"same file system", false, true, 0, true},
      {"same file system, crossing not allowed", false, false, 0, true},
      {"across file systems", true, true, 0, true},
      {"rename fails, copied instead", false, true, EXDEV, true},
      {"rename fails, crossing not allowed", false, false, EXDEV, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rounds may have moved the source or filled the target, so both are reset; removing a
    // target that is absent is not an error.
    WriteFile(file_, "content");
    std::filesystem::remove(target_);
    FakeSystem fake;
    if (c.distinct_devices) {
      fake.DistinctDevices();
    }
    std::vector<std::string> steps;
    auto real_rename = fake.sys.rename;
    // With an error set, this fails every rename, including the one from the temporary to the
    // target. In the EXDEV row where crossing is allowed, the content therefore reaches the target
    // by copying alone, and the flush must still come last.
    fake.sys.rename = [&](const std::string& from, const std::string& to) {
      steps.push_back("rename " + to);
      if (c.rename_error != 0) {
        errno = c.rename_error;
        return -1;
      }
      return real_rename(from, to);
    };
    // Records the flush and reports success without touching the disk, so only the order of the
    // steps is checked.
    fake.sys.sync_directory = [&](const std::string& dir) {
      steps.push_back("sync " + dir);
      return Ok();
    };

    auto st = internal::RenameWith(fake.sys, file_, target_, c.allow_cross_partition);
    EXPECT_EQ(st.has_value(), c.moved);
    ASSERT_FALSE(steps.empty());
    if (c.moved) {
      ExpectMoved("content");
      EXPECT_EQ(steps.back(), "sync " + (dir_ / "out"));
      EXPECT_TRUE(steps.front().starts_with("rename ")) << steps.front();
    } else {
      // A move that did not happen has changed no directory entry, so the target's directory must
      // not be flushed.
      EXPECT_EQ(std::count(steps.begin(), steps.end(), "sync " + (dir_ / "out")), 0);
    }
  }
}

// A directory that cannot be flushed fails the move instead of passing for a
// durable one; a move across file systems then keeps its source, as the copy
// may not survive a crash.
TEST_F(RenameTest, AFailedDirectoryFlushFailsTheMove) {
  for (const bool distinct_devices : {false, true}) {
    SCOPED_TRACE(distinct_devices ? "across file systems" : "same file system");
    WriteFile(file_, "content");
    std::filesystem::remove(target_);
    FakeSystem fake;
    if (distinct_devices) {
      fake.DistinctDevices();
    }
    fake.sys.sync_directory = [](const std::string& dir) -> Status {
      return Fail("failed to flush directory {}: Input/output error", dir);
    };

    auto st = internal::RenameWith(fake.sys, file_, target_, true);
    ASSERT_FALSE(st);
    // Only the end of the message is compared, leaving open what either route puts in front of it.
    EXPECT_TRUE(st.error().what().ends_with("error syncing dst directory: failed to flush directory " + (dir_ / "out") +
                                            ": Input/output error"))
        << st.error().what();
    // The flush comes after the file has reached its place, so the target is complete even though
    // the move reports failure.
    EXPECT_EQ(ReadFile(target_), "content");
    EXPECT_FALSE(Exists(temporary_)) << "temporary file left behind";
    // A plain rename has already taken the source's name away before the flush, while the copying
    // route deletes the source only after a successful flush.
    EXPECT_EQ(Exists(file_), distinct_devices);
  }
}

TEST_F(RenameTest, CrossFileSystemMoveCarriesContentAndNamespaceAttributes) {
  FakeSystem fake;
  fake.DistinctDevices();
  fake.CountRenames();
  // Mode 0600 differs from what a new file gets under a common mask such as 022, 0666 & ~022 =
  // 0644, so a copied mode would be noticed below.
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  ASSERT_TRUE(ExtendedAttributeSet(file_, "a", "1", NoReservedKeys));
  ASSERT_TRUE(ExtendedAttributeSet(file_, "b", "two", NoReservedKeys));
  SetRaw(file_, "user.other", "x");
  WriteFile(target_, "an older target, replaced");
  struct stat source_stat{};
  ASSERT_EQ(::stat(file_.c_str(), &source_stat), 0);

  ASSERT_TRUE(internal::RenameWith(fake.sys, file_, target_, true));
  // One lookup for each side of the move.
  EXPECT_EQ(fake.device_lookups, 2);
  EXPECT_EQ(fake.renames, 1) << "only the temporary file is renamed";
  ExpectMoved("content");
  auto listed = ExtendedAttributeList(target_);
  ASSERT_TRUE(listed.status);
  EXPECT_EQ(listed.values, (std::map<std::string, std::string>{{"a", "1"}, {"b", "two"}}));
  // With a size of 0, getxattr returns the length of an existing value, so a negative result means
  // the attribute is absent.
  EXPECT_LT(::getxattr(target_.c_str(), "user.other", nullptr, 0), 0) << "outside the namespace: not copied";

  struct stat target_stat{};
  ASSERT_EQ(::stat(target_.c_str(), &target_stat), 0);
  // The mask can be read only by setting one, so it is replaced by 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(target_stat.st_mode & 0777, 0666 & ~mask) << "the source's permission bits are not carried";
  EXPECT_NE(target_stat.st_ino, source_stat.st_ino);
}

// Sorted because directory iteration has no defined order; links are listed under their own names
// and "." and ".." are left out.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a symbolic link to a regular file gives false. A link that had been moved onto
// the target would be caught by this even if its content read correctly.
bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whoever can write the target's directory can plant a link at the
// temporary's name: the copy must neither write through it (into a file
// outside the directory, or a new one the link names) nor move it onto the
// target.
TEST_F(RenameTest, LinkPlantedAtTheTemporaryNameIsNeitherFollowedNorMoved) {
  const struct {
    const char* name;
    bool victim_exists;
  } cases[] = {
      {"link to an existing file", true},
      {"link to a missing file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file_, "content");
    std::filesystem::remove(target_);
    // Removes the link planted in the previous round and not the file it points to.
    std::filesystem::remove(temporary_);
    const std::string victim = dir_ / "victim";
    std::filesystem::remove(victim);
    if (c.victim_exists) {
      WriteFile(victim, "the victim's own");
    }
    // A relative link is resolved from the directory that holds it, so "../victim" in out names
    // the victim directly under dir_.
    ASSERT_EQ(::symlink("../victim", temporary_.c_str()), 0);
    FakeSystem fake;
    fake.DistinctDevices();

    auto st = internal::RenameWith(fake.sys, file_, target_, true);
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_TRUE(IsRegularFile(target_));
    EXPECT_EQ(ReadFile(target_), "content");
    EXPECT_FALSE(Exists(file_));
    if (c.victim_exists) {
      EXPECT_EQ(ReadFile(victim), "the victim's own");
    } else {
      EXPECT_FALSE(Exists(victim)) << "created through the link";
    }
    // The name is still taken by the link, so the content cannot have passed through a file of
    // that name.
    EXPECT_TRUE(std::filesystem::is_symlink(temporary_)) << "the planted link is left alone";
    EXPECT_EQ(Entries(dir_ / "out"), (std::vector<std::string>{".t.__bm_tmp__", "t"})) << "no temporary left";
  }
}

TEST_F(RenameTest, FailedSameFileSystemRenameFallsBackToCopying) {
  FakeSystem fake;
  fake.FailRenameTo(target_, EXDEV);  // the direct rename fails; so would the temporary's
  auto st = internal::RenameWith(fake.sys, file_, target_, true);
  // Both renames fail, so the temporary is copied to the target as well.
  ASSERT_TRUE(st) << st.error().what();
  // One is the direct rename, the other the temporary onto the target.
  EXPECT_EQ(fake.renames, 2);
  ExpectMoved("content");
}

TEST_F(RenameTest, FallbackCopyFailureKeepsSourceAndReportsBothErrors) {
  FakeSystem fake;
  fake.DistinctDevices();
  // The injected EACCES keeps the two causes apart in the message: "Permission denied" comes from
  // the rename, "Is a directory" from the copy tried after it. The later failure is printed first.
  fake.FailRenameTo(target_, EACCES);
  std::filesystem::create_directory(target_);  // the fallback cannot open a directory for writing

  auto st = internal::RenameWith(fake.sys, file_, target_, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(),
            "error with cross partition compatible rename: "
            "error copying hidden tmp file to dst file as fallback option: error creating dst file: open " +
                target_ + ": Is a directory: error renaming hidden tmp file to dst file: rename " + temporary_ + " " +
                target_ + ": Permission denied");
  EXPECT_EQ(ReadFile(file_), "content");
  EXPECT_FALSE(Exists(temporary_));
}

TEST_F(RenameTest, FailedCopyLeavesNoTemporaryFile) {
  FakeSystem fake;
  fake.DistinctDevices();
  const std::string source_dir = dir_ / "srcdir";
  std::filesystem::create_directory(source_dir);  // opens, but cannot be read as a file

  // Opening a directory for reading succeeds and the read then fails with EISDIR, so the copy
  // breaks off midway and has to clean up after itself.
  auto st = internal::RenameWith(fake.sys, source_dir, target_, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(),
            "error with cross partition compatible rename: error copying src file to hidden tmp file: "
            "error copying src file to dst file: read " +
                source_dir + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(source_dir));
  EXPECT_FALSE(Exists(temporary_));
  EXPECT_FALSE(Exists(target_));
}

TEST_F(RenameTest, PartitionCheckAndRenameErrors) {
  const std::string missing_dir = dir_ / "nodir";
  // The stage that fails decides the wording. Devices are looked up on the parent directories, so
  // a missing "nodir" already fails that check, while a missing source in an existing directory
  // passes it and fails at the rename. With crossing allowed, both go on to the copy, and its
  // error is the one reported.
  const struct {
    std::string name;
    std::string source;
    std::string target;
    bool allow;
    std::string want;
  } cases[] = {
      {"target directory missing, not allowed", file_, missing_dir + "/t", false,
       "error checking for same partition and cross partition renaming not allowed; err: "
       "error getting second file path device number; file path: " +
           missing_dir + "/t: error getting stat info of file path: " + missing_dir + "/t: stat " + missing_dir +
           ": No such file or directory"},
      {"source directory missing, not allowed", missing_dir + "/s", target_, false,
       "error checking for same partition and cross partition renaming not allowed; err: "
       "error getting first file path device number; file path: " +
           missing_dir + "/s: error getting stat info of file path: " + missing_dir + "/s: stat " + missing_dir +
           ": No such file or directory"},
      {"target directory missing, allowed", file_, missing_dir + "/t", true,
       "error with cross partition compatible rename after error checking for same partition: "
       "error copying src file to hidden tmp file: error creating dst file: open " +
           missing_dir + "/.t.__bm_tmp__: No such file or directory"},
      {"source missing, not allowed", dir_ / "none", target_, false,
       "error renaming file without cross partition handling: rename " + (dir_ / "none") + " " + target_ +
           ": No such file or directory"},
      {"source missing, allowed", dir_ / "none", target_, true,
       "error with cross partition compatible rename after error with same partition rename: "
       "error copying src file to hidden tmp file: error getting extended attribute list: xattr.list " +
           (dir_ / "none") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto st = Rename(c.source, c.target, c.allow);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().what(), c.want) << c.name;
    EXPECT_EQ(ReadFile(file_), "content") << c.name;
  }
}

// Different devices do not by themselves refuse the move: the plain rename is still tried, and its
// own error is what the caller sees.
TEST_F(RenameTest, DifferentFileSystemsNotAllowedTriesThePlainRename) {
  FakeSystem fake;
  fake.DistinctDevices();
  fake.FailRenameTo(target_, EXDEV);
  auto st = internal::RenameWith(fake.sys, file_, target_, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "error renaming file without cross partition handling: rename " + file_ + " " +
                                   target_ + ": Invalid cross-device link");
  EXPECT_EQ(ReadFile(file_), "content");
}

// Where the machine has a second file system with user attributes (a tmpfs on
// /dev/shm), the real cross-device path runs as well.
TEST_F(RenameTest, RealMoveToAnotherFileSystem) {
  std::unique_ptr<TempDir> shm;
  MakeDirectoryOnAnotherFileSystem(shm);
  // A skip or failed assertion in the helper returns only from the helper, so the null pointer is
  // what stops the test here.
  if (shm == nullptr) {
    return;  // skipped, or failed
  }
  const TempDir& other = *shm;
  // The fixture has probed only the source's file system; the attribute has to be stored on this
  // one too.
  if (testing::UserAttributeSupport(other.path()) == ENOTSUP) {
    GTEST_SKIP() << "/dev/shm does not support user extended attributes";
  }
  ASSERT_TRUE(ExtendedAttributeSet(file_, "a", "1", NoReservedKeys));
  const std::string target = other / "moved";

  // Must come before the permitted move: the refusal leaves the source in place for the next call
  // to use.
  EXPECT_FALSE(Rename(file_, target, false)) << "a cross-device rename needs permission";
  auto st = Rename(file_, target, true);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_FALSE(Exists(file_));
  EXPECT_EQ(ReadFile(target), "content");
  EXPECT_EQ(ExtendedAttributeGet(target, "a").value_or(""), "1");
  EXPECT_FALSE(Exists(other / ".moved.__bm_tmp__"));
}

// The same planted link on a real move between two file systems, where the
// rename fails with EXDEV and the copy runs.
TEST_F(RenameTest, RealMoveToAnotherFileSystemIgnoresAPlantedLink) {
  std::unique_ptr<TempDir> shm;
  MakeDirectoryOnAnotherFileSystem(shm);
  if (shm == nullptr) {
    return;  // skipped, or failed
  }
  const TempDir& other = *shm;
  const std::string victim = other / "victim";
  // No attribute is set on the source in this test, so there is none to carry over and support for
  // them on /dev/shm is not probed.
  WriteFile(victim, "the victim's own");
  const std::string target = other / "dest/file";
  std::filesystem::create_directory(other / "dest");
  // Resolved from dest, so the link points at the victim beside that directory.
  ASSERT_EQ(::symlink("../victim", (other / "dest/.file.__bm_tmp__").c_str()), 0);

  auto st = Rename(file_, target, true);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_TRUE(IsRegularFile(target));
  EXPECT_EQ(ReadFile(target), "content");
  EXPECT_EQ(ReadFile(victim), "the victim's own");
  // Just the planted link and the moved file: whatever temporary the copy used is gone.
  EXPECT_EQ(Entries(other / "dest"), (std::vector<std::string>{".file.__bm_tmp__", "file"}));
}

}  // namespace
}  // namespace tarvo::files
