/*
 * Checks that a WPML document can be packed into a KMZ archive and read back. Archives come either
 * from the real writer, through KmzTest::Pack and a temporary directory, or from Archive, which
 * puts one together byte by byte and can record sizes, checksums and counts that do not fit the
 * data. To be read, the bytes go into a MemoryObject, whose Extract runs the reader over a
 * callback and counts the bytes and calls used. The tests then compare documents, read counts,
 * header fields or the start of error messages.
 */
#include "internal/dji/functions/wayline/kmz.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corelib/strings/strings.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::wayline {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Random access over bytes in memory, counting what was read.
struct MemoryObject {
  std::string bytes;
  std::size_t read = 0;
  std::size_t calls = 0;
  // The callback holds a pointer to this object, so the object must neither move nor go away while
  // the callback is in use.
  ReadAtFunc Reader() {
    return [this](char* buf, std::size_t n, std::int64_t offset) -> Result<std::size_t> {
      if (offset < 0) {
        return Fail("negative offset");
      }
      const auto off = static_cast<std::size_t>(offset);
      // A read at or past the end gives 0 bytes and is not counted. One that crosses the end is
      // cut short: with 10 bytes held, a request for 8 at offset 6 returns 4.
      if (off >= bytes.size()) {
        return std::size_t{0};
      }
      const std::size_t take = std::min(n, bytes.size() - off);
      std::memcpy(buf, bytes.data() + off, take);
      read += take;
      ++calls;
      return take;
    };
  }
  Result<std::string> Extract(std::size_t max = kDefaultMaxWpmlBytes) {
    return ExtractWpmlFromKmz(Reader(), static_cast<std::int64_t>(bytes.size()), max);
  }
};

// Archives of our own making, for the cases the writer never makes.
struct RawEntry {
  std::string name;
  std::string data;     // what is stored (already compressed for method 8)
  std::uint16_t method = 8;
  // Archive copies crc and usize into both headers as they stand, which lets a test record values
  // that disagree with the data.
  std::uint32_t crc = 0;
  std::uint32_t usize = 0;
};

// Low byte first, as zip headers want it: 0x1234 goes out as 34 12. Bits above the lowest 16 are
// dropped.
void Le16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Le32(std::string& s, std::uint32_t v) {
  Le16(s, v & 0xffff);
  Le16(s, v >> 16);
}

