/*
 * Runs a Python frame generator through the shell and turns its results into test data. Generate
 * has it write a stream and a manifest as files and loads both, while Rtcm1005 takes one frame as
 * hex text from standard output. Both go through Run and give an empty result unless the command
 * exits with 0.
 */
#include "testing/gnss/gnss_test_util.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace tarvo::testing::gnss {

CommandOutput Run(const std::string& command) {
  CommandOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) {
    result.out.append(buf, n);
  }
  const int status = ::pclose(pipe);
  // pclose gives a wait status, so a command ended by a signal is not ok either, though out keeps
  // what it printed.
  result.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

GeneratedStream Generate(const std::string& kind, const std::string& dir) {
  GeneratedStream g;
  const std::string stream = dir + "/" + kind + ".bin";
  const std::string manifest = dir + "/" + kind + ".json";
  const auto ran = Run("/usr/bin/python3 '" + std::string(TARVO_GNSS_TESTDATA) + "/gnss_frames.py' '" + kind + "' '" + stream +
                       "' '" + manifest + "'");
  if (!ran.ok) {
    return g;
  }
  std::ifstream in(stream, std::ios::binary);
  g.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::ifstream m(manifest);
  // With exceptions off, a malformed manifest gives a discarded value instead of throwing.
  g.frames = nlohmann::json::parse(m, nullptr, false);
  return g;
}

std::vector<std::uint8_t> Rtcm1005() {
  const auto ran = Run("/usr/bin/python3 -B -c 'import sys; sys.path.insert(0, \"" + std::string(TARVO_GNSS_TESTDATA) +
                       "\"); import gnss_frames; sys.stdout.write(gnss_frames.rtcm_1005().hex())'");
  std::vector<std::uint8_t> bytes;
  if (!ran.ok) {
    return bytes;
  }
  // Two digits make a byte: "d300" gives 0xd3, 0x00.
  for (std::size_t i = 0; i + 1 < ran.out.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(ran.out.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace tarvo::testing::gnss
