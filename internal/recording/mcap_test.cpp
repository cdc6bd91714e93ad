// The MCAP reader on files laid out record by record here: schemas and
// channels from the data section, chunks and the summary; messages in file
// order into the caller's buffer; and damaged or hostile files, which fail
// with an error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/recording/mcap.h"
#include "internal/recording/mcap_test_util.h"
#include "testing/support/resident_memory.h"
#include "testing/support/temp_dir.h"

namespace tarvo::recording {
namespace {

using namespace testutil;
using ::tarvo::testing::PeakResidentBytes;
using ::tarvo::testing::ResetPeakResident;
using ::tarvo::testing::ResidentBytes;

// The running value starts at 0, as zlib expects for a new checksum. The size is narrowed to uInt,
// so the input must stay below 4 GiB.
std::uint32_t Crc(const std::string& bytes) {
  return static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()),
                                            static_cast<uInt>(bytes.size())));
}

// Keeps one temporary file and one descriptor per test. The fixture owns the descriptor: Open
// replaces it and the destructor closes the last one.
class McapFiles : public ::testing::Test {
 protected:
  // Overwrites the same file on each call and closes the previous descriptor, so a reader from an
  // earlier call must not be read from once Open runs again.
  Result<McapReader> Open(const std::string& bytes) {
    {
      // The inner scope ends the stream's life, which flushes it. Without that, the open below
      // could see a file that is still short.
      std::ofstream out(dir_ / "f.mcap", std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = ::open((dir_ / "f.mcap").c_str(), O_RDONLY | O_CLOEXEC);
    return McapReader::Open(fd_);
  }
  ~McapFiles() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  // Holds its own copies of the text, since ReadAll hands the same McapMessage to every Next call.
  struct Got {
    std::string topic;
    std::string schema;  // name, or "-" without one
    std::uint32_t seq;
    std::string data;
  };
  // Reads until Next answers false. The first error is returned in place of the list, so messages
  // read before it are dropped and a damaged file counts as failed however late the damage sits.
  static Result<std::vector<Got>> ReadAll(McapReader& reader) {
    std::vector<Got> got;
    McapMessage m;
    for (;;) {
      Result<bool> more = reader.Next(m);
      if (!more) {
        return Fail(std::move(more.error()));
      }
      if (!*more) {
        return got;
      }
      got.push_back({m.channel->topic, m.schema ? m.schema->name : "-", m.sequence, std::string(m.data)});
      // MessageRecord derives both times from the sequence number: sequence 3 carries 103 and 203.
      // The different bases make swapped time fields show up here.
      EXPECT_EQ(m.log_time, 100 + m.sequence);
      EXPECT_EQ(m.publish_time, 200 + m.sequence);
    }
  }

  tarvo::testing::TempDir dir_;
  int fd_ = -1;
  // Used by a test that must keep its reader after the scope that built the file has ended.
  std::optional<McapReader> reader_;
};

// The four messages carry sequences 1 to 4 in file order: one before the chunk, two inside it and
// one after it. Channel 4 names schema 0, which stands for no schema and is read back as "-".
TEST_F(McapFiles, MessagesComeInFileOrderWithTheirSchemaAndChannel) {
  // The chunk brings its own schema 2 and channel 3, but its second message is on channel 1, which
  // is declared only outside. The reader must therefore keep one set of channels across chunk
  // borders.
  const std::string chunked = SchemaRecord(2, "pkg/B", "ros1msg", "int32 x") + ChannelRecord(3, 2, "/b", "ros1") +
                              MessageRecord(3, 2, "ros1-bytes") + MessageRecord(1, 3, "{\"n\":3}");
  for (const char* compression : {"", "zstd"}) {
    SCOPED_TRACE(compression);
    const std::string data = kMagic + HeaderRecord() + SchemaRecord(1, "pkg/A", "jsonschema", "{}") +
                             ChannelRecord(1, 1, "/a", "json") + ChannelRecord(4, 0, "plain", "json") + MessageRecord(1, 1, "{\"n\":1}") +
                             ChunkRecord(chunked, compression, chunked.size(), Crc(chunked)) + MessageRecord(4, 4, "{}") +
                             Record(0x0f, Bytes{}.U32(0).b);
    // The summary repeats the schemas and channels, as writers lay it out.
    const std::string summary = SchemaRecord(1, "pkg/A", "jsonschema", "{}") + ChannelRecord(1, 1, "/a", "json");
    // The summary follows the data directly, so the length of the data is also the offset at which
    // the summary starts.
    Result<McapReader> reader = Open(data + summary + FooterRecord(data.size()));
    ASSERT_TRUE(reader) << reader.error().what();
    EXPECT_EQ(reader->Profile(), "ros1");
    Result<std::vector<Got>> got = ReadAll(*reader);
    ASSERT_TRUE(got) << got.error().what();
    ASSERT_EQ(got->size(), 4u);
    const std::vector<std::vector<std::string>> want = {
        {"/a", "pkg/A", "{\"n\":1}"}, {"/b", "pkg/B", "ros1-bytes"}, {"/a", "pkg/A", "{\"n\":3}"}, {"plain", "-", "{}"}};
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].topic, want[i][0]);
      EXPECT_EQ((*got)[i].schema, want[i][1]);
      EXPECT_EQ((*got)[i].data, want[i][2]);
      EXPECT_EQ((*got)[i].seq, i + 1);
    }
    McapMessage m;
    // The dereference matters: at the end of the file Next succeeds with the value false, while
    // after Close the Result itself is an error.
    EXPECT_FALSE(*reader->Next(m));
    reader->Close();
    EXPECT_FALSE(reader->Next(m));
  }
}