std::string RawDeflate(const std::string& in) {
  z_stream zs{};
  // Negative window bits ask zlib for a bare deflate stream, without its own header and trailer.
  // That is the form a zip entry holds.
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH has room to
  // end the stream. The string is then cut to what was written.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::uint32_t Crc(const std::string& s) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

RawEntry Deflated(const std::string& name, const std::string& content) {
  return {.name = name, .data = RawDeflate(content), .method = 8, .crc = Crc(content),
          .usize = static_cast<std::uint32_t>(content.size())};
}

// Headers and data go to out while the directory records gather in cd, each with the offset at
// which its entry began. The directory is then appended, followed by the end record. A
// declared_count of 0xffff stands for the true count; another value is written as given.
std::string Archive(const std::vector<RawEntry>& entries, std::uint16_t declared_count = 0xffff) {
  std::string out;
  std::string cd;
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    std::string h;
    Le32(h, 0x04034b50);
    Le16(h, 20);
    Le16(h, 0);
    Le16(h, e.method);
    Le32(h, 0);
    Le32(h, e.crc);
    Le32(h, static_cast<std::uint32_t>(e.data.size()));
    Le32(h, e.usize);
    Le16(h, static_cast<std::uint32_t>(e.name.size()));
    Le16(h, 0);
    out += h + e.name + e.data;
    Le32(cd, 0x02014b50);
    Le16(cd, 20);
    Le16(cd, 20);
    Le16(cd, 0);
    Le16(cd, e.method);
    Le32(cd, 0);
    Le32(cd, e.crc);
    Le32(cd, static_cast<std::uint32_t>(e.data.size()));
    Le32(cd, e.usize);
    Le16(cd, static_cast<std::uint32_t>(e.name.size()));
    // One 32-bit zero covers two 16-bit lengths, extra field and comment. The fixed part of a
    // directory record comes to 46 bytes before the name.
    Le32(cd, 0);
    Le32(cd, 0);
    Le32(cd, 0);
    Le32(cd, offset);
    cd += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  const std::uint32_t count = declared_count == 0xffff ? entries.size() : declared_count;
  Le32(out, 0x06054b50);
  Le32(out, 0);
  Le16(out, count);
  Le16(out, count);
  Le32(out, static_cast<std::uint32_t>(cd.size()));
  Le32(out, cd_offset);
  Le16(out, 0);
  return out;
}

class KmzTest : public ::testing::Test {
 protected:
  // Each call writes to a new path, flight-1.kmz, then flight-2.kmz, so equal results also show
  // that the path does not reach the bytes.
  std::string Pack(const std::string& wpml) {
    const std::string path = dir_.path() + "/flight-" + std::to_string(++n_) + ".kmz";
    auto s = PackToKmz(wpml, path);
    EXPECT_TRUE(s.has_value()) << s.error().what();
    return ReadAll(path);
  }
  tarvo::testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(KmzTest, OneDocumentGivesOneArchiveAndReadsBackByteForByte) {
  std::string wpml = "<?xml version=\"1.0\"?>\n<kml><Document>";
  for (int i = 0; i < 2000; ++i) {
    wpml += "<Placemark><index>" + std::to_string(i) + "</index></Placemark>";
  }
  wpml += "</Document></kml>\n";
  const std::string first = Pack(wpml);
  const std::string second = Pack(wpml);
  EXPECT_EQ(first, second);
  // The repetitive document is deflated, not stored, in both files.
  EXPECT_LT(first.size(), wpml.size());
  std::string other = wpml;
  // Only the last byte changes, from newline to space, and the archive's hash must change with it.
  other.back() = ' ';
  EXPECT_NE(strings::Md5Hex(Pack(other)), strings::Md5Hex(first));

  MemoryObject object{.bytes = first};
  auto back = object.Extract();
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(*back, wpml);
}

TEST_F(KmzTest, EntriesInOrderWithoutTimesOrExtraFields) {
  const std::string kmz = Pack("<kml/>");
  // Walk the central directory from the end record.
  ASSERT_GE(kmz.size(), 22u);
  const auto* p = reinterpret_cast<const unsigned char*>(kmz.data());
  // Without a comment the end record is exactly 22 bytes long. Its entry count lies at offset 10,
  // the directory's offset at 16 and the comment length at 20.
  const std::size_t end = kmz.size() - 22;
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(p[at] | (p[at + 1] << 8)); };
  auto u32 = [&](std::size_t at) { return static_cast<unsigned>(u16(at) | (u16(at + 2) << 16)); };
  ASSERT_EQ(u32(end), 0x06054b50u);
  EXPECT_EQ(u16(end + 20), 0u) << "archive comment";
  ASSERT_EQ(u16(end + 10), 3u);
  std::size_t at = u32(end + 16);
  std::vector<std::string> names;
  std::vector<unsigned> methods;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(u32(at), 0x02014b50u);
    EXPECT_EQ(u32(at + 12), 0u) << "time and date";
    EXPECT_EQ(u16(at + 30), 0u) << "extra field";
    EXPECT_EQ(u16(at + 32), 0u) << "comment";
    const std::size_t local = u32(at + 42);
    EXPECT_EQ(u32(local + 10), 0u) << "local time and date";
    EXPECT_EQ(u16(local + 28), 0u) << "local extra field";
    methods.push_back(u16(at + 10));
    names.emplace_back(kmz.data() + at + 46, u16(at + 28));
    // The step to the next record counts only the 46 fixed bytes and the name, which is right
    // because the extra field and comment were just checked to be empty.
    at += 46 + u16(at + 28);
  }
  EXPECT_EQ(names, (std::vector<std::string>{kWpmlEntry, kTemplateEntry, kResourceEntry}));
  // Method 8 is deflate and 0 is stored: the two documents are compressed, the resource entry is
  // not.
  EXPECT_EQ(methods, (std::vector<unsigned>{8, 8, 0}));
}

