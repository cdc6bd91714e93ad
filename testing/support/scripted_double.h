// What the device doubles share: the answers a test scripts per request key,
// and the log of the requests a double received, which a test reads and
// waits on.
//
//   ScriptedAnswers<std::string, Reply> answers;
//   answers.Once("/status", busy);         // the next request of "/status"
//   answers.Always("/status", ok);         // every one after the queued ones
//   auto answer = answers.Take("/status"); // busy, then ok, ok, ...
//
//   RequestLog<Request> requests;
//   requests.Record(request);              // on the double's server thread
//   requests.WaitFor(2, [](const Request& r) { return r.path == "/status"; });
//
// Waits run in real time on the standard library's steady clock, never on
// the agent clock: a test's manual clock (corelib/core/manual_clock.h) does
// not hold them up, and a test waits for what reaches the double while it
// holds the clock still. Both classes are thread-safe; neither calls back
// into its owner with its lock held, except for the predicates it is given,
// which must not call it in turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::testing {

// Answers per request key: queued ones, each answering one request in the
// order they were queued, then a standing one that answers every request
// after them.
template <typename Key, typename Answer>
class ScriptedAnswers {
 public:
  // Queues answers for the next requests of key, after those queued before.
  void Once(const Key& key, Answer answer) {
    const core::MutexLock lock(mu_);
    scripts_[key].queued.push_back(std::move(answer));
  }
  void Once(const Key& key, std::vector<Answer> answers) {
    const core::MutexLock lock(mu_);
    auto& queued = scripts_[key].queued;
    for (Answer& answer : answers) {
      queued.push_back(std::move(answer));
    }
  }
  // The answer of every request of key whose queued answers are taken;
  // replaces an earlier one.
  void Always(const Key& key, Answer answer) {
    const core::MutexLock lock(mu_);
    scripts_[key].standing = std::move(answer);
  }
  // Drops the standing answer of key; the queued ones stay.
  void Forget(const Key& key) {
    const core::MutexLock lock(mu_);
    if (auto it = scripts_.find(key); it != scripts_.end()) {
      it->second.standing.reset();
    }
  }

  // The answer of one request of key: the first queued one, taken, or else
  // the standing one; nothing when neither is scripted.
  std::optional<Answer> Take(const Key& key) {
    const core::MutexLock lock(mu_);
    auto it = scripts_.find(key);
    if (it == scripts_.end()) {
      return std::nullopt;
    }
    if (auto& queued = it->second.queued; !queued.empty()) {
      Answer answer = std::move(queued.front());
      queued.pop_front();
      return answer;
    }
    return it->second.standing;
  }
  // The first queued answer of key, taken when accept(answer) holds (it
  // stays queued otherwise); nothing when none is queued or accept refuses
  // it. The standing answer is left to Standing.
  std::optional<Answer> TakeQueued(const Key& key, const std::function<bool(const Answer&)>& accept = nullptr) {
    const core::MutexLock lock(mu_);
    auto it = scripts_.find(key);
    if (it == scripts_.end() || it->second.queued.empty()) {
      return std::nullopt;
    }
    auto& queued = it->second.queued;
    if (accept && !accept(queued.front())) {
      return std::nullopt;
    }
    Answer answer = std::move(queued.front());
    queued.pop_front();
    return answer;
  }
  std::optional<Answer> Standing(const Key& key) const {
    const core::MutexLock lock(mu_);
    const auto it = scripts_.find(key);
    return it == scripts_.end() ? std::nullopt : it->second.standing;
  }
  // The answers of key still queued.
  std::size_t Queued(const Key& key) const {
    const core::MutexLock lock(mu_);
    const auto it = scripts_.find(key);
    return it == scripts_.end() ? 0 : it->second.queued.size();
  }

 private:
  struct Script {
    std::deque<Answer> queued;
    std::optional<Answer> standing;
  };

  mutable core::Mutex mu_;
  std::map<Key, Script> scripts_ TARVO_GUARDED_BY(mu_);
};

// The requests a double received, in arrival order.
template <typename Request>
class RequestLog {
 public:
  using Match = std::function<bool(const Request&)>;

  // Appends request and wakes every wait; returns how many requests the log
  // holds with it.
  std::size_t Record(Request request) {
    const core::MutexLock lock(mu_);
    requests_.push_back(std::move(request));
    changed_.notify_all();
    return requests_.size();
  }

  std::vector<Request> All() const {
    const core::MutexLock lock(mu_);
    return requests_;
  }
  std::vector<Request> Matching(const Match& match) const {
    const core::MutexLock lock(mu_);
    std::vector<Request> out;
    for (const Request& request : requests_) {
      if (match(request)) {
        out.push_back(request);
      }
    }
    return out;
  }
  std::size_t Count(const Match& match = nullptr) const {
    const core::MutexLock lock(mu_);
    return CountLocked(match);
  }

  // Until holds(log) is true of the whole log; false when within passes
  // first (real time, whatever the agent clock does).
  bool Wait(const std::function<bool(const std::vector<Request>&)>& holds,
            std::chrono::milliseconds within = std::chrono::seconds(30)) const {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(changed_, within, [&]() TARVO_REQUIRES(mu_) { return holds(requests_); });
  }
  // Until at least n requests (that match, when given) are recorded.
  bool WaitFor(std::size_t n, const Match& match = nullptr,
               std::chrono::milliseconds within = std::chrono::seconds(30)) const {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(changed_, within, [&]() TARVO_REQUIRES(mu_) { return CountLocked(match) >= n; });
  }

 private:
  std::size_t CountLocked(const Match& match) const TARVO_REQUIRES(mu_) {
    if (!match) {
      return requests_.size();
    }
    std::size_t n = 0;
    for (const Request& request : requests_) {
      n += match(request) ? 1 : 0;
    }
    return n;
  }

  mutable core::Mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::testing
