// The MCAP reader on files laid out record by record here: schemas and
// channels from the data section, chunks and the summary; messages in file
// order into the caller's buffer; and damaged or hostile files, which fail
// with an error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/recording/mcap.h"
#include "testing/support/temp_dir.h"

namespace tarvo::recording {
namespace {

const std::string kMagic("\x89MCAP0\r\n", 8);

struct Bytes {
  std::string b;
  Bytes& U8(std::uint8_t v) { return Raw(&v, 1); }
  Bytes& U16(std::uint16_t v) { return Raw(&v, 2); }
  Bytes& U32(std::uint32_t v) { return Raw(&v, 4); }
  Bytes& U64(std::uint64_t v) { return Raw(&v, 8); }
  Bytes& Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    b += s;
    return *this;
  }
  Bytes& Raw(const void* p, std::size_t n) {
    b.append(static_cast<const char*>(p), n);
    return *this;
  }
};

std::string Record(std::uint8_t op, const std::string& body) {
  return Bytes{}.U8(op).U64(body.size()).b + body;
}
std::string Header() { return Record(0x01, Bytes{}.Str("ros1").Str("test").b); }
std::string Schema(std::uint16_t id, std::string_view name, std::string_view encoding, std::string_view data) {
  return Record(0x03, Bytes{}.U16(id).Str(name).Str(encoding).Str(data).b);
}
std::string Channel(std::uint16_t id, std::uint16_t schema, std::string_view topic, std::string_view encoding) {
  const std::string metadata = Bytes{}.Str("k").Str("v").b;
  return Record(0x04, Bytes{}.U16(id).U16(schema).Str(topic).Str(encoding).Str(metadata).b);
}
std::string Message(std::uint16_t channel, std::uint32_t seq, std::string_view data) {
  return Record(0x05, Bytes{}.U16(channel).U32(seq).U64(100 + seq).U64(200 + seq).b + std::string(data));
}
std::string Chunk(const std::string& records, std::string_view compression, std::uint64_t declared) {
  std::string packed = records;
  if (compression == "zstd") {
    packed.resize(ZSTD_compressBound(records.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), records.data(), records.size(), 3));
  }
  return Record(0x06, Bytes{}.U64(0).U64(0).U64(declared).U32(0).Str(compression).U64(packed.size()).b + packed);
}
std::string Footer(std::uint64_t summary_start) {
  return Record(0x02, Bytes{}.U64(summary_start).U64(0).U32(0).b) + kMagic;
}

class McapFiles : public ::testing::Test {
 protected:
  Result<McapReader> Open(const std::string& bytes) {
    {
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

  struct Got {
    std::string topic;
    std::string schema;  // name, or "-" without one
    std::uint32_t seq;
    std::string data;
  };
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
      EXPECT_EQ(m.log_time, 100 + m.sequence);
      EXPECT_EQ(m.publish_time, 200 + m.sequence);
    }
  }

  tarvo::testing::TempDir dir_;
  int fd_ = -1;
};

TEST_F(McapFiles, MessagesComeInFileOrderWithTheirSchemaAndChannel) {
  const std::string chunked = Schema(2, "pkg/B", "ros1msg", "int32 x") + Channel(3, 2, "/b", "ros1") +
                              Message(3, 2, "ros1-bytes") + Message(1, 3, "{\"n\":3}");
  for (const char* compression : {"", "zstd"}) {
    SCOPED_TRACE(compression);
    const std::string data = kMagic + Header() + Schema(1, "pkg/A", "jsonschema", "{}") +
                             Channel(1, 1, "/a", "json") + Channel(4, 0, "plain", "json") + Message(1, 1, "{\"n\":1}") +
                             Chunk(chunked, compression, chunked.size()) + Message(4, 4, "{}") +
                             Record(0x0f, Bytes{}.U32(0).b);
    // The summary repeats the schemas and channels, as writers lay it out.
    const std::string summary = Schema(1, "pkg/A", "jsonschema", "{}") + Channel(1, 1, "/a", "json");
    Result<McapReader> reader = Open(data + summary + Footer(data.size()));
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
    EXPECT_FALSE(*reader->Next(m));
    reader->Close();
    EXPECT_FALSE(reader->Next(m));
  }
}

TEST_F(McapFiles, SchemasFromTheSummaryServeAFileWithoutThemInItsData) {
  const std::string data = kMagic + Header() + Message(1, 1, "x");
  const std::string summary = Schema(1, "pkg/A", "ros1msg", "int32 x") + Channel(1, 1, "/a", "ros1");
  Result<McapReader> reader = Open(data + Record(0x0f, Bytes{}.U32(0).b) + summary +
                                   Footer(data.size() + 13));
  ASSERT_TRUE(reader) << reader.error().what();
  Result<std::vector<Got>> got = ReadAll(*reader);
  ASSERT_TRUE(got) << got.error().what();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].schema, "pkg/A");
}

TEST_F(McapFiles, DamagedAndHostileFilesFail) {
  const std::string start = kMagic + Header() + Channel(1, 0, "/a", "json");
  const std::string records = Message(1, 1, "{}");
  std::string bomb_records;
  while (bomb_records.size() < (8u << 20)) {
    bomb_records += Message(1, 1, std::string(4096, 'b'));
  }
  struct Case {
    const char* name;
    std::string bytes;
    bool at_open;
  };
  const std::vector<Case> cases = {
      {"not MCAP", "PK\x03\x04 a zip file", true},
      {"only the magic", kMagic, true},
      {"no header record", kMagic + Channel(1, 0, "/a", "json"), true},
      {"cut in the middle of a record", start + Message(1, 1, "{}").substr(0, 10), false},
      {"record length beyond the file", start + Bytes{}.U8(0x05).U64(~std::uint64_t{0} - 4).b + "xx", false},
      {"message on an unknown channel", start + Message(9, 1, "{}"), false},
      {"channel naming an unknown schema", start + Channel(2, 7, "/b", "ros1") + Message(2, 1, ""), false},
      {"short message record", start + Record(0x05, "ab"), false},
      {"chunk declaring more than it holds", start + Chunk(records, "", records.size() + 1), false},
      {"chunk declaring a huge size", start + Chunk(records, "zstd", std::uint64_t{1} << 40), false},
      {"zstd bomb", start + Chunk(bomb_records, "zstd", 4096), false},
      {"record reaching past its chunk",
       start + Chunk(records.substr(0, 1) + Bytes{}.U64(1000).b + records.substr(9), "", records.size()), false},
      {"unknown compression", start + Chunk(records, "brotli", records.size()), false},
      {"summary start beyond the file", start + Footer(1u << 30), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<McapReader> reader = Open(c.bytes);
    if (c.at_open) {
      EXPECT_FALSE(reader);
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().what();
    EXPECT_FALSE(ReadAll(*reader));
  }
}

}  // namespace
}  // namespace tarvo::recording