TEST_F(KmzTest, EmptyDocumentPacksAndReadsBackEmpty) {
  MemoryObject object{.bytes = Pack("")};
  auto back = object.Extract();
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(*back, "");
}

TEST_F(KmzTest, FailedWritesFailThePack) {
  // A file may grow to 4 KiB only: the document does not fit, and the
  // writes that the buffer holds back fail when it is flushed and closed.
  const std::string path = dir_.path() + "/full.kmz";
  std::string wpml;
  for (int i = 0; i < 100000; ++i) {
    // Since 7919 and 100003 have no common factor, the 100000 values are all different. That
    // leaves deflate little to shorten, and the archive stays well above 4096 bytes. The largest
    // product, 791892081, still fits an int.
    wpml += std::to_string(i * 7919 % 100003);
  }
  tarvo::testing::FileSizeLimit full(4096);
  ASSERT_TRUE(full.ok());
  auto s = PackToKmz(wpml, path);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(std::string(s.error().what()).find("failed to write archive"), std::string::npos) << s.error().what();

  // Here the parent directory does not exist, so the failure comes from the path and not from the
  // size of the document.
  EXPECT_FALSE(PackToKmz("x", dir_.path() + "/missing/dir/f.kmz").has_value());
}

TEST_F(KmzTest, FileHashIsTheMd5OfTheBytes) {
  const std::string path = dir_.path() + "/h.kmz";
  ASSERT_TRUE(PackToKmz("<kml/>", path).has_value());
  auto md5 = ComputeFileHash(path);
  ASSERT_TRUE(md5.has_value());
  EXPECT_EQ(*md5, strings::Md5Hex(ReadAll(path)));
  auto missing = ComputeFileHash(dir_.path() + "/none");
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves room for
  // the system's reason after it.
  EXPECT_EQ(std::string(missing.error().what()).rfind("failed to open a file", 0), 0u);
}

TEST_F(KmzTest, ReaderReadsOnlyTheDirectoryAndTheEntry) {
  std::string noise(16 << 20, '\0');
  std::uint32_t x = 1;
  for (auto& c : noise) {
    // A fixed sequence of pseudo-random bytes, the same on each run. The unsigned product wraps by
    // definition, and the top byte is the one kept.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  RawEntry big{.name = "wpmz/res/photo.jpg", .data = noise, .method = 0, .crc = Crc(noise),
               .usize = static_cast<std::uint32_t>(noise.size())};
  // With the 16 MiB photo first, the document's entry, the directory and the end record all lie in
  // the tail of the object, so one read can serve them.
  MemoryObject object{.bytes = Archive({big, Deflated(kWpmlEntry, "<kml/>")})};
  auto back = object.Extract();
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(*back, "<kml/>");
  // The last MiB (end record, directory, entry) and nothing of the rest.
  EXPECT_LE(object.read, std::size_t{1} << 20);
  EXPECT_EQ(object.calls, 1u);

  // An entry before that window is read where it lies, not the object.
  MemoryObject front{.bytes = Archive({Deflated(kWpmlEntry, "<kml/>"), big})};
  auto first = front.Extract();
  ASSERT_TRUE(first.has_value()) << first.error().what();
  EXPECT_EQ(*first, "<kml/>");
  // The extra 4096 bytes leave room for fetching the small entry at the front, on top of the 1 MiB
  // tail.
  EXPECT_LE(front.read, (std::size_t{1} << 20) + 4096);
}

TEST_F(KmzTest, ASmallArchiveTakesOneRead) {
  // 100000 equal letters deflate to far less than 1 MiB, so the tail read already holds the whole
  // archive.
  MemoryObject object{.bytes = Pack(std::string(100000, 'w'))};
  ASSERT_TRUE(object.Extract().has_value());
  EXPECT_EQ(object.calls, 1u);
}

