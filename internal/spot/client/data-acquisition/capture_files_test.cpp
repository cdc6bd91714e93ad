/*
 * Checks the capture file helpers on inputs built in memory: metadata flattening, pose parsing,
 * decoding of raw thermal images, file naming and the writing of files with their attributes. The
 * decoded JPEG and TIFF are read back through libjpeg and libtiff, so the bytes are judged by an
 * independent reader. The last test needs the limits of a real ext4 file system and therefore runs
 * the writer in a forked child that mounts one privately. What the child finds returns as text
 * over a pipe, because a gtest failure recorded there would not reach the parent process.
 */
#include "internal/spot/client/data-acquisition/capture_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <jpeglib.h>
#include <tiffio.h>

#include "corelib-shared/files/files.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot::daq {
namespace {

namespace api = bosdyn::api;

// Text that does not parse is a non-fatal failure: the caller still gets the struct and goes on,
// and the streamed JSON tells which input it was.
google::protobuf::Struct StructOf(const std::string& json) {
  google::protobuf::Struct s;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
  return s;
}

// Packs each value high byte first whatever the host's byte order: 2731 is 0x0AAB and becomes
// 0x0A, 0xAB. The number of values is not checked against cols × rows, which lets the tests build
// images with too few or too many bytes.
api::Image Thermal(int cols, int rows, const std::vector<std::uint16_t>& values) {
  api::Image image;
  image.set_format(api::Image::FORMAT_RAW);
  image.set_pixel_format(api::Image::PIXEL_FORMAT_GREYSCALE_U16);
  image.set_cols(cols);
  image.set_rows(rows);
  std::string data;
  for (const std::uint16_t v : values) {
    data += static_cast<char>(v >> 8);
    data += static_cast<char>(v & 0xff);
  }
  image.set_data(data);
  return image;
}

TEST(CaptureFilesTest, FlattenedMetadata) {
  struct Case {
    const char* json;
    FileAttributes want;
  };
  // A Struct holds every number as a double, so 7 must come out as "7" and 1e21 with all its
  // digits. In [[1, 2]] the outer list has one element and adds no index, while the inner one has
  // two, hence n.0 and n.1 rather than n.0.0 and n.0.1.
  const std::vector<Case> cases = {
      {R"({"v": "text"})", {{"n", "text"}}},
      {R"({"v": 0.1})", {{"n", "0.1"}}},
      {R"({"v": 1e21})", {{"n", "1000000000000000000000"}}},
      {R"({"v": 1e-7})", {{"n", "0.0000001"}}},
      {R"({"v": false})", {{"n", "false"}}},
      {R"({"v": [7]})", {{"n", "7"}}},
      {R"({"v": [[1, 2]]})", {{"n.0", "1"}, {"n.1", "2"}}},
      {R"({"v": {"a": {"b": "c"}, "l": ["x", "y"]}})", {{"n.a.b", "c"}, {"n.l.0", "x"}, {"n.l.1", "y"}}},
      {R"({"v": null})", {}},
      {R"({"v": []})", {}},
      {R"({"v": {}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    FileAttributes got;
    // The temporary struct lives until the end of this full expression, so the reference taken
    // from its fields stays valid during the call.
    FlattenValue(StructOf(c.json).fields().at("v"), "n", got);
    EXPECT_EQ(got, c.want);
  }
  // The same word with and without the prefix must give two different names, so that these two
  // keys do not overwrite each other.
  EXPECT_EQ(MetadataAttributeName("__bm__site"), "site");
  EXPECT_EQ(MetadataAttributeName("site"), "spot-site");
}

TEST(CaptureFilesTest, PoseFromStructure) {
  struct Case {
    const char* json;
    std::string want_error;  // empty: the pose (1, 2, 3), (0, 0, 0, 1)
  };
  // Each failing case lacks exactly one thing, so the expected message names that one and the
  // cases do not fix which error comes first when several apply.
  const std::vector<Case> cases = {
      {R"({"position": {"x": 1, "y": 2, "z": 3}, "orientation": {"x": 0, "y": 0, "z": 0, "w": 1}})", ""},
      {R"({"position": {"x": 1, "y": 2, "z": 3}, "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}})", ""},
      {R"({"position": {"x": 1, "y": 2}, "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}})",
       "error extracting z position"},
      {R"({"position": {"x": 1, "y": 2, "z": 3}, "rotation": {"x": 0, "y": 0, "z": 0}})",
       "error extracting w orientation"},
      {R"({"position": {"x": 1, "y": 2, "z": 3}})", "error extracting orientation"},
      {R"({"rotation": {"x": 0, "y": 0, "z": 0, "w": 1}})", "error extracting position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto pose = PoseFromStruct(StructOf(c.json));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(pose.has_value());
      EXPECT_EQ(pose.error().what(), c.want_error);
      continue;
    }
    ASSERT_TRUE(pose.has_value()) << pose.error().what();
    // Both expected values differ from the protobuf default of 0, so a pose that was never filled
    // in would fail here.
    EXPECT_EQ(pose->position().z(), 3);
    EXPECT_EQ(pose->rotation().w(), 1);
  }
}

