/*
 * Checks creating and unpacking tar archives in both directions, calling libarchive directly on
 * the other side. Archives made by the code under test are listed with ListArchive and then
 * unpacked, while MakeArchive builds entries that files on disk would not give, such as names that
 * climb out of the target, links and repeated names. Unpacking goes through ExtractBytes for a
 * plain tar stream held in memory or through a compressed file on disk, and Tree and Perm then
 * compare what landed there with what was expected. Each test works in a scratch directory of its
 * own, with the target usually at "dst" inside it, so that stray writes next to the target can be
 * seen.
 */
#include "internal/shared/tgz/tgz.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "testing/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo::tgz {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using ScratchDir = tarvo::testing::TempDir;
using tarvo::testing::ReadFile;

// Writes the file, making its missing parents, with the permission bits.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  tarvo::testing::WriteFile(path, std::string(content));
  // Set after writing, so the mode is exact whatever the process's mask is. A failed ASSERT here
  // leaves only this helper; the calling test carries on.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a symbolic link reports its own mode and not that of the file it leads to. A path
// that cannot be read fails the test without stopping it, and gives 0.
mode_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Keeps the set-user-ID, set-group-ID and sticky bits as well as the nine permission bits, so a
  // file extracted as 04755 would not compare equal to 0755.
  return st.st_mode & 07777;
}

mode_t Umask() {
  // The mask can only be read by setting it, so it is 0 for the whole process until the next line
  // puts it back. No other thread should create files meanwhile.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Everything under dir, as paths relative to it, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a directory that does not exist gives the end iterator and so an empty
  // list; tests rely on this when extraction never made the target. The walk lists links to
  // directories but does not enter them.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    // fs::relative resolves symbolic links, so a link is listed under the path it leads to, not
    // under its own name.
    out.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory order is unspecified, so comparing with a fixed list needs the sort.
  std::sort(out.begin(), out.end());
  return out;
}

// An entry of an archive made by the test itself.
struct Entry {
  std::string name{};
  // Left as AE_IFREG for hard links too: it is a filled hardlink field that turns an entry into
  // one.
  mode_t type = AE_IFREG;
  std::string data{};
  std::string link{};  // symbolic-link target
  std::string hardlink{};
  mode_t perm = 0644;
};

// Write callback for libarchive; client is the string handed to archive_write_open. Returning the
// full size reports the whole buffer as taken, and a smaller count would make libarchive offer the
// rest again.
la_ssize_t AppendToString(struct archive*, void* client, const void* buffer, std::size_t size) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), size);
  return static_cast<la_ssize_t>(size);
}

