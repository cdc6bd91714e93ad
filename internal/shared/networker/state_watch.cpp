#include "internal/shared/networker/state_watch.h"

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include <condition_variable>
#include <map>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "internal/shared/networker/stream_queue.h"

namespace tarvo::networker {

struct StateWatch::Entry {
  std::shared_ptr<grpc::Channel> channel;  // null once ended
  grpc_connectivity_state last = GRPC_CHANNEL_IDLE;
  StateChangeCallback onChange;
  bool ended = false;
  bool running = false;  // its callback is being called
  // The notification armed on the stream queue, and the membership that
  // keeps the queue served until it has come back.
  StreamQueue::Op notified;
  std::unique_ptr<StreamQueue::Member> member;
};

namespace {

using Entry = StateWatch::Entry;

// Every watch's notification is armed on the process's stream queue, and
// its completion runs on the queue's thread: the watches hold no thread of
// their own, and a connection's events wake the one thread that serves its
// streams too, not a second poller.
class Watcher {
 public:
  static Watcher& Shared() {
    static Watcher watcher;
    return watcher;
  }

  Watcher() = default;

  // Lets go of every channel still watched, so that the notifications armed
  // on them come back as the channels shut down, and waits until they have
  // (on the queue's thread they come back after this returns).
  ~Watcher() {
    std::vector<std::shared_ptr<grpc::Channel>> dropped;
    {
      const core::MutexLock lock(mu_);
      stopping_ = true;
      for (auto& [tag, entry] : armed_) {
        entry->ended = true;
        dropped.push_back(std::move(entry->channel));
      }
    }
    dropped.clear();
    if (StreamQueue::OnQueueThread()) {
      return;
    }
    core::UniqueLock lock(mu_);
    lock.Wait(idle_, [&]() TARVO_REQUIRES(mu_) { return armed_.empty(); });
  }

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void Start(const std::shared_ptr<Entry>& entry) {
    std::unique_ptr<StreamQueue::Member> unused;
    const core::MutexLock lock(mu_);
    unused = Arm(entry);
  }

  void End(Entry& entry) {
    std::shared_ptr<grpc::Channel> dropped;
    {
      core::UniqueLock lock(mu_);
      entry.ended = true;
      dropped = std::move(entry.channel);
      if (!StreamQueue::OnQueueThread()) {
        lock.Wait(idle_, [&]() TARVO_REQUIRES(mu_) { return !entry.running; });
      }
    }
    // The channel may go here, outside the lock: its shutdown hands the
    // armed notification back to the queue.
  }

  bool Ended(const Entry& entry) {
    const core::MutexLock lock(mu_);
    return entry.ended;
  }

  std::size_t Armed() {
    const core::MutexLock lock(mu_);
    return armed_.size();
  }

 private:
  // Arms the entry's next notification; when it arms none, the entry's
  // membership is handed back, for the caller to let go of outside the
  // lock (the last member's leave ends the queue's thread).
  std::unique_ptr<StreamQueue::Member> Arm(const std::shared_ptr<Entry>& entry) TARVO_REQUIRES(mu_) {
    if (stopping_ || entry->ended || entry->channel == nullptr || entry->last == GRPC_CHANNEL_SHUTDOWN) {
      return std::move(entry->member);
    }
    if (entry->member == nullptr) {
      auto member = StreamQueue::Join();
      if (!member) {
        // No thread to serve it (the system refused it): the watch is not
        // armed and reports no change; its waiters wait for their context.
        return nullptr;
      }
      entry->member = std::move(*member);
    }
    armed_.emplace(entry.get(), entry);
    entry->notified.Then([this, raw = entry.get()](bool changed) { Notified(raw, changed); });
    entry->channel->NotifyOnStateChange(entry->last, std::chrono::system_clock::now() + kIdleRearm,
                                        entry->member->cq(), entry->notified.tag());
    return nullptr;
  }

  // A notification came back, on the queue's thread.
  void Notified(Entry* tag, bool changed) {
    std::shared_ptr<Entry> entry;
    std::unique_ptr<StreamQueue::Member> leaving;
    core::UniqueLock lock(mu_);
    if (auto it = armed_.find(tag); it != armed_.end()) {
      entry = std::move(it->second);
      armed_.erase(it);
    }
    if (entry == nullptr) {
      return;
    }
    if (changed && !entry->ended) {
      const grpc_connectivity_state from = entry->last;
      entry->last = entry->channel->GetState(false);
      if (entry->onChange) {
        entry->running = true;
        lock.Unlock();
        entry->onChange(from, entry->last);
        lock.Lock();
        entry->running = false;
      }
    }
    leaving = Arm(entry);
    idle_.notify_all();
    // An ended entry (its callback's captures, its membership) goes with
    // the last reference, outside the lock.
    lock.Unlock();
    entry.reset();
    leaving.reset();
  }

  core::Mutex mu_;
  std::condition_variable idle_;  // a callback returned, or a notification came back
  bool stopping_ TARVO_GUARDED_BY(mu_) = false;
  // By tag: the entries with a notification armed.
  std::map<void*, std::shared_ptr<Entry>> armed_ TARVO_GUARDED_BY(mu_);
};

}  // namespace

StateWatch::StateWatch(std::shared_ptr<Entry> entry, const Context& ctx) : entry_(std::move(entry)) {
  Watcher::Shared().Start(entry_);
  onEnd_ = ctx.on_cancel([entry = entry_] { Watcher::Shared().End(*entry); });
}

StateWatch::~StateWatch() {
  onEnd_.reset();
  End();
}

void StateWatch::End() { Watcher::Shared().End(*entry_); }

bool StateWatch::Ended() const { return Watcher::Shared().Ended(*entry_); }

std::unique_ptr<StateWatch> WatchState(const Context& ctx, std::shared_ptr<grpc::Channel> channel,
                                       grpc_connectivity_state from, StateChangeCallback on_change) {
  if (channel == nullptr) {
    return nullptr;
  }
  auto entry = std::make_shared<StateWatch::Entry>();
  entry->channel = std::move(channel);
  entry->last = from;
  entry->onChange = std::move(on_change);
  return std::make_unique<StateWatch>(std::move(entry), ctx);
}

bool AwaitStateChange(const Context& ctx, grpc::Channel& channel, grpc_connectivity_state from) {
  struct Wake {
    core::Mutex mu;
    std::condition_variable_any cv;
    bool changed TARVO_GUARDED_BY(mu) = false;
  };
  auto wake = std::make_shared<Wake>();
  // The caller holds the channel for the whole wait, and the watch ends
  // before this returns: it needs no reference of its own.
  auto watch = WatchState(Context::Background(), std::shared_ptr<grpc::Channel>(std::shared_ptr<void>(), &channel),
                          from, [wake](grpc_connectivity_state, grpc_connectivity_state) {
                            const core::MutexLock lock(wake->mu);
                            wake->changed = true;
                            wake->cv.notify_all();
                          });
  core::UniqueLock lock(wake->mu);
  lock.Wait(wake->cv, ctx.stop_token(), [&]() TARVO_REQUIRES(wake->mu) { return wake->changed; });
  const bool changed = wake->changed;
  lock.Unlock();
  watch.reset();
  return changed;
}

std::size_t ArmedStateWatches() { return Watcher::Shared().Armed(); }

}  // namespace tarvo::networker
