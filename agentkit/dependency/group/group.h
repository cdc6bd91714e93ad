// Registry groups: every live provider of one interface.
//
// Where a proxy holds one provider, a group holds all of them. A provider
// joins with Add and the context of its run; it leaves by itself when that
// context ends. Consumers read the current members through GetAll:
//
//   group::GetAll<types::TelemetrySender>(ctx)([&](const auto& sender) {
//     sender->Send(message);
//     return true;  // go on; false stops the traversal
//   });
//
// Membership is keyed by the member record, not by the provider: adding the
// same provider twice (with two contexts) makes two members.
//
// How a membership ends: instead of one waiting task per member, each member
// has a callback on its context (core::DoneWatchers) that takes the member out
// of the set under the write lock and lets go of it outside the lock, on the
// task that ended the context. A context that never ends keeps its member for
// the life of the group. The provider is let go of at once, not kept until
// some later call: a provider usually holds a context that carries the
// registry, which holds this group, so keeping it would keep both alive. A
// traversal in progress keeps its snapshot's members until it returns.
//
// Thread safety: Add, the removal callbacks and traversals may run on any
// tasks at once. The write lock is held for one insertion or one removal, the
// read lock only while a traversal copies its snapshot; no lock is held while
// a consumer runs, so a consumer may Add to the same group or end a member's
// context. Providers are called concurrently with whatever else they do and
// must be safe for that.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/mutex.h"

namespace tarvo::dependency::group {

// Called with one provider at a time; answers whether to go on.
template <class T>
using Consumer = std::function<bool(const std::shared_ptr<T>&)>;

// A traversal of a group's members: each call takes a fresh snapshot and hands
// the live members to the consumer, in no particular order.
template <class T>
using Sequence = std::function<void(const Consumer<T>&)>;

// The interface under which a group is registered and found (key Group<T>).
template <class T>
class Group {
 public:
  virtual ~Group() = default;
  // Makes a member of the provider with ctx as its lifetime. Cannot fail.
  virtual void Add(const Context& ctx, std::shared_ptr<T> provider) = 0;
  // The members, bounded by ctx: a traversal stops once ctx has ended, and
  // skips members whose own context has ended.
  virtual Sequence<T> All(const Context& ctx) = 0;
  // A count of the membership's changes: every Add and every removal raises
  // it together with the change. What a consumer learnt from a traversal
  // begun after it read the count holds every change made before that read;
  // it may keep using it while the count reads the same.
  virtual std::uint64_t Version() const = 0;
};

namespace internal {

template <class T>
class GroupImpl final : public Group<T>, public std::enable_shared_from_this<GroupImpl<T>> {
 public:
  GroupImpl() = default;
  GroupImpl(const GroupImpl&) = delete;
  GroupImpl& operator=(const GroupImpl&) = delete;

  void Add(const Context& ctx, std::shared_ptr<T> provider) override {
    auto member = std::make_shared<const Member>(std::move(provider), ctx);
    const Member* key = member.get();
    {
      const core::WriterLock lock(itemsLock_);
      items_.emplace(key, std::move(member));
      version_.fetch_add(1, std::memory_order_release);
    }
    // Registered without the lock held: for a context that has already ended
    // the removal runs at once, on this thread, and takes the lock itself.
    ended_.Watch(ctx, [this, key] {
      std::shared_ptr<const Member> gone;
      {
        const core::WriterLock lock(itemsLock_);
        auto it = items_.find(key);
        if (it == items_.end()) {
          return;
        }
        gone = std::move(it->second);
        items_.erase(it);
        version_.fetch_add(1, std::memory_order_release);
      }
      // Released last, outside the lock: the provider may hold the last
      // reference to the registry that holds this group.
    });
  }

  std::uint64_t Version() const override { return version_.load(std::memory_order_acquire); }

  Sequence<T> All(const Context& ctx) override {
    std::weak_ptr<GroupImpl> weak = this->shared_from_this();
    return [weak, ctx](const Consumer<T>& consume) {
      auto self = weak.lock();
      if (self == nullptr) {
        return;
      }
      for (const auto& member : self->Snapshot()) {
        if (ctx.done()) {
          return;
        }
        if (member->ctx.done()) {
          continue;
        }
        if (!consume(member->v)) {
          return;
        }
      }
    };
  }

 private:
  struct Member {
    Member(std::shared_ptr<T> provider, Context lifetime) : v(std::move(provider)), ctx(std::move(lifetime)) {}
    const std::shared_ptr<T> v;
    const Context ctx;
  };

  std::vector<std::shared_ptr<const Member>> Snapshot() {
    std::vector<std::shared_ptr<const Member>> copy;
    const core::ReaderLock lock(itemsLock_);
    copy.reserve(items_.size());
    for (const auto& [key, member] : items_) {
      copy.push_back(member);
    }
    return copy;
  }

  mutable core::SharedMutex itemsLock_;
  std::unordered_map<const Member*, std::shared_ptr<const Member>> items_ TARVO_GUARDED_BY(itemsLock_);
  std::atomic<std::uint64_t> version_{0};  // raised under the write lock
  // Last: its destruction unregisters the removals and waits for one running
  // on another thread, which uses the members above.
  core::DoneWatchers ended_;
};

}  // namespace internal

// A new, empty group.
template <class T>
std::shared_ptr<Group<T>> NewGroup() {
  return std::make_shared<internal::GroupImpl<T>>();
}

// The members of the group of T in the context's store, bounded by ctx. A
// context without a store, or a store without the group, is fatal
// (kGetAllFailure).
template <class T>
Sequence<T> GetAll(const Context& ctx) {
  auto registry = FromContext(ctx);
  if (registry == nullptr) {
    core::Fatal(kGetAllFailure);
  }
  auto group = GetFromRegistry<Group<T>>(*registry);
  if (group == nullptr) {
    core::Fatal(kGetAllFailure);
  }
  return group->All(ctx);
}

}  // namespace tarvo::dependency::group