TEST_F(McapFiles, SchemasFromTheSummaryServeAFileWithoutThemInItsData) {
  const std::string data = kMagic + HeaderRecord() + MessageRecord(1, 1, "x");
  const std::string summary = SchemaRecord(1, "pkg/A", "ros1msg", "int32 x") + ChannelRecord(1, 1, "/a", "ros1");
  // The record between data and summary takes 13 bytes: 1 for the opcode, 8 for the length and 4
  // for the body. The footer's offset has to skip them to land on the schema record.
  Result<McapReader> reader = Open(data + Record(0x0f, Bytes{}.U32(0).b) + summary +
                                   FooterRecord(data.size() + 13));
  ASSERT_TRUE(reader) << reader.error().what();
  Result<std::vector<Got>> got = ReadAll(*reader);
  ASSERT_TRUE(got) << got.error().what();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].schema, "pkg/A");
}

TEST_F(McapFiles, DamagedAndHostileFilesFail) {
  // A valid beginning shared by most cases, so that each of them fails for its own damage and not
  // for a missing header or channel.
  const std::string start = kMagic + HeaderRecord() + ChannelRecord(1, 0, "/a", "json");
  const std::string records = MessageRecord(1, 1, "{}");
  std::string bomb_records;
  // About 8 MiB of one repeated letter packs to very little, which lets the bomb case declare 4096
  // bytes and unpack to far more.
  while (bomb_records.size() < (8u << 20)) {
    bomb_records += MessageRecord(1, 1, std::string(4096, 'b'));
  }
  struct Case {
    const char* name;
    std::string bytes;
    // True when Open itself must refuse the file, false when Open must succeed and reading must
    // fail.
    bool at_open;
  };
  // The length in "record length beyond the file" is 2^64 - 5, so adding it to the record's
  // position wraps round to a small number; a plain "position + length > size" test would let it
  // pass. "Record reaching past its chunk" keeps the opcode byte, swaps the 8 length bytes for
  // 1000 and keeps the body from byte 9 on, so the chunk's own size still agrees with its
  // declaration and only the inner length is wrong.
  const std::vector<Case> cases = {
      {"not MCAP", "PK\x03\x04 a zip file", true},
      {"only the magic", kMagic, true},
      {"no header record", kMagic + ChannelRecord(1, 0, "/a", "json"), true},
      {"cut in the middle of a record", start + MessageRecord(1, 1, "{}").substr(0, 10), false},
      {"record length beyond the file", start + Bytes{}.U8(0x05).U64(~std::uint64_t{0} - 4).b + "xx", false},
      {"message on an unknown channel", start + MessageRecord(9, 1, "{}"), false},
      {"channel naming an unknown schema", start + ChannelRecord(2, 7, "/b", "ros1") + MessageRecord(2, 1, ""), false},
      {"short message record", start + Record(0x05, "ab"), false},
      {"chunk declaring more than it holds", start + ChunkRecord(records, "", records.size() + 1), false},
      {"chunk declaring a huge size", start + ChunkRecord(records, "zstd", std::uint64_t{1} << 40), false},
      {"zstd bomb", start + ChunkRecord(bomb_records, "zstd", 4096), false},
      {"record reaching past its chunk",
       start + ChunkRecord(records.substr(0, 1) + Bytes{}.U64(1000).b + records.substr(9), "", records.size()), false},
      {"unknown compression", start + ChunkRecord(records, "brotli", records.size()), false},
      {"plain chunk whose records do not match its CRC", start + ChunkRecord(records, "", records.size(), Crc(records) ^ 1),
       false},
      {"zstd chunk whose records do not match its CRC",
       start + ChunkRecord(records, "zstd", records.size(), Crc(records) + 1), false},
      {"summary start beyond the file", start + FooterRecord(1u << 30), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<McapReader> reader = Open(c.bytes);
    if (c.at_open) {
      EXPECT_FALSE(reader);
      continue;
    }
    // Asserting that Open succeeds pins the failure to the reading step.
    ASSERT_TRUE(reader) << reader.error().what();
    EXPECT_FALSE(ReadAll(*reader));
  }
}

// A small file of chunks that each unpack to a great many zeros: the reader
// holds one chunk's declared size at most, never two buffers of it at once,
// and gives it all back when it closes.
TEST_F(McapFiles, AHugeChunkCostsItsDeclaredSizeOnceAndIsGivenBackAtClose) {
  // 256 MiB per chunk against a slack of 24 MiB: a second buffer of the same size would reach 512
  // MiB and break the limit of 280 MiB over the baseline.
  constexpr std::uint64_t kZeros = std::uint64_t{256} << 20;
  constexpr std::uint64_t kSlack = std::uint64_t{24} << 20;
  std::string file = kMagic + HeaderRecord();
  {
    // The zeros and the packed chunk live only in this scope, so their memory is not held by the
    // test when the baseline is taken. One packed chunk serves all three copies.
    const std::string zeros(kZeros, '\0');
    const std::string chunk = ChunkRecord(zeros, "zstd", zeros.size());
    for (int i = 0; i < 3; ++i) {
      file += chunk;
    }
  }
  // Checks the test's premise: 768 MiB of zeros fit in less than 1 MiB of file, so the file's size
  // gives no hint of the cost.
  ASSERT_LT(file.size(), std::size_t{1} << 20);
  Result<McapReader> reader = Open(file);
  ASSERT_TRUE(reader) << reader.error().what();
  file.clear();
  // clear alone keeps the capacity, which would then count towards the baseline.
  file.shrink_to_fit();
  const std::uint64_t before = ResidentBytes();
  // The peak has to be reset after the setup, because building the zeros already raised it by more
  // than 256 MiB.
  ResetPeakResident();
  McapMessage m;
  Result<bool> more = reader->Next(m);
  ASSERT_FALSE(more);  // zeros are no records
  EXPECT_NE(more.error().what().find("inside a chunk"), std::string::npos) << more.error().what();
  const std::uint64_t peak = PeakResidentBytes();
  EXPECT_LE(peak, before + kZeros + kSlack) << "peak " << (peak - before) / (1 << 20) << " MiB over "
                                            << kZeros / (1 << 20) << " MiB of chunk";
  reader->Close();
  // The reader object still exists here, so the memory must have been released by Close and not by
  // the destructor.
  EXPECT_LE(ResidentBytes(), before + kSlack) << "held after close: "
                                                    << (ResidentBytes() - before) / (1 << 20) << " MiB";
}

// One zstd chunk of records that do not compress: reading it holds its
// unpacked records once, not its packed bytes beside them (which doubled the
// chunk's cost), and every record comes back.
TEST_F(McapFiles, AnIncompressibleChunkCostsItsUnpackedSizeOnce) {
  constexpr int kRecords = 32;
  constexpr std::size_t kRecordData = std::size_t{1} << 20;
  // The records come to 32 MiB and 992 bytes, 31 bytes of framing for each. Keeping the packed
  // copy as well would add about 32 MiB, well over this slack of 12 MiB.
  constexpr std::uint64_t kSlack = std::uint64_t{12} << 20;
  std::uint64_t unpacked = 0;
  {
    std::string records;
    // The fixed seed gives the same noise on every run.
    std::mt19937_64 noise(7);
    std::string data(kRecordData, '\0');
    for (int i = 0; i < kRecords; ++i) {
      // The data size is a multiple of 8, so the last copy ends exactly at the end of the string.
      for (std::size_t at = 0; at < data.size(); at += 8) {
        const std::uint64_t word = noise();
        std::memcpy(data.data() + at, &word, 8);
      }
      records += MessageRecord(1, static_cast<std::uint32_t>(i), data);
    }
    unpacked = records.size();
    const std::string chunk = ChunkRecord(records, "zstd", records.size(), Crc(records));
    records.clear();
    records.shrink_to_fit();
    ASSERT_GT(chunk.size(), unpacked);  // nothing compressed
    Result<McapReader> reader = Open(kMagic + HeaderRecord() + ChannelRecord(1, 0, "/noise", "raw") + chunk);
    ASSERT_TRUE(reader) << reader.error().what();
    // Moving the reader into the fixture lets the scope free the records and the chunk before the
    // baseline is measured.
    reader_.emplace(std::move(*reader));
  }
  const std::uint64_t before = ResidentBytes();
  ResetPeakResident();
  McapMessage m;
  int read = 0;
  for (;;) {
    Result<bool> more = reader_->Next(m);
    ASSERT_TRUE(more) << more.error().what();
    if (!*more) {
      break;
    }
    EXPECT_EQ(m.sequence, static_cast<std::uint32_t>(read));
    EXPECT_EQ(m.data.size(), kRecordData);
    ++read;
  }
  EXPECT_EQ(read, kRecords);
  const std::uint64_t peak = PeakResidentBytes();
  EXPECT_LE(peak, before + unpacked + kSlack) << "peak " << (peak - before) / (1 << 20) << " MiB over "
                                              << unpacked / (1 << 20) << " MiB of chunk";
  reader_->Close();
}

// A chunk whose packed bytes are more than its declared size could pack to
// fails before anything is unpacked.
TEST_F(McapFiles, AChunkPackedLargerThanItsDeclarationCanPackToFails) {
  const std::string start = kMagic + HeaderRecord() + ChannelRecord(1, 0, "/a", "json");
  const std::string records = MessageRecord(1, 1, "{}");
  std::string padded = ChunkRecord(records, "zstd", records.size());
  // The zstd frame followed by a skippable frame of 64 KiB: valid zstd that
  // unpacks to the same records.
  padded += Bytes{}.U32(0x184D2A50).U32(64 << 10).b + std::string(64 << 10, 'p');
  // The record's and the chunk's lengths grow by what was added.
  const std::uint64_t added = 8 + (64 << 10);
  std::uint64_t record_len = 0;
  // The record's length sits right after the one-byte opcode, at an unaligned offset, hence memcpy
  // instead of a pointer cast.
  std::memcpy(&record_len, padded.data() + 1, 8);
  record_len += added;
  std::memcpy(padded.data() + 1, &record_len, 8);
  // The offset adds up to 45: 9 for the opcode and record length, 8 and 8 for the two times, 8 for
  // the declared size, 4 for the CRC, 4 for the length of the compression name and 4 for the name.
  const std::size_t records_len_at = 9 + 8 + 8 + 8 + 4 + 4 + 4;  // past "zstd"
  std::uint64_t packed_len = 0;
  std::memcpy(&packed_len, padded.data() + records_len_at, 8);
  // Only the two lengths are raised. The declared unpacked size stays at the 33 bytes of the
  // single record, which is the mismatch under test.
  packed_len += added;
  std::memcpy(padded.data() + records_len_at, &packed_len, 8);
  Result<McapReader> reader = Open(start + padded);
  ASSERT_TRUE(reader) << reader.error().what();
  Result<std::vector<Got>> got = ReadAll(*reader);
  ASSERT_FALSE(got);
  // The text is checked so that a failure for some other reason, such as wrongly patched lengths,
  // does not pass.
  EXPECT_NE(got.error().what().find("packed bytes declares only"), std::string::npos) << got.error().what();
}

}  // namespace
}  // namespace tarvo::recording
