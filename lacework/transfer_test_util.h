// What the transfer tests share: an in-memory stream between a receiving
// and a sending side, with taps on what each way carries, and file systems
// rooted in directories of their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "lacework/transfer.h"

namespace tarvo::lacework::testutil {

// Paths of the transfers live below root; temporary files in temp.
class RootedFileSystem final : public OSFileSystem {
 public:
  RootedFileSystem(std::string root, std::string temp) : root_(std::move(root)), temp_(std::move(temp)) {}

 protected:
  std::string Resolve(const std::string& path) override { return root_ + "/" + path; }
  std::string TempDirectory() override { return temp_; }

 private:
  std::string root_;
  std::string temp_;
};

// Both ends of one stream. Cancel() breaks it for both; CloseChunks() is the
// sender's end of stream as the receiver sees it.
class Pipe {
 public:
  // Changes each chunk on its way (the nth chunk, from 0); may drop it by
  // returning false.
  std::function<bool(std::size_t n, v1::ChunkData&)> on_chunk;
  // Changes each status on its way.
  std::function<bool(std::size_t n, v1::RxStatus&)> on_status;

  class ReceiverEnd final : public RxChunkTxStatusStreamer {
   public:
    explicit ReceiverEnd(Pipe& p) : p_(p) {}
    Result<v1::ChunkData> Recv() override {
      auto c = p_.chunks_.receive(p_.ctx_);
      if (!c) {
        return p_.broken_ ? Fail("stream cancelled") : Fail(ErrEndOfStream);
      }
      return *c;
    }
    Status Send(const v1::RxStatus& s) override {
      v1::RxStatus copy = s;
      std::size_t index = 0;
      {
        core::MutexLock lock(p_.mu_);
        p_.statuses_seen_.push_back(copy);
        index = p_.statuses_seen_.size() - 1;
      }
      if (p_.on_status && !p_.on_status(index, copy)) {
        return Ok();
      }
      if (!p_.statuses_.send(p_.ctx_, copy)) {
        return Fail("stream cancelled");
      }
      return Ok();
    }

   private:
    Pipe& p_;
  };

  class SenderEnd final : public RxStatusTxChunkStreamer {
   public:
    explicit SenderEnd(Pipe& p) : p_(p) {}
    Result<v1::RxStatus> Recv() override {
      auto s = p_.statuses_.receive(p_.ctx_);
      if (!s) {
        return p_.broken_ ? Fail("stream cancelled") : Fail(ErrEndOfStream);
      }
      return *s;
    }
    Status Send(const v1::ChunkData& c) override {
      v1::ChunkData copy = c;
      std::size_t n = 0;
      {
        core::MutexLock lock(p_.mu_);
        n = p_.chunks_seen_.size();
        p_.chunks_seen_.push_back(copy);
      }
      if (p_.on_chunk && !p_.on_chunk(n, copy)) {
        return Ok();
      }
      if (!p_.chunks_.send(p_.ctx_, copy)) {
        return Fail("stream cancelled");
      }
      return Ok();
    }

   private:
    Pipe& p_;
  };

  Pipe() : pair_(WithCancel(Context::Background())) {}

  ReceiverEnd& receiver() { return receiver_; }
  SenderEnd& sender() { return sender_; }
  void Cancel() {
    broken_ = true;
    pair_.second();
  }
  // Ends both directions as a finished call does.
  void CloseAll() {
    chunks_.close();
    statuses_.close();
  }
  std::vector<v1::ChunkData> Chunks() {
    core::MutexLock lock(mu_);
    return chunks_seen_;
  }
  std::vector<v1::RxStatus> Statuses() {
    core::MutexLock lock(mu_);
    return statuses_seen_;
  }

 private:
  std::pair<Context, CancelFunc> pair_;
  const Context& ctx_ = pair_.first;
  std::atomic<bool> broken_{false};
  core::Channel<v1::ChunkData> chunks_{64};
  core::Channel<v1::RxStatus> statuses_{64};
  core::Mutex mu_;
  std::vector<v1::ChunkData> chunks_seen_ TARVO_GUARDED_BY(mu_);
  std::vector<v1::RxStatus> statuses_seen_ TARVO_GUARDED_BY(mu_);
  ReceiverEnd receiver_{*this};
  SenderEnd sender_{*this};
};

}  // namespace tarvo::lacework::testutil
