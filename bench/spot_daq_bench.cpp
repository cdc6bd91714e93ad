// What the capture download adds to writing its files: one download pass of
// 200 stored captures (a JPEG, its metadata and its position each: the store
// query in pieces through the robot double, the compiling and sorting, the
// attribute building and the positioned file writes) beside a bare loop that
// writes the same bytes to the same names and sets the same extended
// attributes with write() and setxattr(), measured in one run. The counters
// give the captures per second of both and the ratio of their times.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "bench/spot_session.h"
#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/data_acquisition_store.pb.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/logging/logging.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_acquisition.h"
#include "testing/support/temp_dir.h"

namespace {

// StoreCaptures makes three results per capture, so one pass has 600 stored results to fetch. The
// rates at the end count captures, not files: 5 iterations x 200 = 1000 captures.
constexpr int kCaptures = 200;

// Fills in only the identity of a result; the caller adds the payload. The action id depends on
// the capture number alone, so the three pieces of one capture share it and differ just in channel
// and data name. Piece(3, "cam") and Piece(3, "metadata") both carry "inspect-3" at second
// 1700000003.
bosdyn::api::QueryStoredCaptureResult Piece(int capture, const std::string& channel) {
  bosdyn::api::QueryStoredCaptureResult r;
  auto* id = r.mutable_data_id();
  id->mutable_action_id()->set_action_name("inspect-" + std::to_string(capture));
  id->mutable_action_id()->set_group_name("round");
  id->mutable_action_id()->mutable_timestamp()->set_seconds(1700000000 + capture);
  id->set_channel(channel);
  id->set_data_name(channel);
  return r;
}

// Runs before each timed pass and stores the same ids again every time. Each image carries its own
// copy of the JPEG bytes, about 9.4 MiB per pass (200 x 48 KiB).
void StoreCaptures(tarvo::testing::AcquisitionModel& model, const std::string& jpeg) {
  for (int i = 0; i < kCaptures; ++i) {
    auto image = Piece(i, "cam");
    image.mutable_image()->mutable_image()->set_format(bosdyn::api::Image::FORMAT_JPEG);
    image.mutable_image()->mutable_image()->set_data(jpeg);
    model.Store(std::move(image));
    auto meta = Piece(i, "metadata");
    (void)google::protobuf::util::JsonStringToMessage(
        R"({"__bm__site": "north", "gauge": {"value": 4.25, "unit": "bar"}, "ok": true})",
        meta.mutable_metadata()->mutable_metadata()->mutable_data());
    model.Store(std::move(meta));
    // The rotation is a unit quaternion (0.6 x 0.6 + 0.8 x 0.8 = 1), so it stands for a proper
    // turn about z.
    auto position = Piece(i, "basic-position-data");
    (void)google::protobuf::util::JsonStringToMessage(
        R"({"seed_tform_body": {"position": {"x": 1.5, "y": -2, "z": 0.25},
                                "rotation": {"x": 0, "y": 0, "z": 0.6, "w": 0.8}}})",
        position.mutable_metadata()->mutable_metadata()->mutable_data());
    model.Store(std::move(position));
  }
}

// Empties the directory but keeps it. Without this, ReadBack would also return the files of
// earlier passes. remove() throws on a directory that has contents, so the entries must be plain
// files or empty directories.
void Clear(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove(e.path());
  }
}

// One file held whole in memory, so that the bare loop spends its timed part on writing and none
// on reading the source.
struct WrittenFile {
  std::string name;
  std::string bytes;
  std::map<std::string, std::string> attributes;  // full names ("user.bm.x")
};

// The files a pass wrote, with their attributes, for the bare loop to copy.
std::vector<WrittenFile> ReadBack(const std::string& dir) {
  std::vector<WrittenFile> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    WrittenFile f;
    f.name = e.path().filename().string();
    FILE* in = std::fopen(e.path().c_str(), "rb");
    if (in != nullptr) {
      char buf[4096];
      std::size_t n = 0;
      // Appending exactly n bytes keeps zero bytes and adds nothing stale after a short last read:
      // 10000 bytes arrive as 4096, 4096 and 1808.
      while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        f.bytes.append(buf, n);
      }
      std::fclose(in);
    }
    // The bare loop hands these keys straight to setxattr(), which needs the namespace in the
    // name, so the prefix is put on here, outside its timing.
    for (const auto& [key, value] : tarvo::files::ExtendedAttributeList(e.path().string()).values) {
      f.attributes[tarvo::files::AddExtendedAttributeKeyPrefixIfNecessary(key)] = value;
    }
    out.push_back(std::move(f));
  }
  return out;
}