// Builds the archive in memory and writes names and link targets just as given, with no cleaning,
// so "../outside.txt" or "/etc/passwd" reaches the extractor unchanged.
std::string MakeArchive(const std::vector<Entry>& entries, bool gzip) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) {
    archive_write_add_filter_gzip(a);
    archive_write_set_bytes_in_last_block(a, 1);  // no zeros after the gzip member
  }
  EXPECT_EQ(archive_write_open(a, &out, nullptr, AppendToString, nullptr), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    // A fixed time keeps the tar headers the same from run to run.
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (!e.link.empty()) {
      archive_entry_copy_symlink(entry, e.link.c_str());
    }
    if (!e.hardlink.empty()) {
      archive_entry_copy_hardlink(entry, e.hardlink.c_str());
    }
    // The size in the header says how many data bytes follow, so it must be 0 for entries without
    // any. A regular file holding "deep" gets 4, while a hard link, directory or FIFO gets 0.
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
    // Warnings pass: ARCHIVE_OK is 0 and ARCHIVE_WARN is -20, while ARCHIVE_FAILED (-25) and
    // ARCHIVE_FATAL (-30) fail the test.
    EXPECT_GE(archive_write_header(a, entry), ARCHIVE_WARN) << archive_error_string(a);
    if (e.type == AE_IFREG && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  // Closing sends the end-of-archive blocks, and the gzip trailer if there is one, through
  // AppendToString, so out is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct Listed {
  std::string name{};
  mode_t type{};
  la_int64_t size{};
  std::string data{};
};

// The entries of a (possibly compressed) archive, read with libarchive.
std::vector<Listed> ListArchive(const std::string& bytes) {
  std::vector<Listed> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Lets a stream without a single byte count as an archive with no entries instead of an
  // unrecognised format.
  archive_read_support_format_empty(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* entry = nullptr;
  // Any status but ARCHIVE_OK ends the loop, the end of the archive as well as a warning or an
  // error, so the result holds the entries read up to then.
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    // Copies the name at once, because libarchive reuses the entry and its strings at the next
    // header.
    Listed l{archive_entry_pathname(entry), archive_entry_filetype(entry), archive_entry_size(entry), {}};
    char buffer[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) {
      l.data.append(buffer, static_cast<std::size_t>(n));
    }
    out.push_back(std::move(l));
  }
  archive_read_free(a);
  return out;
}

// Takes uncompressed tar bytes only; gzip data has to go through a file and
// ExtractFromCompressedArchive.
Result<std::vector<std::string>> ExtractBytes(const std::string& tar, const std::string& target,
                                              const Context& ctx = Context::Background()) {
  std::istringstream in(tar);
  return ExtractFromTarArchive(ctx, in, target);
}

// ---------------------------------------------------------------- creating

TEST(Tgz, CompressedRoundTripOfASmallTree) {
  ScratchDir dir;
  std::string binary(100000, '\0');
  // The fixed seed gives the same bytes on each run. They hardly compress and include NUL bytes,
  // and 100000 is not a multiple of the 512-byte tar block: 195 blocks hold 99840, so the last 160
  // bytes need 352 of padding, which must not show up in the extracted file.
  std::mt19937 rng(7);
  for (auto& c : binary) {
    c = static_cast<char>(rng());
  }
  WriteFile(dir / "src/a.txt", "hello\n", 0640);
  WriteFile(dir / "src/sub/b.bin", binary, 0600);
  WriteFile(dir / "src/sub/deeper/c.sh", "#!/bin/sh\n", 0755);
  std::vector<FileInfo> files = {
      {dir / "src/a.txt", "a.txt"},
      {dir / "src/sub/b.bin", "sub/b.bin"},
      {dir / "src/sub/deeper/c.sh", "sub/deeper/c.sh"},
  };
  const std::string archive = dir / "out.tgz";
  auto created = CreateCompressedArchive(Context::Background(), files, archive);
  ASSERT_TRUE(created) << created.error().what();
  const std::string bytes = ReadFile(archive);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  // One gzip member and nothing after it.
  {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept only the gzip format and check its trailer.
    ASSERT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
    // One MiB holds the whole tar stream, a little over 100000 bytes, so a single inflate call can
    // reach the end. With too small a buffer it would not return Z_STREAM_END.
    std::string plain(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(plain.data());
    zs.avail_out = static_cast<uInt>(plain.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    // Input left over here would be padding or a second member after the first trailer.
    EXPECT_EQ(zs.avail_in, 0u);
    inflateEnd(&zs);
  }

  const auto listed = ListArchive(bytes);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "a.txt");
  EXPECT_EQ(listed[1].name, "sub/b.bin");
  EXPECT_EQ(listed[1].size, 100000);
  EXPECT_EQ(listed[1].data, binary);
  EXPECT_EQ(listed[2].type, static_cast<mode_t>(AE_IFREG));

  const std::string target = dir / "dst";
  auto paths = ExtractFromCompressedArchive(Context::Background(), target, archive);
  ASSERT_TRUE(paths) << paths.error().what();
  // Only entries are listed. The directories "sub" and "sub/deeper" have none of their own, so
  // they are made as missing parents and do not appear.
  EXPECT_THAT(*paths, ElementsAre(target + "/a.txt", target + "/sub/b.bin", target + "/sub/deeper/c.sh"));
  EXPECT_EQ(ReadFile(target + "/a.txt"), "hello\n");
  EXPECT_EQ(ReadFile(target + "/sub/b.bin"), binary);
  EXPECT_EQ(ReadFile(target + "/sub/deeper/c.sh"), "#!/bin/sh\n");
  // Modes are requested at creation and cut by the mask, so expectations are cut the same way:
  // with a mask of 027, 0755 becomes 0750 and 0640 stays.
  const mode_t mask = Umask();
  EXPECT_EQ(Perm(target + "/a.txt"), 0640 & ~mask);
  EXPECT_EQ(Perm(target + "/sub/b.bin"), 0600 & ~mask);
  EXPECT_EQ(Perm(target + "/sub/deeper/c.sh"), 0755 & ~mask);
  EXPECT_EQ(Perm(target + "/sub"), 0755 & ~mask);
}

TEST(Tgz, EmptyNameInArchiveTakesTheFilePath) {
  ScratchDir dir;
  WriteFile(dir / "f.txt", "x");
  std::vector<FileInfo> files = {{dir / "f.txt", ""}};
  ASSERT_TRUE(CreateCompressedArchive(Context::Background(), files, dir / "out.tgz"));
  EXPECT_EQ(files[0].FilePathInArchive, files[0].FilePath);
  const auto listed = ListArchive(ReadFile(dir / "out.tgz"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, dir / "f.txt");  // unchanged: the leading slash is kept

  // Such an archive extracts: the absolute name lands below the target.
  const std::string target = dir / "dst";
  auto paths = ExtractFromCompressedArchive(Context::Background(), target, dir / "out.tgz");
  ASSERT_TRUE(paths) << paths.error().what();
  // The full path is repeated below the target: for a scratch directory /tmp/x the file lands at
  // /tmp/x/dst/tmp/x/f.txt.
  EXPECT_THAT(*paths, ElementsAre(target + (dir / "f.txt")));
  EXPECT_EQ(ReadFile(target + (dir / "f.txt")), "x");
}

TEST(Tgz, AFileThatCannotBeAddedDeletesTheArchive) {
  ScratchDir dir;
  WriteFile(dir / "a.txt", "a");
  WriteFile(dir / "c.txt", "c");
  fs::create_directories(dir / "adir");
  struct Case {
    const char* name{};
    std::string bad{};
    std::string error{};
  };
  // The two cases fail at different stages. A missing file fails on opening, whereas a directory
  // can be opened and fails only when its content is read, after the header step.
  const std::vector<Case> cases = {
      {"missing file", dir / "missing.txt",
       "failed to open file: " + (dir / "missing.txt") + ": open " + (dir / "missing.txt") +
           ": No such file or directory"},
      {"directory", dir / "adir",
       "failed to copy file to tar writer: read " + (dir / "adir") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad file stands between two good ones, so the archive already has an entry when the
    // error comes and a partial file has to be removed.
    std::vector<FileInfo> files = {{dir / "a.txt", "a.txt"}, {c.bad, "bad"}, {dir / "c.txt", "c.txt"}};
    const std::string archive = dir / "out.tgz";
    auto created = CreateCompressedArchive(Context::Background(), files, archive);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().what(), c.error);
    EXPECT_FALSE(fs::exists(archive));
  }
}

TEST(Tgz, EmptyListMakesAValidEmptyArchive) {
  ScratchDir dir;
  ASSERT_TRUE(CreateCompressedArchive(Context::Background(), {}, dir / "empty.tgz"));
  EXPECT_THAT(ListArchive(ReadFile(dir / "empty.tgz")), IsEmpty());
  auto paths = ExtractFromCompressedArchive(Context::Background(), dir / "dst", dir / "empty.tgz");
  ASSERT_TRUE(paths) << paths.error().what();
  EXPECT_THAT(*paths, IsEmpty());
}

TEST(Tgz, CancelledCreationLeavesThePartialArchive) {
  ScratchDir dir;
  WriteFile(dir / "a.txt", "a");
  std::vector<FileInfo> files = {{dir / "a.txt", "a.txt"}};
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context has ended before the call, yet the archive file must exist afterwards, so it has
  // to be created before the context is looked at. This differs from a file that cannot be added,
  // which deletes the archive.
  auto created = CreateCompressedArchive(ctx, files, dir / "out.tgz");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is(core::ErrCanceled));
  ASSERT_TRUE(fs::exists(dir / "out.tgz"));
  EXPECT_THAT(ListArchive(ReadFile(dir / "out.tgz")), IsEmpty());
}

TEST(Tgz, PlainTarStreamRoundTripWithLongAndNonASCIINames) {
  ScratchDir dir;
  // 120 + 1 + 154 = 275 bytes, more than the 100-byte name and 155-byte prefix of a ustar header
  // can hold, so the name needs an extended record. Each component stays below the usual 255-byte
  // limit for a file name.
  const std::string long_name = std::string(120, 'n') + "/" + std::string(150, 'm') + ".txt";
  // Written as escaped UTF-8 bytes, so the test does not depend on the encoding of the source. The
  // same bytes must come back as the path.
  const std::string utf8_name = "caf\xc3\xa9/\xe5\x9c\xb0\xe5\x9b\xb3.json";
  WriteFile(dir / "one", "1");
  WriteFile(dir / "two", "22");
  std::ostringstream out;
  auto writer = NewTarWriter(out);
  ASSERT_TRUE(writer) << writer.error().what();
  ASSERT_TRUE(CreateTarArchive(**writer, {dir / "one", long_name}));
  ASSERT_TRUE(CreateTarArchive(**writer, {dir / "two", utf8_name}));
  // out holds the end-of-archive blocks only after Close, so it must come before out.str() is
  // read.
  ASSERT_TRUE((*writer)->Close());
  ASSERT_TRUE((*writer)->Close());  // once is enough

  const std::string target = dir / "dst";
  auto paths = ExtractBytes(out.str(), target);
  ASSERT_TRUE(paths) << paths.error().what();
  EXPECT_THAT(*paths, ElementsAre(target + "/" + long_name, target + "/" + utf8_name));
  EXPECT_EQ(ReadFile(target + "/" + long_name), "1");
  EXPECT_EQ(ReadFile(target + "/" + utf8_name), "22");
}

TEST(Tgz, CreateTarArchiveErrors) {
  ScratchDir dir;
  // Declared before the writer and so destroyed after it. The writer is not closed in this test,
  // so its destructor finishes the archive and still needs the stream.
  std::ostringstream out;
  auto writer = NewTarWriter(out);
  ASSERT_TRUE(writer);
  auto missing = CreateTarArchive(**writer, {dir / "nope", "nope"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().what(), HasSubstr("failed to open file: " + (dir / "nope")));
  WriteFile(dir / "f", "f");
  // The explicit length 3 keeps the NUL and what follows; built from the literal alone, the string
  // would end up as "a". The same writer is used after the failed open, which must leave it
  // usable.
  auto nul = CreateTarArchive(**writer, {dir / "f", std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().what(), "failed to write tar header: entry name holds a NUL byte");
}

// ---------------------------------------------------------------- extracting

TEST(Tgz, ExtractsEntriesByType) {
  ScratchDir dir;
  const std::string target = dir / "dst";
  const std::string tar = MakeArchive(
      {
          {"a/b/c.txt", AE_IFREG, "deep"},
          {"d", AE_IFDIR},
          {"d/e", AE_IFDIR},
          {"link", AE_IFLNK, "", "a/b/c.txt"},
          {"a/up", AE_IFLNK, "", "../d"},
          {"hard", AE_IFREG, "", "", "a/b/c.txt"},
          {"fifo", AE_IFIFO},
          {"suid", AE_IFREG, "s", "", "", 04755},
          {"./dot/./x", AE_IFREG, "x"},
          {".", AE_IFDIR},
      },
      false);
  auto paths = ExtractBytes(tar, target);
  ASSERT_TRUE(paths) << paths.error().what();
  // Paths are cleaned after joining: "./dot/./x" becomes dot/x below the target, and the entry "."
  // becomes the target itself.
  EXPECT_THAT(*paths, ElementsAre(target + "/a/b/c.txt", target + "/d", target + "/d/e", target + "/link",
                                  target + "/a/up", target + "/hard", target + "/fifo", target + "/suid",
                                  target + "/dot/x", target));
  // Links, FIFOs and the like are listed but create nothing.
  EXPECT_EQ(Tree(target), (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "d", "d/e", "dot", "dot/x", "suid"}));
  EXPECT_EQ(ReadFile(target + "/a/b/c.txt"), "deep");
  const mode_t mask = Umask();
  EXPECT_EQ(Perm(target + "/a"), 0755 & ~mask);
  EXPECT_EQ(Perm(target + "/a/b"), 0755 & ~mask);
  EXPECT_EQ(Perm(target + "/suid"), 0755 & ~mask);  // only the nine permission bits
}

TEST(Tgz, RepeatedNamesAreListedTwiceAndExistingFilesKeepTheirMode) {
  ScratchDir dir;
  const std::string target = dir / "dst";
  // Longer than what replaces it, so the test also shows that the file is truncated: writing
  // "second" over "old content" without that would leave "secondntent".
  WriteFile(target + "/keep.txt", "old content", 0600);
  const std::string tar = MakeArchive({{"keep.txt", AE_IFREG, "first", "", "", 0644},
                                       {"keep.txt", AE_IFREG, "second", "", "", 0644}},
                                      false);
  auto paths = ExtractBytes(tar, target);
  ASSERT_TRUE(paths) << paths.error().what();
  EXPECT_THAT(*paths, ElementsAre(target + "/keep.txt", target + "/keep.txt"));
  EXPECT_EQ(ReadFile(target + "/keep.txt"), "second");
  // Both entries ask for 0644, but an entry's mode counts only when the file is created.
  EXPECT_EQ(Perm(target + "/keep.txt"), 0600u);
}

TEST(Tgz, HostileArchivesWriteNothingOutsideTheTarget) {
  struct Case {
    const char* name{};
    std::vector<Entry> entries{};
    // A part of the expected message; empty when the extraction must succeed.
    std::string error{};
    std::vector<std::string> inside{};  // what the target holds afterwards
  };
  // Two names need care. "../dst-evil/x" cleans to a path that starts with the same characters as
  // the target, so a bare prefix comparison without the slash would let it through.
  // "/../outside.txt" must be joined before it is cleaned: cleaned alone it would become
  // "/outside.txt" and land inside instead of being refused.
  const std::vector<Case> cases = {
      {"parent directory", {{"../outside.txt", AE_IFREG, "x"}}, "tar entry \"../outside.txt\" lies outside"},
      {"climbs out midway", {{"a/../../outside.txt", AE_IFREG, "x"}}, "lies outside the target directory"},
      {"sibling with the target's name as prefix", {{"../dst-evil/x", AE_IFREG, "x"}}, "lies outside"},
      {"good entry first", {{"ok.txt", AE_IFREG, "ok"}, {"../outside.txt", AE_IFREG, "x"}}, "lies outside",
       {"ok.txt"}},
      // Absolute names are joined to the target like any other name.
      {"absolute path", {{"/tmp/tarvo-abs.txt", AE_IFREG, "x"}}, "", {"tmp", "tmp/tarvo-abs.txt"}},
      {"absolute name of a system file", {{"/etc/passwd", AE_IFREG, "x"}}, "", {"etc", "etc/passwd"}},
      {"absolute name that climbs out", {{"/../outside.txt", AE_IFREG, "x"}}, "lies outside"},
      // Links are listed and create nothing, wherever they point.
      {"symlink out", {{"link", AE_IFLNK, "", "../outside"}}, "", {}},
      {"symlink to the parent, then a file through its name",
       {{"evil", AE_IFLNK, "", ".."}, {"evil/outside.txt", AE_IFREG, "x"}},
       "",
       {"evil", "evil/outside.txt"}},
      {"nested symlink out", {{"d/link", AE_IFLNK, "", "../../outside"}}, "", {"d"}},
      {"absolute symlink", {{"link", AE_IFLNK, "", "/etc/passwd"}}, "", {}},
      {"hard link out", {{"h", AE_IFREG, "", "", "../outside/f"}}, "", {}},
      {"absolute hard link", {{"h", AE_IFREG, "", "", "/etc/passwd"}}, "", {}},
      {"copy of a system directory",
       {{"etc", AE_IFDIR},
        {"etc/mtab", AE_IFLNK, "", "/proc/self/mounts"},
        {"etc/alternatives/editor", AE_IFLNK, "", "../../usr/bin/vi"},
        {"etc/hosts", AE_IFREG, "127.0.0.1 localhost\n"},
        {"etc/hosts.bak", AE_IFREG, "", "", "/etc/hosts"}},
       "",
       {"etc", "etc/alternatives", "etc/hosts"}},
      {"symlink inside, then a file through its name",
       {{"s", AE_IFLNK, "", "sub"}, {"s/f.txt", AE_IFREG, "f"}},
       "",
       {"s", "s/f.txt"}},
  };
  // Runs each case through both entry points, the plain stream and the compressed file.
  for (const bool compressed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? " (gzip)" : " (tar)"));
      ScratchDir dir;
      const std::string target = dir / "dst";
      // The directory exists beforehand so that a link pointing there would have a place to write
      // into, and Tree can show it.
      fs::create_directories(dir / "outside");
      const std::string bytes = MakeArchive(c.entries, compressed);
      Result<std::vector<std::string>> paths;
      if (compressed) {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the extraction opens the file.
        std::ofstream(dir / "in.tgz", std::ios::binary) << bytes;
        paths = ExtractFromCompressedArchive(Context::Background(), target, dir / "in.tgz");
      } else {
        paths = ExtractBytes(bytes, target);
      }
      if (c.error.empty()) {
        ASSERT_TRUE(paths) << paths.error().what();
        EXPECT_EQ(paths->size(), c.entries.size()) << "every entry is listed";
        for (const std::string& p : *paths) {
          // The slash matters: without it a sibling such as "dst-evil" would pass.
          EXPECT_TRUE(p.starts_with(target + "/")) << p;
        }
      } else {
        ASSERT_FALSE(paths);
        EXPECT_THAT(paths.error().what(), HasSubstr(c.error));
      }
      EXPECT_THAT(Tree(dir / "outside"), IsEmpty());
      std::vector<std::string> top = Tree(dir.path());
      // Drops what lies inside the two known directories and keeps everything else. The slashes in
      // the prefixes let strays such as "outside.txt" or "dst-evil" stay in the list and fail the
      // comparison.
      top.erase(std::remove_if(top.begin(), top.end(),
                               [](const std::string& p) { return p.starts_with("dst/") || p.starts_with("outside/"); }),
                top.end());
      std::vector<std::string> want_top = {"dst", "outside"};
      if (compressed) {
        // Position 1 keeps the list sorted as Tree returns it: "dst", "in.tgz", "outside".
        want_top.insert(want_top.begin() + 1, "in.tgz");
      }
      // The target may be absent when the first entry is refused or the archive holds only links.
      // Either outcome is accepted, and "dst" is the first element.
      if (!fs::exists(target)) {
        want_top.erase(want_top.begin());
      }
      EXPECT_EQ(top, want_top);
      // For refused names this also shows that no parents were made first: "a/../../outside.txt"
      // must not leave a directory "a" behind.
      EXPECT_EQ(Tree(target), c.inside);
      EXPECT_FALSE(fs::exists("/tmp/tarvo-abs.txt"));
      if (fs::exists(target + "/s")) {
        // symlink_status does not follow links, so a link named "s" that leads to a directory
        // would fail here.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(target + "/s")));
      }
    }
  }
}

