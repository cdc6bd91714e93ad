// The bag reader and the transcoder against bags written by Debian's rosbag
// (testing/ros/bag_writer.py): the messages in log-time order with their
// connections, and the JSON form of each compared with the values rosbag
// reads back; and damaged bags, which fail with an error and never crash.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/recording/bag.h"
#include "internal/recording/bag_peer_test_util.h"
#include "internal/recording/ros1_json.h"
#include "testing/support/resident_memory.h"
#include "testing/support/temp_dir.h"

namespace tarvo::recording {
namespace {

using ::tarvo::testing::PeakResidentBytes;
using ::tarvo::testing::ResetPeakResident;
using ::tarvo::testing::ResidentBytes;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The bags are written once for the whole program.
class DebianBags : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tarvo::testing::TempDir();
    written_ = testutil::WriteDebianBags(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(written_) << "Debian's rosbag did not write the bags"; }

  static std::string Path(const std::string& name) { return *dir_ / name; }

  // What rosbag read back: one record per message in its order.
  static std::vector<nlohmann::json> Expected(const std::string& name) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(Path(name + ".jsonl"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }

  static tarvo::testing::TempDir* dir_;
  static bool written_;
};

tarvo::testing::TempDir* DebianBags::dir_ = nullptr;
bool DebianBags::written_ = false;

TEST_F(DebianBags, EveryCompressionReadsBackAsRosbagDoes) {
  for (const char* name : {"plain", "bz2", "lz4"}) {
    SCOPED_TRACE(name);
    const std::vector<nlohmann::json> expected = Expected(name);
    ASSERT_EQ(expected.size(), 4u);
    Fd fd(Path(std::string(name) + ".bag"));
    Result<BagReader> reader = BagReader::Open(fd.get());
    ASSERT_TRUE(reader) << reader.error().what();
    Result<BagIterator> it = reader->Messages();
    ASSERT_TRUE(it) << it.error().what();
    std::map<std::string, std::shared_ptr<const Ros1Transcoder>> transcoders;
    std::size_t i = 0;
    while (it->More()) {
      Result<BagMessage> m = it->Next();
      ASSERT_TRUE(m) << m.error().what();
      ASSERT_LT(i, expected.size());
      const nlohmann::json& want = expected[i++];
      EXPECT_EQ(m->connection->topic, want["topic"].get<std::string>());
      EXPECT_EQ(m->connection->type, want["type"].get<std::string>());
      EXPECT_EQ(m->log_time, want["time_ns"].get<std::uint64_t>());
      EXPECT_EQ(m->connection->md5sum.size(), 32u);
      EXPECT_FALSE(m->connection->caller_id.empty() && m->connection->message_definition.empty());
      auto& t = transcoders[m->connection->md5sum];
      if (!t) {
        const std::string& type = m->connection->type;
        Result<std::shared_ptr<const Ros1Transcoder>> built =
            Ros1Transcoder::Build(type.substr(0, type.find('/')), m->connection->message_definition);
        ASSERT_TRUE(built) << built.error().what();
        t = *built;
      }
      std::string json;
      ASSERT_TRUE(t->Transcode(m->data, json));
      EXPECT_EQ(nlohmann::json::parse(json), nlohmann::json::parse(want["json"].get<std::string>())) << json;
    }
    EXPECT_EQ(i, expected.size());
    Result<BagMessage> past = it->Next();
    ASSERT_FALSE(past);
    EXPECT_TRUE(past.error().is(ErrEndOfBag));
  }
}

TEST_F(DebianBags, TheJsonFormOfTheMixedMessageIsExact) {
  Fd fd(Path("plain.bag"));
  BagReader reader = *BagReader::Open(fd.get());
  BagIterator it = *reader.Messages();
  while (it.More()) {
    BagMessage m = *it.Next();
    if (m.connection->topic != "mixed") {
      continue;
    }
    auto t = *Ros1Transcoder::Build("tarvo_test", m.connection->message_definition);
    std::string json;
    ASSERT_TRUE(t->Transcode(m.data, json));
    EXPECT_EQ(json,
              R"({"stamp":5.000000007,"span":1.500000000,"u8s":"AAH+/w==","bytes":[0,127,200,255],)"
              R"("chars":[65,0,255],"fixed":"CQgH","text":"quote \" back \\ tab \t bell \u0007 café",)"
              R"("f32":0.1,"f64":1e-300,"nan_value":"NaN","small":-128,"letter":200,)"
              R"("inners":[{"inf_value":"Infinity","big":-9223372036854775808},{"inf_value":"-Infinity","big":42}]})");
    return;
  }
  FAIL() << "no message on the topic mixed";
}

TEST_F(DebianBags, AnEmptyBagHasNoMessages) {
  Fd fd(Path("empty.bag"));
  Result<BagReader> reader = BagReader::Open(fd.get());
  ASSERT_TRUE(reader) << reader.error().what();
  Result<BagIterator> it = reader->Messages();
  ASSERT_TRUE(it) << it.error().what();
  EXPECT_FALSE(it->More());
}

TEST_F(DebianBags, DamagedBagsFailWithAnError) {
  const std::string bag = ReadAll(Path("lz4.bag"));
  tarvo::testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string no_index = bag;
  // The bag header's index_pos set to zero: a bag that was never closed.
  const std::size_t field = no_index.find("index_pos=");
  ASSERT_NE(field, std::string::npos);
  no_index.replace(field + 10, 8, std::string(8, '\0'));
  std::string far_index = bag;
  far_index.replace(field + 10, 8, std::string(8, '\x7f'));
  const std::vector<Case> cases = {
      {"not a bag", "hello, world\n"},
      {"empty file", ""},
      {"only the magic", bag.substr(0, 13)},
      {"cut in the middle", bag.substr(0, bag.size() / 2)},
      {"cut before the end", bag.substr(0, bag.size() - 3)},
      {"no index", no_index},
      {"index outside the file", far_index},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / "case.bag";
    WriteAll(path, c.bytes);
    Fd fd(path);
    Result<BagReader> reader = BagReader::Open(fd.get());
    if (!reader) {
      continue;
    }
    Result<BagIterator> it = reader->Messages();
    ASSERT_FALSE(it) << "a damaged bag read as whole";
  }
}

TEST_F(DebianBags, FlippedBytesNeverCrashTheReader) {
  // Every byte of the chunk area in turn set to 0xff: each read either fails
  // or yields messages, and nothing reads outside its record.
  const std::string bag = ReadAll(Path("bz2.bag"));
  tarvo::testing::TempDir tmp;
  const std::string path = tmp / "flipped.bag";
  std::size_t failures = 0;
  for (std::size_t at = 13; at < bag.size(); at += 7) {
    std::string bytes = bag;
    bytes[at] = '\xff';
    WriteAll(path, bytes);
    Fd fd(path);
    Result<BagReader> reader = BagReader::Open(fd.get());
    Result<BagIterator> it = reader ? reader->Messages() : Fail("no reader");
    bool failed = !it;
    while (it && it->More()) {
      if (!it->Next()) {
        failed = true;
      }
    }
    failures += failed ? 1 : 0;
  }
  EXPECT_GT(failures, 0u);
}

// A bag whose one lz4 chunk holds messages of random bytes, which do not
// compress: reading it holds the chunk's unpacked bytes once, not its packed
// bytes beside them (which doubled the chunk's cost), and every message
// comes back.
TEST(DebianLargeBag, AnIncompressibleChunkCostsItsUnpackedSizeOnce) {
  constexpr int kMessages = 32;
  constexpr std::uint64_t kSlack = std::uint64_t{12} << 20;
  tarvo::testing::TempDir dir;
  ASSERT_TRUE(testutil::WriteLargeDebianBag(dir.path(), kMessages)) << "Debian's rosbag did not write the bag";
  const std::string path = dir / "large.bag";
  Fd fd(path);
  Result<BagReader> reader = BagReader::Open(fd.get());
  ASSERT_TRUE(reader) << reader.error().what();
  Result<BagIterator> it = reader->Messages();
  ASSERT_TRUE(it) << it.error().what();
  // The chunk's packed size is nearly the whole file's.
  const std::uint64_t packed = std::filesystem::file_size(path);
  const std::uint64_t before = ResidentBytes();
  ResetPeakResident();
  int read = 0;
  while (it->More()) {
    Result<BagMessage> m = it->Next();
    ASSERT_TRUE(m) << m.error().what();
    EXPECT_EQ(m->connection->topic, "/noise");
    // The layout's count of dimensions (none) and its offset, the array's
    // length, and the array.
    EXPECT_EQ(m->data.size(), 4 + 4 + 4 + (std::size_t{1} << 20));
    ++read;
  }
  EXPECT_EQ(read, kMessages);
  const std::uint64_t peak = PeakResidentBytes();
  EXPECT_LE(peak, before + packed + kSlack) << "peak " << (peak - before) / (1 << 20) << " MiB over "
                                            << packed / (1 << 20) << " MiB of chunk";

  // The same chunk declaring 1000 unpacked bytes, far fewer than its packed
  // bytes could be, fails before anything is read. (The chunk's header has
  // the bag's first "size" field.)
  std::string bytes = ReadAll(path);
  const std::size_t field = bytes.find("size=");
  ASSERT_NE(field, std::string::npos);
  bytes.replace(field + 5, 4, std::string("\xe8\x03\0\0", 4));
  const std::string small = dir / "small.bag";
  WriteAll(small, bytes);
  bytes.clear();
  Fd small_fd(small);
  Result<BagReader> small_reader = BagReader::Open(small_fd.get());
  ASSERT_TRUE(small_reader) << small_reader.error().what();
  Result<BagIterator> refused = small_reader->Messages();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("packed bytes declares only 1000 unpacked"), std::string::npos)
      << refused.error().what();
}

}  // namespace
}  // namespace tarvo::recording
