// Whole-file transfers over one bidirectional stream of the file-operation
// protocol, driven by the receiving side: the receiver asks for byte ranges
// with RxStatus messages, the transmitter answers with ChunkData of at most
// 102400 bytes, each naming the file's path, size and MD5 digest; the
// receiver writes the chunks into a temporary file, checks the digest of the
// whole file once it is complete and moves the temporary file onto the path
// that the chunks carry.
//
// Each side runs two of the four functions as concurrent tasks that meet on
// a rendezvous status channel:
//   receiving side: Receive_chunks (stream -> file, statuses out) and
//                   Transmit_status (statuses -> stream);
//   sending side:   Receive_status (stream -> statuses) and
//                   Transmit_chunks (statuses in, file -> stream).
// RunReceiver and RunSender wire a pair and bring both tasks to an end when
// one of them ends: the channels are closed at once, and the stream is
// cancelled at once after a failure, else when the other task has not
// returned within a grace period.
//
// A digest mismatch restarts the whole file into a fresh temporary file, at
// most kMaxRestarts times; the next mismatch fails the transfer. A checksum
// shorter than the 16 digest bytes is a mismatch. The receiver tells its
// first failed write; a write that failed on a full file system fails the
// transfer at once. A chunk with a negative or overflowing offset fails it.
//
// The transmitter clips every requested range to the file, drops the ones
// wholly past its end and splits large ones as it serves them (a huge range
// costs no memory); a range with a negative start, or whose end overflows,
// fails it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "lacework/lacework.pb.h"

namespace tarvo::lacework {

namespace v1 = ::lacework::v1;

inline constexpr std::int64_t kChunkSize = 102400;
inline constexpr std::chrono::milliseconds kStatusPeriod{100};
inline constexpr std::chrono::milliseconds kIdleWait{25};
inline constexpr int kMaxRestarts = 3;
inline constexpr std::chrono::seconds kFinishGrace{10};

// The end of a stream, as Recv reports it.
extern const ErrorKind ErrEndOfStream;
// A write failed because the file system is full (ENOSPC, EDQUOT).
extern const ErrorKind ErrNoSpace;

// The names of the operating system's transfer temporaries begin with this,
// then the creating process's id, "-" and random decimal digits.
inline constexpr std::string_view kTempPrefix = "tarvo-transfer-";

// The receiving side's stream: chunks in, statuses out.
class RxChunkTxStatusStreamer {
 public:
  virtual ~RxChunkTxStatusStreamer() = default;
  virtual Result<v1::ChunkData> Recv() = 0;
  virtual Status Send(const v1::RxStatus& status) = 0;
};

// The sending side's stream: statuses in, chunks out.
class RxStatusTxChunkStreamer {
 public:
  virtual ~RxStatusTxChunkStreamer() = default;
  virtual Result<v1::RxStatus> Recv() = 0;
  virtual Status Send(const v1::ChunkData& chunk) = 0;
};

// One open file of a FileSystem.
class File {
 public:
  virtual ~File() = default;
  // The name it was opened or created under.
  virtual const std::string& Name() const = 0;
  virtual Result<std::int64_t> Size() = 0;
  // Reads up to size bytes at offset; fewer only at the end of the file.
  virtual Result<std::size_t> ReadAt(char* buffer, std::size_t size, std::int64_t offset) = 0;
  virtual Status WriteAt(std::string_view bytes, std::int64_t offset) = 0;
  virtual void Close() = 0;
};

// What the transfers do with files.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // A new file for reading and writing, permissions 0600, created exclusively
  // under a fresh name.
  virtual Result<std::unique_ptr<File>> CreateTemp() = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
};

// The operating system's file system: temporary files in TMPDIR (else
// /tmp) named kTempPrefix, the process id, "-" and random decimal digits;
// moves also across file systems. Paths are used as given, after Resolve. A
// failed write on a full file system is ErrNoSpace; write errors carry their
// errno.
class OSFileSystem : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path) override;
  Result<std::unique_ptr<File>> CreateTemp() override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;

  // Removes the temporaries that processes which no longer run left in the
  // temporary directory (a transfer killed with its process); those of
  // running processes stay. The names removed.
  std::vector<std::string> RemoveStaleTemporaries();

 protected:
  // Where a path named by a transfer lives; the path itself here.
  virtual std::string Resolve(const std::string& path) { return path; }
  // The directory of temporary files.
  virtual std::string TempDirectory();
};

// One progress record.
struct TransferStatus {
  std::string Path;
  std::int64_t CurrentByte = 0;
  std::int64_t TotalBytes = 0;  // -1 on the receiving side before the first chunk
  v1::RxStatus::Status State = v1::RxStatus::INIT;
};

using StatusChannel = core::Channel<v1::RxStatus>;          // rendezvous
using StopChannel = core::Channel<Error>;                   // closed after a value
using ProgressChannel = core::Channel<TransferStatus>;      // optional

// The receiver. Ends with no error once it has put DONE or FAIL; it also
// returns when ctx ends or the status channel is closed. The temporary file
// is always closed and removed.
Status Receive_chunks(const Context& ctx, StatusChannel& status, RxChunkTxStatusStreamer& stream,
                      const std::string& path, ProgressChannel* progress, FileSystem& fs);
// Sends the statuses taken from the channel; ends after DONE or FAIL, or with
// the stream's error. A status above 4 ends it with "invalid state on chan
// rx_state", unsent.
Status Transmit_status(const Context& ctx, StatusChannel& status, RxChunkTxStatusStreamer& stream);
// The transmitter: serves the ranges asked for by the statuses it takes.
Status Transmit_chunks(const Context& ctx, StatusChannel& status, StopChannel& stop, RxStatusTxChunkStreamer& stream,
                       ProgressChannel* progress, FileSystem& fs);
// Puts the remote receiver's statuses on the channel (an INIT for the whole
// of path first, when path is not empty); DONE at the end of the stream, FAIL
// on a receive error. Never an error.
Status Receive_status(const Context& ctx, StatusChannel& status, StopChannel& stop, RxStatusTxChunkStreamer& stream,
                      const std::string& path);

// The results of the two tasks of one side: Transmit_status and
// Receive_chunks, or Transmit_chunks and Receive_status.
struct PairResult {
  Status upstream;
  Status downstream;
};

// Runs the receiving side until both tasks have ended. cancel_stream wakes
// a blocked Recv or Send of the stream.
PairResult RunReceiver(const Context& ctx, RxChunkTxStatusStreamer& stream, const std::string& path, FileSystem& fs,
                       const std::function<void()>& cancel_stream, ProgressChannel* progress = nullptr,
                       std::chrono::steady_clock::duration grace = kFinishGrace);
// Runs the sending side until both tasks have ended. path: the file the
// transfer starts on at once, or empty to wait for the remote receiver's
// first INIT.
PairResult RunSender(const Context& ctx, RxStatusTxChunkStreamer& stream, const std::string& path, FileSystem& fs,
                     const std::function<void()>& cancel_stream, ProgressChannel* progress = nullptr,
                     std::chrono::steady_clock::duration grace = kFinishGrace);

// The MD5 digest of a whole file (16 bytes).
Result<std::string> FileDigest(File& file);

}  // namespace tarvo::lacework