TEST(CaptureFilesTest, ThermalCSV) {
  // The values are tenths of a kelvin: 2950 / 10 - 273.15 = 21.85 and 2731 / 10 - 273.15 = -0.05.
  // Every pixel, the last of a row included, is followed by a comma.
  auto csv = ConvertRawThermalImageToCSV(Thermal(2, 1, {2950, 2731}));
  ASSERT_TRUE(csv.has_value()) << csv.error().what();
  EXPECT_EQ(*csv, "21.850000,-0.050000,\n");
  // Rows top first; bytes beyond cols × rows are ignored.
  auto two_rows = ConvertRawThermalImageToCSV(Thermal(1, 2, {2731, 2741, 9999}));
  ASSERT_TRUE(two_rows.has_value());
  EXPECT_EQ(*two_rows, "-0.050000,\n0.950000,\n");
  // Four pixels need 8 bytes and three values give only 6, so the whole conversion must fail
  // instead of returning a shortened table.
  auto short_data = ConvertRawThermalImageToCSV(Thermal(2, 2, {1, 2, 3}));
  ASSERT_FALSE(short_data.has_value());
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(short_data.error().what().rfind("error decoding raw thermal image: error decoding pixel value: ", 0), 0U)
      << short_data.error().what();
}

TEST(CaptureFilesTest, ThermalJPEGAndTIFF) {
  // The values ascend, which puts the coldest pixel first and the warmest last; the checks on the
  // first and last JPEG pixel rely on that.
  const api::Image image = Thermal(3, 2, {2731, 2800, 2900, 3000, 3100, 3231});

  auto jpg = DecodeImageData(image, "jpg");
  ASSERT_TRUE(jpg.has_value()) << jpg.error().what();
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before the decompressor is created, since libjpeg reports
  // through it from that call on.
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  // libjpeg reads straight from this buffer without copying it, so jpg must outlive the
  // decompression.
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpg->data()), jpg->size());
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  jpeg_start_decompress(&d);
  EXPECT_EQ(d.output_width, 3U);
  EXPECT_EQ(d.output_height, 2U);
  EXPECT_EQ(d.output_components, 1);
  std::vector<unsigned char> pixels(6);
  for (unsigned row = 0; row < 2; ++row) {
    JSAMPROW p = pixels.data() + row * 3;
    jpeg_read_scanlines(&d, &p, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  // Coldest black, warmest white (within the JPEG's loss).
  EXPECT_LE(pixels.front(), 8);
  // The same margin of 8 levels as at the black end: 255 - 8 = 247.
  EXPECT_GE(pixels.back(), 247);

  auto tiff = DecodeImageData(image, "tiff");
  ASSERT_TRUE(tiff.has_value()) << tiff.error().what();
  // TIFFOpen takes a path, so the bytes go through a temporary file. mkstemp writes the chosen
  // name over the X characters, which is why this is a writable array and not a pointer to a
  // literal.
  char name[] = "/tmp/tarvo-thermal-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, tiff->data(), tiff->size()), static_cast<ssize_t>(tiff->size()));
  ::close(fd);
  TIFF* t = TIFFOpen(name, "r");
  ASSERT_NE(t, nullptr);
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint16_t bits = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
  EXPECT_EQ(w, 3U);
  EXPECT_EQ(h, 2U);
  EXPECT_EQ(bits, 16);
  std::vector<std::uint16_t> values(6);
  for (std::uint32_t row = 0; row < 2; ++row) {
    // libtiff converts the samples to the host's byte order, so they can be compared as plain
    // integers.
    ASSERT_EQ(TIFFReadScanline(t, values.data() + row * 3, row, 0), 1);
  }
  TIFFClose(t);
  ::unlink(name);
  // Unlike the JPEG, which is scaled to 8 bits, the TIFF must hold the raw values exactly.
  EXPECT_EQ(values, (std::vector<std::uint16_t>{2731, 2800, 2900, 3000, 3100, 3231}));

  // Only the format differs from the image that decoded above, so the refusal must come from the
  // format and not from the pixel bytes.
  api::Image rle = image;
  rle.set_format(api::Image::FORMAT_RLE);
  EXPECT_FALSE(DecodeImageData(rle, "csv").has_value());
}

TEST(CaptureFilesTest, FileNamesKeepOutSlashesAndNul) {
  EXPECT_EQ(FileNameOf("a_b_1", "jpg"), "a_b_1.jpg");
  // An empty extension still leaves the dot.
  EXPECT_EQ(FileNameOf("a_b_1", ""), "a_b_1.");
  // The extension is cleaned like the key. Dots stay, but without a slash the result is a single
  // path component.
  EXPECT_EQ(FileNameOf("../../x_1", "/../y"), ".._.._x_1._.._y");
  // The explicit length keeps the NUL; a plain literal would end after "a".
  EXPECT_EQ(FileNameOf(std::string("a\0b", 3), "c"), "a_b.c");
}

// Runs fn in a forked child with an ext4 file system of its own (through a
// loop device, in a private mount namespace) on dir. Gives what went wrong
// in fn ("" when it held); *unavailable says why no such file system could
// be made here.
std::string OnExt4(const std::filesystem::path& dir, const std::function<std::string()>& fn,
                   std::string* unavailable) {
  const std::string image = (dir / "ext4.img").string();
  const std::string mount_dir = (dir / "mnt").string();
  std::filesystem::create_directories(mount_dir);
  // Succeeds only when the image already exists; otherwise the file is created first and sized
  // below.
  if (::truncate(image.c_str(), 0) != 0) {
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0) {
      *unavailable = "cannot create the image";
      return "";
    }
    ::close(fd);
  }
  if (::truncate(image.c_str(), 16 << 20) != 0) {
    *unavailable = "cannot size the image";
    return "";
  }
  // A block of 4 KiB, the usual size: every attribute of a file shares it.
  if (const pid_t mkfs = ::fork(); mkfs == 0) {
    // Silences mkfs. execlp returns only when it fails, and status 127 then counts as unavailable
    // like any other non-zero status.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("mkfs.ext4", "mkfs.ext4", "-q", "-F", "-b", "4096", image.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  } else {
    int status = 0;
    if (mkfs < 0 || ::waitpid(mkfs, &status, 0) != mkfs || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      *unavailable = "no mkfs.ext4";
      return "";
    }
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    *unavailable = "no pipe";
    return "";
  }
  // The exit status says whether the setup was possible, the pipe carries what fn found; the two
  // are kept apart so that a missing privilege is not taken for a test failure.
  constexpr int kUnavailable = 125;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const auto give_up = [] { ::_exit(kUnavailable); };
    // A new namespace starts with the parent's mounts, which may be shared; making them private
    // keeps the ext4 mount from spreading back to the host.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      give_up();
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // The number is not reserved: if another process takes the device first, LOOP_CONFIGURE fails
    // and the child gives up.
    const int number = control < 0 ? -1 : ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      give_up();
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing);
    // The kernel detaches the device after its last user is gone, so no path here has to clear it.
    // The loop descriptor must therefore stay open until the mount holds the device.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (loop < 0 || backing < 0 || ::ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
      give_up();
    }
    ::close(backing);
    if (::mount(device.c_str(), mount_dir.c_str(), "ext4", 0, nullptr) != 0) {
      give_up();
    }
    ::close(loop);
    // fn runs in the child's copy of memory: changes to captured variables are lost to the parent,
    // and only the returned text gets through.
    const std::string failure = fn();
    (void)!::write(pipe_fds[1], failure.data(), failure.size());
    ::umount(mount_dir.c_str());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string failure;
  char buffer[512];
  // Ends when the last write end is closed, which is why the parent closes its own first. Reading
  // comes before waitpid so that a text larger than the pipe's buffer cannot block the child
  // forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    failure.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // A child killed by a signal, such as a crash in fn, lands here and is reported as a failure,
  // not as unavailable.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return "the child did not exit";
  }
  if (WEXITSTATUS(status) == kUnavailable) {
    *unavailable = "no loop device or mount namespace";
  }
  return failure;
}

