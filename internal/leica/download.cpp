/*
 * Names a scan's file, claims that name on disk and fills the file over gRPC. A file is claimed by
 * creating its hidden form exclusively, and the copy then works on the open descriptor, one
 * ReadItem stream per chunk. The offset moves by the bytes received, so it alone decides what is
 * requested next and when the copy is complete. Closing the descriptor and giving the file its
 * visible name are left to the caller.
 */
#include "internal/leica/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"

#include "internal/leica/stubs.h"
#include "internal/shared/filehelpers/filehelpers.h"

namespace tarvo::kinds::leica {

namespace {

namespace library = ::api::blk::scanlibrary;

// The closing slash is part of the prefix, so a path equal to the prefix gives an empty
// identifier.
constexpr std::string_view kScanPrefix = "/scan-data/scans/";
// Enough names for every download of one second; beyond them the directory
// is taken to be unusable.
constexpr int kMaxNameTries = 1000;

Error ErrnoError(int code) { return Error(std::error_code(code, std::generic_category()).message()); }

}  // namespace

std::string ScanID(std::string_view path) {
  if (path.starts_with(kScanPrefix)) {
    path.remove_prefix(kScanPrefix.size());
  }
  return std::string(path);
}

std::string ScanFileStem(time::TimePoint at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  std::tm local{};
  // localtime_r fills the caller's struct, where localtime would use a buffer shared between
  // threads.
  localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 become "2024-03".
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

Result<HiddenScanFile> CreateHiddenScanFile(const std::string& directory, const std::string& stem) {
  int last_error = 0;
  for (int n = 0; n < kMaxNameTries; ++n) {
    const std::string name = n == 0 ? stem + ".b2g" : fmt::format("{}-{}.b2g", stem, n);
    HiddenScanFile file;
    file.visible = (std::filesystem::path(directory) / name).string();
    file.hidden = filehelpers::AddHiddenPrefix(file.visible);
    // O_EXCL makes the test for an existing file and the creation one step, so two downloads
    // cannot both get the name. O_CLOEXEC keeps the descriptor out of programs the process starts.
    file.fd = ::open(file.hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file.fd < 0) {
      last_error = errno;
      if (last_error == EEXIST) {
        continue;
      }
      return Fail(ErrnoError(last_error), "open {}", file.hidden);
    }
    // The hidden name is ours now; the visible one is checked after, so a
    // download that renamed its file meanwhile is seen.
    std::error_code ec;
    // A failed lookup counts as taken: it cannot show that the visible name is free, so the hidden
    // file is given up and the next suffix tried.
    if (std::filesystem::exists(file.visible, ec) || ec) {
      ::close(file.fd);
      ::unlink(file.hidden.c_str());
      continue;
    }
    return file;
  }
  // Errors other than EEXIST have already returned, so last_error is EEXIST or, when only visible
  // names were in the way, still 0; both report EEXIST.
  return Fail(ErrnoError(last_error == 0 ? EEXIST : last_error), "open {}: no free name", directory);
}

namespace {

// The first message of one ReadItem stream; the rest of the stream is
// cancelled and finished, so that no stream stays open per chunk.
Result<std::string> DownloadScanChunk(const Context& ctx, const Stubs& stubs, const library::ItemInfo& item,
                                      std::uint64_t offset, const logging::Logger& log) {
  library::ReadItemRequest request;
  request.set_path(item.path());
  request.set_offset(offset);
  request.set_length(kChunkBytes);
  grpc::ClientContext call;
  // Declared after the call it refers to, so it is destroyed first.
  const auto hook = ctx.on_cancel([&call] { call.TryCancel(); });
  std::unique_ptr<grpc::ClientReader<library::ReadItemResponse>> reader = stubs.scanLibrary->ReadItem(&call, request);
  if (reader == nullptr) {
    Error error("no stream");
    log.error("failed to read bytes", {{logging::kErrorFieldName, error}});
    return Fail(std::move(error));
  }
  library::ReadItemResponse response;
  const bool received = reader->Read(&response);
  if (received) {
    // Finish waits for the stream to end, so the cancel comes first; the status then reflects that
    // cancel and is ignored once a message has arrived.
    call.TryCancel();
  }
  const grpc::Status status = reader->Finish();
  if (!received) {
    // A stream that ends well without a message has no error of its own, so it is reported as
    // "EOF".
    Error error = status.ok() ? Error("EOF") : grpcstatus::GrpcError(status);
    log.error("error receiving bytes in read item request", {{logging::kErrorFieldName, error}});
    return Fail(std::move(error));
  }
  return std::move(*response.mutable_data());
}

Status WriteAll(int fd, const std::string& data) {
  std::size_t written = 0;
  while (written < data.size()) {
    // write may take only part of the data, so the loop goes on from what was written; an
    // interrupted call is repeated from the same place.
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(ErrnoError(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace

Status WriteAllScanChunksToFile(const Context& ctx, const Stubs& stubs, const ::api::blk::scanlibrary::ItemInfo& item,
                                const HiddenScanFile& file, const logging::Logger& log) {
  const std::uint64_t total = item.size_bytes();
  std::uint64_t offset = 0;
  for (;;) {
    // For 250000 bytes the requests start at 0, 102400 and 204800; the last still asks for 102400,
    // and a reply of the remaining 45200 brings the offset to the total. An empty scan ends here
    // without a request.
    if (offset == total) {
      log.debug("finished downloading all bytes", {{"offset", offset}, {"scanSizeBytes", total}});
      return Ok();
    }
    // Reached when a reply runs past the stated size; its bytes are already in the file by then.
    if (offset > total) {
      return Fail("downloaded more bytes than present in scan; offset: {}, scanSizeBytes: {}", offset, total);
    }
    auto chunk = DownloadScanChunk(ctx, stubs, item, offset, log);
    if (!chunk) {
      log.error("error downloading scan chunk", {{logging::kErrorFieldName, chunk.error()},
                                                 {"tmpFilePath", file.hidden},
                                                 {"byteOffset", offset}});
      return Fail(std::move(chunk.error()));
    }
    // An empty chunk would leave the offset where it is and repeat the same request forever.
    if (chunk->empty()) {
      return Fail("chunk with zero data returned");
    }
    offset += chunk->size();
    if (Status written = WriteAll(file.fd, *chunk); !written) {
      log.error("error writing chunk to file", {{logging::kErrorFieldName, written.error()},
                                                {"tmpFilePath", file.hidden},
                                                {"byteOffset", offset},
                                                {"chunkSize", static_cast<std::uint64_t>(chunk->size())}});
      return written;
    }
  }
}

}  // namespace tarvo::kinds::leica
