// The radio's state as the ubus client reads it: the link status file, the
// board status file, the MAC address file, the board information and the
// execution of a command, each under the client's retry of a refused session.
//
// The radio writes some numbers of its link status loosely (a number, a
// numeric text, "{}" or null); those are read by the integer and float rules
// below, every other value must have its one form or the whole file fails.
// The radio rewrites the link status file in place, so a read may catch it
// half written: a text cut short is read again after 100 ms, twice at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/doodlelabs/ubus/client.h"

namespace tarvo::doodlelabs {

// "link status JSON truncated": a link status text that ends inside a value.
extern const ErrorKind errLinkStatusTruncated;

inline constexpr int kLinkStatusReads = 3;
inline constexpr std::chrono::milliseconds kLinkStatusRaceWait{100};
// How much of a link status text that fails to decode goes into the log.
inline constexpr std::size_t kLoggedTextBytes = 1024;

struct staStatus {
  std::string MAC;
  std::int64_t Inactive = 0;
  std::int64_t RSSI = 0;
  std::vector<std::int64_t> RSSIAnt;
  double PLRatio = 0;
  std::int64_t TXPackets = 0;
  std::int64_t TXBytes = 0;
  std::int64_t TXRetries = 0;
  std::int64_t TXFailed = 0;
  std::int64_t MCS = 0;
};

struct meshPeerStatus {
  std::string OrigAddress;
  std::int64_t TQ = 0;
  std::string HopStatus;
  std::int64_t LastSeenMsecs = 0;
};

struct linkStatus {
  double Noise = 0;
  std::int64_t OperFreq = 0;
  std::int64_t OperChan = 0;
  std::int64_t ChanWidth = 0;
  std::int64_t Activity = 0;
  std::int64_t LNAStatus = 0;
  std::int64_t FreeMem = 0;
  std::int64_t LocalTime = 0;
  std::vector<std::int64_t> CPULoad;
  std::vector<staStatus> StaStats;
  std::vector<meshPeerStatus> MeshStats;
};

struct boardStatus {
  double Temperature = 0;
  double InputVoltage = 0;  // the raw reading
};

struct boardRelease {
  std::string Distribution;
  std::string Version;
  std::string Revision;
  std::string Target;
  std::string Description;
};

struct boardInfo {
  std::string Kernel;
  std::string Hostname;
  std::string System;
  std::string Model;
  std::string BoardName;
  boardRelease Release;
  std::string ParentModel;
  std::string SubModel;
};

struct fileExecResult {
  std::int64_t code = 0;
  std::string stdout_;
  std::string stderr_;
};

// The integer rule: a JSON integer, or a text holding a decimal integer;
// anything else (none, "{}", null, a fraction, other text) is 0.
std::int64_t parseRawInt(const nlohmann::json* value);
// The float rule: the same for a 64-bit float.
double parseRawFloat(const nlohmann::json* value);
// True when a walk over the text ends inside a string, an object or an
// array: the text was cut short.
bool jsonTextTruncated(std::string_view text);
// The link status file's text as the record; fails with the decoder's
// problem.
Result<linkStatus> decodeLinkStatus(std::string_view text);

// The seams the device reader and the services read the radio through.
class linkStatusReader {
 public:
  virtual ~linkStatusReader() = default;
  virtual Result<linkStatus> readLinkStatus(const Context& ctx) = 0;
};
class boardStatusReader {
 public:
  virtual ~boardStatusReader() = default;
  virtual Result<boardStatus> readBoardStatus(const Context& ctx) = 0;
};
class deviceInfoReader {
 public:
  virtual ~deviceInfoReader() = default;
  virtual Result<std::string> readDeviceMAC(const Context& ctx) = 0;
};
class boardInfoReader {
 public:
  virtual ~boardInfoReader() = default;
  virtual Result<boardInfo> readBoardInfo(const Context& ctx) = 0;
};
class commandExecutor {
 public:
  virtual ~commandExecutor() = default;
  virtual Result<fileExecResult> fileExec(const Context& ctx, const std::string& command,
                                          const std::vector<std::string>& params) = 0;
};

// The readers over one ubus client.
class radioReaders : public linkStatusReader,
                     public boardStatusReader,
                     public deviceInfoReader,
                     public boardInfoReader,
                     public commandExecutor {
 public:
  explicit radioReaders(ubusClient& client) : client_(client) {}

  Result<linkStatus> readLinkStatus(const Context& ctx) override;
  Result<boardStatus> readBoardStatus(const Context& ctx) override;
  Result<std::string> readDeviceMAC(const Context& ctx) override;
  Result<boardInfo> readBoardInfo(const Context& ctx) override;
  Result<fileExecResult> fileExec(const Context& ctx, const std::string& command,
                                  const std::vector<std::string>& params) override;

  // One attempt of each, without the retry.
  Result<linkStatus> doReadLinkStatus(const Context& ctx);
  Result<boardStatus> doReadBoardStatus(const Context& ctx);
  Result<std::string> doReadDeviceMAC(const Context& ctx);
  Result<boardInfo> doReadBoardInfo(const Context& ctx);
  Result<fileExecResult> doFileExec(const Context& ctx, const std::string& command,
                                    const std::vector<std::string>& params);

 private:
  // "file" "read" of path: the file's text.
  Result<std::string> readFile(const Context& ctx, const std::string& path, std::string_view what,
                               std::string_view parseFailure);
  // Logs a link status text that does not decode: its first KiB, as a
  // warning the first time and at trace level while the same text fails in
  // the same way again (a file cut for good is read again at every poll).
  void logLinkStatusFailure(std::string_view text, const Error& error);

  ubusClient& client_;
  core::Mutex failureMu_;
  // The text and error of the failure last logged as a warning; forgotten
  // at the next link status that decodes.
  std::optional<std::pair<std::size_t, std::string>> loggedFailure_ TARVO_GUARDED_BY(failureMu_);
};

}  // namespace tarvo::doodlelabs