// What ext4 refuses although the kernel's generic limits allow it: a value
// that does not fit the file's one attribute block, many values that do not
// fit it together, and a data name longer than a file name may be. Each
// capture keeps its file.
TEST(CaptureFilesTest, WhatTheFileSystemRefusesDoesNotCostTheFile) {
  tarvo::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string key;
    FileAttributes metadata;
  };
  std::vector<Case> cases = {{"one value of 5000 bytes", "big_value", {{"spot-note", std::string(5000, 'v')}}},
                             {"40 values of 200 bytes", "many_values", {}},
                             {"a data name of 300 characters", std::string(300, 'n'), {{"spot-note", "kept"}}}};
  // 40 × 200 = 8000 bytes of values: each fits the 4096-byte block alone, together they do not.
  for (int i = 0; i < 40; ++i) {
    cases[1].metadata["spot-note-" + std::to_string(i)] = std::string(200, 'm');
  }
  std::string unavailable;
  const std::string failure = OnExt4(
      dir.path(),
      [&]() -> std::string {
        const std::string target = (std::filesystem::path(dir.path()) / "mnt").string();
        CaptureWriter writer(target, {"csv"}, nullptr, logging::Nop());
        std::string failures;
        // Failures are gathered as text and the loop goes on, so one run reports every case.
        for (const auto& c : cases) {
          CompiledData capture;
          capture.actionID = c.name;
          capture.metadata = c.metadata;
          capture.timestampCapture = "1700000000000000000";
          if (auto written = writer.WriteToDisk(Context::Background(), capture, {}, c.key, "content", "txt");
              !written) {
            failures += std::string(c.name) + ": " + written.error().what() + "\n";
          }
        }
        // Each capture has one file, with its timestamp.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(target)) {
          names.push_back(entry.path().filename().string());
          auto stamp = files::ExtendedAttributeGet(entry.path().string(), "timestamp");
          if (entry.path().filename() != "lost+found" && (!stamp || *stamp != "1700000000000000000")) {
            failures += "no timestamp on " + entry.path().filename().string() + "\n";
          }
        }
        // Three cases and the directory mkfs makes: 4 entries.
        if (names.size() != cases.size() + 1) {  // and lost+found
          failures += "files: " + ::testing::PrintToString(names) + "\n";
        }
        // The long name is cut to what the file system takes, the same way
        // each time, and stays apart from another long name.
        CompiledData capture;
        capture.timestampCapture = "1";
        // The same key as in the third case, so it must land on that file and add no entry.
        if (auto again = writer.WriteToDisk(Context::Background(), capture, {}, std::string(300, 'n'), "x", "txt");
            !again) {
          failures += std::string("again: ") + again.error().what() + "\n";
        }
        // Differs from the earlier key only in its 300th character, beyond any possible cut, so
        // plain truncation would merge the two.
        if (auto other = writer.WriteToDisk(Context::Background(), capture, {}, std::string(299, 'n') + "o", "x", "txt");
            !other) {
          failures += std::string("other: ") + other.error().what() + "\n";
        }
        std::size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(target)) {
          ++entries;
          if (entry.path().filename() == "lost+found") {
            continue;
          }
          if (entry.path().filename().string().size() > 254 || entry.path().extension() != ".txt") {
            failures += "name " + entry.path().filename().string() + "\n";
          }
        }
        // 3 files, lost+found and the other long name make 5; the repeated name adds nothing.
        if (entries != cases.size() + 2) {
          failures += "entries after the long names: " + std::to_string(entries) + "\n";
        }
        return failures;
      },
      &unavailable);
  // Has to come before the check of failure, which is empty when the setup failed and would pass
  // without having tested anything.
  if (!unavailable.empty()) {
    GTEST_SKIP() << "no ext4 file system of the test's own: " << unavailable;
  }
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace tarvo::spot::daq
