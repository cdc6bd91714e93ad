#include "corelib/http/device_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corelib/files/regular_file.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::http {
namespace {

using namespace std::chrono_literals;

// "caCertPath" names a file the agent reads whole: only a regular file of at
// most a PEM bundle's bound is taken, and what is refused is refused at once
// (a FIFO without a writer never holds the configuration, /dev/zero never
// fills memory).
TEST(DeviceTrust, TheCACertificatePathIsReadOnlyAsABoundedRegularFile) {
  ::tarvo::testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big.pem";
  ::tarvo::testing::WriteFile(big, std::string(files::kMaxPemFileBytes + 1, 'x'));
  const std::string pem = ::tarvo::testing::MakeTestCert().cert_pem;
  const std::string good = dir / "ca.pem";
  ::tarvo::testing::WriteFile(good, pem);
  const std::string bundle = dir / "bundle.pem";
  ::tarvo::testing::WriteFile(bundle, std::string(files::kMaxPemFileBytes - pem.size(), '\n') + pem);

  const struct {
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {fifo, "failed to read caCertPath: open " + fifo + ": not a regular file"},
      {"/dev/zero", "failed to read caCertPath: open /dev/zero: not a regular file"},
      {big, "failed to read caCertPath: file " + big + " is " + std::to_string(files::kMaxPemFileBytes + 1) +
                " bytes, more than the limit of " + std::to_string(files::kMaxPemFileBytes) + " bytes"},
      {dir / "missing.pem", "failed to read caCertPath: stat " + (dir / "missing.pem") + ": No such file or directory"},
      {good, ""},
      {bundle, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Were the FIFO opened for reading, this writer would let it go after a
    // while, so that the case fails instead of hanging.
    std::jthread rescue([&](std::stop_token stop) {
      for (int i = 0; i < 30 && !stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(100ms);
      }
      if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        ::close(fd);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto tls = DeviceTrust(c.path, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    if (c.error.empty()) {
      ASSERT_TRUE(tls) << tls.error().what();
      EXPECT_EQ(tls->RootCAsPEM.size(), c.path == good ? pem.size() : files::kMaxPemFileBytes);
      EXPECT_TRUE(tls->RootCAsPEM.ends_with(pem));
    } else {
      ASSERT_FALSE(tls);
      EXPECT_EQ(tls.error().what(), c.error);
    }
  }
  // No path: the host's store.
  auto none = DeviceTrust("", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->RootCAsPEM.empty());
}

}  // namespace
}  // namespace tarvo::http