TEST_F(KmzTest, BadArchivesAreRefused) {
  const std::string bomb_content(8 << 20, 'A');
  RawEntry lying = Deflated(kWpmlEntry, bomb_content);
  lying.usize = 100;  // declares 100 bytes, inflates to 8 MiB
  RawEntry bad_crc = Deflated(kWpmlEntry, "<kml/>");
  bad_crc.crc ^= 1;
  RawEntry truncated = Deflated(kWpmlEntry, "<kml>" + std::string(10000, 'b') + "</kml>");
  // Archive records the length of the shortened data, so the headers agree with each other and
  // only the deflate stream ends too early.
  truncated.data.resize(truncated.data.size() / 2);
  std::vector<RawEntry> many;
  for (int i = 0; i < 1001; ++i) {
    many.push_back({.name = "wpmz/res/" + std::to_string(i), .data = "", .method = 0});
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t max;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"not a zip", "this is not an archive at all, not even close.", kDefaultMaxWpmlBytes,
       "failed to create zip reader: invalid KMZ archive"},
      {"empty", "", kDefaultMaxWpmlBytes, "failed to create zip reader: invalid KMZ archive"},
      {"wpml at the top", Archive({Deflated("waylines.wpml", "<kml/>")}), kDefaultMaxWpmlBytes,
       "failed to find WPML file in KMZ"},
      {"declared beyond the limit", Archive({Deflated(kWpmlEntry, bomb_content)}), 1 << 20,
       "failed to read WPML file: WPML file too large"},
      {"inflates beyond the limit", Archive({[&] {
         RawEntry e = Deflated(kWpmlEntry, bomb_content);
         // The declared 1000 bytes pass the limit of 4096, so the refusal must come while the data
         // is being inflated.
         e.usize = 1000;
         return e;
       }()}),
       4096, "failed to read WPML file: WPML file too large"},
      {"inflates beyond its size", Archive({lying}), kDefaultMaxWpmlBytes,
       "failed to read WPML file: invalid KMZ archive: entry larger than its recorded size"},
      {"checksum", Archive({bad_crc}), kDefaultMaxWpmlBytes, "failed to read WPML file: invalid KMZ archive"},
      {"truncated data", Archive({truncated}), kDefaultMaxWpmlBytes, "failed to read WPML file: invalid KMZ archive"},
      {"too many entries", Archive(many), kDefaultMaxWpmlBytes,
       "failed to create zip reader: invalid KMZ archive: too many entries"},
      {"count beyond the directory", Archive({Deflated(kWpmlEntry, "<kml/>")}, 2), kDefaultMaxWpmlBytes,
       "failed to create zip reader: invalid KMZ archive"},
      {"unknown method", Archive({RawEntry{.name = kWpmlEntry, .data = "xx", .method = 12, .crc = 0, .usize = 2}}),
       kDefaultMaxWpmlBytes, "failed to open WPML file: unsupported compression method 12"},
  };
  for (const auto& c : cases) {
    MemoryObject object{.bytes = c.bytes};
    auto got = object.Extract(c.max);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Each expected text is compared as a prefix, so a short one such as "invalid KMZ archive"
    // also accepts a message that goes on with details.
    EXPECT_EQ(std::string(got.error().what()).rfind(c.want, 0), 0u) << c.name << ": " << got.error().what();
  }
}

TEST_F(KmzTest, SizeErrorsAreKinds) {
  MemoryObject big{.bytes = Archive({Deflated(kWpmlEntry, std::string(5000, 'x'))})};
  auto got = big.Extract(1000);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrWpmlTooLarge));
  // The text is 46 bytes long, more than the 22 of an end record, so it is not refused for being
  // too short to search.
  MemoryObject junk{.bytes = "junk that is long enough to hold an end record"};
  auto bad = junk.Extract();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(ErrInvalidKmz));
}

}  // namespace
}  // namespace tarvo::dji::wayline