void BM_SpotDownloadPassVsBareWrites(benchmark::State& state) {
  auto robot = tarvo::bench::StartRobot(state);
  if (!robot) {
    return;
  }
  auto model = tarvo::testing::AcquisitionModel::Install(**robot);
  auto auth = tarvo::bench::LogIn(state, **robot);
  if (!auth) {
    return;
  }
  // Holds auth by reference. auth is declared before the client and so is destroyed after it,
  // which keeps the dialler usable for the client's whole life.
  const tarvo::spot::DialFunc dial = [&](std::string_view authority) { return (*auth)->Dial(authority); };
  tarvo::testing::TempDir dir;
  const std::string client_dir = dir.path() + "/client";
  const std::string bare_dir = dir.path() + "/bare";
  // Only the bare loop's directory is made here. The client gets its own by path, and it has to
  // exist when ReadBack runs, because directory_iterator throws on a missing one.
  std::filesystem::create_directories(bare_dir);
  auto client = tarvo::spot::NewDataAcquisitionClient(tarvo::Context::Background(), nullptr, nullptr, dial,
                                                      client_dir, {"csv"}, tarvo::logging::Nop());
  if (!client) {
    state.SkipWithError(client.error().what().c_str());
    return;
  }
  (*client)->SetRedialClient(tarvo::spot::NewRedialClient([] {}, tarvo::logging::Nop()));
  if (!(*client)->Initialize(tarvo::Context::Background())) {
    state.SkipWithError("initialize failed");
    return;
  }
  // Filler of one repeated byte; only the format field set in StoreCaptures marks it as a JPEG.
  const std::string jpeg(48 * 1024, '\x5a');
  const tarvo::spot::FileAttributes pass_attributes = {{"owner", "ops"}};

  // Links the two lambdas: through_client replaces the list after each pass and bare writes it out
  // again, so bare must run second.
  std::vector<WrittenFile> files;
  const auto through_client = [&] {
    StoreCaptures(*model, jpeg);
    // The clock covers the download call alone; storing the captures, reading the files back and
    // deleting them stay outside it.
    const auto start = std::chrono::steady_clock::now();
    auto pass = (*client)->DownloadAndWriteLatestFiles(tarvo::Context::Background(), pass_attributes);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!pass) {
      state.SkipWithError(pass.error().what().c_str());
    }
    files = ReadBack(client_dir);
    Clear(client_dir);
    return std::chrono::duration<double>(took).count();
  };
  const auto bare = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (const WrittenFile& f : files) {
      // The file gets its bytes and attributes under a dotted name and is renamed last, so the
      // final name never shows a half-made file. The attributes belong to the inode and survive
      // the rename.
      const std::string hidden = bare_dir + "/." + f.name;
      const int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      // A short write counts as a failure too, since the result must equal the full size.
      if (fd < 0 || ::write(fd, f.bytes.data(), f.bytes.size()) != static_cast<ssize_t>(f.bytes.size())) {
        state.SkipWithError("bare write failed");
      }
      ::close(fd);
      for (const auto& [key, value] : f.attributes) {
        if (::setxattr(hidden.c_str(), key.c_str(), value.data(), value.size(), 0) != 0) {
          state.SkipWithError("bare setxattr failed");
        }
      }
      ::rename(hidden.c_str(), (bare_dir + "/" + f.name).c_str());
    }
    const auto took = std::chrono::steady_clock::now() - start;
    Clear(bare_dir);
    return std::chrono::duration<double>(took).count();
  };

  double client_s = 0;
  double bare_s = 0;
  std::size_t passes = 0;
  for (auto _ : state) {
    client_s += through_client();
    bare_s += bare();
    ++passes;
  }
  const double captures = static_cast<double>(passes * kCaptures);
  // The list still holds the last pass's files, so this is the count of one pass and not a sum.
  state.counters["files_per_pass"] = static_cast<double>(files.size());
  state.counters["pass_captures_per_s"] = client_s > 0 ? captures / client_s : 0;
  state.counters["bare_captures_per_s"] = bare_s > 0 ? captures / bare_s : 0;
  // Above 1 the client takes longer than the bare loop: 0.30 s against 0.10 s gives 3.
  state.counters["pass_to_bare_time_ratio"] = bare_s > 0 ? client_s / bare_s : 0;
}
// The reported real time covers whole iterations, with the storing, read-back and clearing in it;
// the comparison is in the counters, which use the lambdas' own clocks.
BENCHMARK(BM_SpotDownloadPassVsBareWrites)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
