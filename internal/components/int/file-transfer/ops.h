// The file operations of the file-transfer component, each run in a task of
// its own with the request it answers. Paths are used as the request gives
// them: acting on the robot's files with the agent's rights is the job.
#pragma once

#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/int/file-transfer/component.h"

namespace tarvo::kinds::file_transfer {

struct OpHandlers {
  static void opINFO(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opWAITFOR(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opUPLOAD(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opDOWNLOAD(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opDELETE(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opMKDIR(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opREADFILE(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opWRITEFILE(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opMV(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opCHMOD(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opP2PUP(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opP2PDN(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opBLOBUP(C& c, const Context& ctx, const v1::OpRequest& request);
  static void opBLOBDN(C& c, const Context& ctx, const v1::OpRequest& request);
};

// The listing of a directory's entries (links described as links, sorted by
// name, entries that vanish left out) or of one file (links followed), as the
// JSON array of {"Name", "Size", "Mode", "ModTime", "IsDir"}. An empty
// directory lists as empty_text.
Result<std::string> ListDirectory(const std::string& dir, const std::string& empty_text);
Result<std::string> DescribeFile(const std::string& path);
// The listing's mode word of a stat(2) mode.
std::uint32_t ModeWord(unsigned mode);
// The largest answer (OpResults) one SendInfo call carries: the platform
// takes messages up to gRPC's default limit.
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// The most bytes of a file that READFILE can report for the request within
// kMaxAnswerBytes, its base64 form and the rest of the answer counted.
std::size_t ReadFileLimit(const v1::OpRequest& request);
// {"Data": base64 of the bytes}.
std::string FileContent(std::string_view bytes);
// Standard base64 with padding; nothing for text that is not.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
// The mode bits of a "mode" argument (unsigned octal, at most 32 bits).
std::optional<unsigned> ParseMode(std::string_view text);

}  // namespace tarvo::kinds::file_transfer
