// Making small real media in tests with GStreamer's gst-launch-1.0.
//
//   if (auto missing = GstLaunchMissing()) GTEST_SKIP() << *missing;
//   ASSERT_TRUE(GstLaunch("videotestsrc num-buffers=5 ! ... ! filesink location=" + path));
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::media_testing {

inline constexpr const char* kGstLaunch = "gst-launch-1.0";

// Why tests that make media cannot run: gst-launch-1.0 is not on PATH.
inline std::optional<std::string> GstLaunchMissing() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    const std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + kGstLaunch;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return std::nullopt;
    }
  }
  return std::string(kGstLaunch) + " is not installed (Debian package gstreamer1.0-tools); media tests skipped";
}

// Runs the pipeline to its end; the failure names the command.
inline ::testing::AssertionResult GstLaunch(const std::string& pipeline) {
  const std::string command = std::string(kGstLaunch) + " -q " + pipeline + " 2>&1";
  const int status = std::system(command.c_str());
  if (status != 0) {
    return ::testing::AssertionFailure() << command << " exited with status " << status;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tarvo::media_testing
