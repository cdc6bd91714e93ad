#include "internal/shared/networker/state_watch.h"

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include <condition_variable>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::networker {

struct StateWatch::Entry {
  std::shared_ptr<grpc::Channel> channel;  // null once ended
  grpc_connectivity_state last = GRPC_CHANNEL_IDLE;
  StateChangeCallback onChange;
  bool ended = false;
  bool running = false;  // its callback is being called
};

namespace {

using Entry = StateWatch::Entry;

// The one thread and completion queue that serve every watch.
class Watcher {
 public:
  static Watcher& Shared() {
    static Watcher watcher;
    return watcher;
  }

  Watcher() : thread_([this] { Serve(); }) {}

  // Lets go of every channel still watched, so that the notifications armed
  // on them come back as the channels shut down, and joins the thread once
  // the queue is drained.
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
    queue_.Shutdown();
    thread_.join();
  }

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void Start(const std::shared_ptr<Entry>& entry) {
    const core::MutexLock lock(mu_);
    Arm(entry);
  }

  void End(Entry& entry) {
    std::shared_ptr<grpc::Channel> dropped;
    {
      core::UniqueLock lock(mu_);
      entry.ended = true;
      dropped = std::move(entry.channel);
      if (std::this_thread::get_id() != thread_.get_id()) {
        lock.Wait(idle_, [&] { return !entry.running; });
      }
    }
    // The channel may go here, outside the lock: its shutdown hands the
    // armed notification back to the watch thread.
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
  void Arm(const std::shared_ptr<Entry>& entry) TARVO_REQUIRES(mu_) {
    if (stopping_ || entry->ended || entry->channel == nullptr || entry->last == GRPC_CHANNEL_SHUTDOWN) {
      return;
    }
    armed_.emplace(entry.get(), entry);
    entry->channel->NotifyOnStateChange(entry->last, std::chrono::system_clock::now() + kIdleRearm, &queue_,
                                        entry.get());
  }

  void Serve() {
    // Named for itself: it outlives the component that happened to start it.
    core::SetThreadName("grpc-state");
    void* tag = nullptr;
    bool changed = false;
    while (queue_.Next(&tag, &changed)) {
      std::shared_ptr<Entry> entry;
      core::UniqueLock lock(mu_);
      if (auto it = armed_.find(tag); it != armed_.end()) {
        entry = std::move(it->second);
        armed_.erase(it);
      }
      if (entry == nullptr || entry->ended) {
        continue;
      }
      if (changed) {
        const grpc_connectivity_state from = entry->last;
        entry->last = entry->channel->GetState(false);
        if (entry->onChange) {
          entry->running = true;
          lock.Unlock();
          entry->onChange(from, entry->last);
          lock.Lock();
          entry->running = false;
          idle_.notify_all();
        }
      }
      Arm(entry);
      // An ended entry (and its callback's captures) goes with the last
      // reference, outside the lock.
      lock.Unlock();
      entry.reset();
    }
  }

  core::Mutex mu_;
  std::condition_variable idle_;  // a callback returned
  bool stopping_ TARVO_GUARDED_BY(mu_) = false;
  // By tag: the entries with a notification armed.
  std::map<void*, std::shared_ptr<Entry>> armed_ TARVO_GUARDED_BY(mu_);
  grpc::CompletionQueue queue_;
  std::thread thread_;  // last: started once the rest exists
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
