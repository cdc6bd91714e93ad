// The chunk decompressors: each format unpacks to exactly what it declares,
// and a chunk that unpacks to more (a decompression bomb), to less, or is
// damaged fails without costing more than its declaration.

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <string>

#include "internal/recording/io.h"

namespace tarvo::recording {
namespace {

std::string Bz2(const std::string& in) {
  std::string out(in.size() + in.size() / 100 + 600, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()),
                                     static_cast<unsigned>(in.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

std::string Lz4(const std::string& in) {
  std::string out(LZ4F_compressFrameBound(in.size(), nullptr), '\0');
  const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), nullptr);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

std::string Zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(Decompressors, EachFormatUnpacksToItsDeclaredSizeAndNoMore) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += std::to_string(i * 7919 % 1000) + ",";
  }
  const std::string bomb(8 << 20, 'z');  // 8 MiB of one byte packs to almost nothing
  struct Format {
    const char* name;
    std::string (*pack)(const std::string&);
  };
  const Format formats[] = {{"bz2", Bz2}, {"lz4", Lz4}, {"zstd", Zstd}};
  Decompressors d;
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    const std::string packed = f.pack(text);
    ChunkBuffer out;
    ASSERT_TRUE(d.Unpack(f.name, packed, text.size(), out)) << f.name;
    EXPECT_EQ(out.View(), text);
    // Again through the same kept context.
    ASSERT_TRUE(d.Unpack(f.name, packed, text.size(), out));
    EXPECT_EQ(out.View(), text);
    // Declared smaller than the data: stops at the declaration.
    Status bombed = d.Unpack(f.name, f.pack(bomb), 1 << 20, out);
    ASSERT_FALSE(bombed);
    EXPECT_NE(bombed.error().what().find("more than its declared"), std::string::npos) << bombed.error().what();
    EXPECT_LE(out.Size(), (std::size_t{1} << 20) + 1);
    // Declared larger than the data, cut short, damaged, or beyond the limit.
    EXPECT_FALSE(d.Unpack(f.name, packed, text.size() + 1, out));
    EXPECT_FALSE(d.Unpack(f.name, packed.substr(0, packed.size() / 2), text.size(), out));
    std::string damaged = packed;
    damaged[damaged.size() / 2] ^= 0x5a;
    damaged[4] ^= 0x11;
    EXPECT_FALSE(d.Unpack(f.name, damaged, text.size(), out) && out.View() == text);
    EXPECT_FALSE(d.Unpack(f.name, packed, text.size(), out, text.size() - 1));
  }
  ChunkBuffer out;
  EXPECT_FALSE(d.Unpack("gzip", "x", 1, out));
  EXPECT_FALSE(d.Unpack("zstd", "x", kMaxChunkSize + 1, out));
  d.Release();
  ASSERT_TRUE(d.Unpack("zstd", Zstd("again"), 5, out));
  EXPECT_EQ(out.View(), "again");
}

TEST(Cursor, ReadsStopAtTheEnd) {
  const std::string bytes = std::string("\x02\0\0\0", 4) + "ab" + std::string("\x05\0\0\0", 4) + "x";
  Cursor c(bytes);
  Result<std::string_view> first = c.Prefixed32();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "ab");
  EXPECT_FALSE(c.Prefixed32());
  Cursor d("\x01\x02");
  EXPECT_FALSE(d.U32());
  Result<std::uint16_t> word = d.U16();
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, 0x0201);
  EXPECT_FALSE(d.U8());
}

}  // namespace
}  // namespace tarvo::recording
