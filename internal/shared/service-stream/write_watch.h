// Bounds the writes of every stream of the process on real time, with one
// thread for all of them: a write arms its limit, disarms it once written,
// and a write still under way when its limit passes has its expiry called
// (the session then cancels its stream, which ends the write).
//
//   auto member = WriteWatch::Join();          // while the stream runs
//   member->Arm(now + limit, [&] { ... });      // a write begins
//   ... write ...
//   member->Disarm();                           // it ended, in time or not
//
// The thread runs only while some stream is watched (while a Member
// lives), and sleeps until the earliest armed limit: while writes follow one
// another it wakes at most once per limit, and not at all while nothing is
// written. Expiries run on that thread one at a time, so each
// must be short (cancel a stream, set a flag). Real time, not the test
// clock: what it bounds is a wait on the transport.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace tarvo::service_stream {

struct WatchAccess;

class WriteWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // One stream's place in the watch: at most one armed limit at a time.
  class Member {
   public:
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Arms (or re-arms) the limit; expire runs on the watch's thread once
    // due passes without a Disarm.
    void Arm(Clock::time_point due, std::function<void()> expire);
    // Removes the armed limit. An expiry already running may still be
    // running: its owner tells the outcomes apart.
    void Disarm();

   private:
    friend class WriteWatch;
    friend struct WatchAccess;
    Member() = default;
    std::multimap<Clock::time_point, Member*>::iterator entry_;
    bool armed_ = false;
    std::function<void()> expire_;
  };

  // A membership; the watch's thread runs while one lives. Destroying it
  // disarms it and waits for its expiry in progress (except on the watch's
  // own thread).
  static std::unique_ptr<Member> Join();

  // Whether the watch's thread runs (for tests of the thread's life).
  static bool Running();
};

}  // namespace tarvo::service_stream