TEST(Tgz, LinksAlreadyInTheTargetAreNotFollowed) {
  struct Case {
    const char* name{};
    std::vector<Entry> entries{};
    std::string error{};
  };
  const std::vector<Case> cases = {
      {"directory through the link", {{"pre/x.txt", AE_IFREG, "x"}}, "failed to create directory: mkdir "},
      {"deeper through the link", {{"pre/a/b/x.txt", AE_IFREG, "x"}}, "failed to create directory: mkdir "},
      {"file onto the link", {{"pre", AE_IFREG, "x"}}, "open "},
      {"directory onto the link", {{"pre", AE_IFDIR}}, "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string target = dir / "dst";
    fs::create_directories(dir / "outside");
    fs::create_directories(target);
    // The link text is resolved from the directory holding the link, so "../outside" seen from dst
    // is the existing directory next to it. Following the link would therefore succeed, and the
    // file would show up in the Tree check below.
    fs::create_directory_symlink("../outside", target + "/pre");
    auto paths = ExtractBytes(MakeArchive(c.entries, false), target);
    ASSERT_FALSE(paths);
    EXPECT_THAT(paths.error().what(), HasSubstr(c.error));
    EXPECT_THAT(Tree(dir / "outside"), IsEmpty());
    // The link itself must survive; replacing it with a real directory or file would also keep
    // "outside" empty.
    EXPECT_TRUE(fs::is_symlink(target + "/pre"));
  }
}

TEST(Tgz, ExtractErrors) {
  ScratchDir dir;
  WriteFile(dir / "plain.txt", "this is not gzip at all");
  WriteFile(dir / "empty", "");
  // Only the first three of the ten bytes of a gzip header, so reading starts but cannot finish.
  // That gives "unexpected EOF", while a file with no bytes gives plain "EOF".
  WriteFile(dir / "short", "\x1f\x8b\x08");
  std::string tgz = MakeArchive({{"a.txt", AE_IFREG, std::string(50000, 'a')}}, true);
  WriteFile(dir / "truncated.tgz", tgz.substr(0, tgz.size() / 2));
  std::string corrupt = tgz;
  // A gzip member ends with four CRC bytes and four length bytes, so size - 6 is the third CRC
  // byte. This counts on MakeArchive adding no padding after the member.
  corrupt[corrupt.size() - 6] = static_cast<char>(corrupt[corrupt.size() - 6] ^ 0x55);  // in the CRC trailer
  WriteFile(dir / "corrupt.tgz", corrupt);
  WriteFile(dir / "garbage-after.tgz", tgz + "not a gzip member");
  struct Case {
    const char* name{};
    std::string archive{};
    std::string error{};
  };
  const std::vector<Case> cases = {
      {"missing", dir / "missing.tgz",
       "failed to open tgz file: open " + (dir / "missing.tgz") + ": No such file or directory"},
      {"not gzip", dir / "plain.txt", "failed to create gzip reader: invalid gzip header"},
      {"empty file", dir / "empty", "failed to create gzip reader: EOF"},
      {"short header", dir / "short", "failed to create gzip reader: unexpected EOF"},
      {"truncated", dir / "truncated.tgz", ""},
      {"bad checksum", dir / "corrupt.tgz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = ExtractFromCompressedArchive(Context::Background(), dir / "dst", c.archive);
    ASSERT_FALSE(paths);
    // An empty string means that any error will do.
    if (!c.error.empty()) {
      EXPECT_EQ(paths.error().what(), c.error);
    }
  }

  // Bytes after the last member that do not begin another one are ignored.
  auto trailing = ExtractFromCompressedArchive(Context::Background(), dir / "dst1", dir / "garbage-after.tgz");
  ASSERT_TRUE(trailing) << trailing.error().what();
  // Extracted into a directory of its own, because the failed cases above share "dst" and may
  // leave a partial a.txt there.
  EXPECT_EQ(ReadFile(dir / "dst1/a.txt"), std::string(50000, 'a'));

  // A plain tar stream cut short, and bytes that are not tar at all.
  const std::string tar = MakeArchive({{"a.txt", AE_IFREG, std::string(5000, 'a')}}, false);
  // The header takes 512 bytes, so the cut leaves only 512 of the 5000 data bytes.
  EXPECT_FALSE(ExtractBytes(tar.substr(0, 1024), dir / "dst2"));
  // Four whole blocks, so the failure comes from the content of the header and not from a short
  // read.
  EXPECT_FALSE(ExtractBytes(std::string(2048, 'z'), dir / "dst3"));
  EXPECT_FALSE(ExtractBytes(tgz, dir / "dst4"));  // compressed bytes are not a tar stream
  // No bytes at all is an empty tar stream and succeeds, unlike an empty file given as gzip above.
  auto empty = ExtractBytes("", dir / "dst5");
  ASSERT_TRUE(empty) << empty.error().what();
  EXPECT_THAT(*empty, IsEmpty());
}

TEST(Tgz, ConcatenatedGzipMembersAreOneStream) {
  ScratchDir dir;
  // The tar stream split in two, each half its own gzip member.
  const std::string tar = MakeArchive({{"a.txt", AE_IFREG, "alpha"}, {"b.txt", AE_IFREG, "beta"}}, false);
  // The raw format adds no tar structure of its own, so the member holds exactly the bytes passed
  // in.
  auto gzip = [](std::string_view raw) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    // Without padding, the second member's header follows the first one's trailer directly.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(a, &out, nullptr, AppendToString, nullptr);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(raw.size()));
    archive_write_header(a, e);
    archive_write_data(a, raw.data(), raw.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return out;
  };
  // The cut at 1000 falls in the padding of the first entry, whose header and data block fill
  // bytes 0 to 1023. The second entry lies wholly in the second member, so a reader that stopped
  // after the first would miss b.txt.
  WriteFile(dir / "two.tgz", gzip(std::string_view(tar).substr(0, 1000)) + gzip(std::string_view(tar).substr(1000)));
  auto paths = ExtractFromCompressedArchive(Context::Background(), dir / "dst", dir / "two.tgz");
  ASSERT_TRUE(paths) << paths.error().what();
  EXPECT_EQ(paths->size(), 2u);
  EXPECT_EQ(ReadFile(dir / "dst/b.txt"), "beta");
}

TEST(Tgz, CancelledExtractionCreatesNothing) {
  ScratchDir dir;
  const std::string tgz = MakeArchive({{"a/b.txt", AE_IFREG, "b"}}, true);
  WriteFile(dir / "in.tgz", tgz);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto paths = ExtractFromCompressedArchive(ctx, dir / "dst", dir / "in.tgz");
  ASSERT_FALSE(paths);
  EXPECT_TRUE(paths.error().is(core::ErrCanceled));
  // Not even the target directory may appear, so the context has to be checked before anything is
  // made.
  EXPECT_FALSE(fs::exists(dir / "dst"));
}

}  // namespace
}  // namespace tarvo::tgz
