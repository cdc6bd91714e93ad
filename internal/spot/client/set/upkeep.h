// What keeps one robot's connection usable while it runs, on one worker fed
// by a channel: a new login when asked (the periodic one), a redial when the
// robot refuses a call as unauthenticated, and the robot time syncs the
// agent clock asks for.
//
// A redial is at most one per back-off, counted from the start of the main
// loop (MarkStart) and from the last accepted redial; it is announced
// (announce) before its login. Every job asks for the current client set
// and does nothing without one.
//
//   ConnectionUpkeep upkeep({user, password}, 60s, log, [&] { publish(true); });
//   config.RedialFunc = upkeep.Poster(ConnectionUpkeep::Job::kRedial);
//   worker.spawn([&](const Context& c) { upkeep.Run(c, loop, [&] { return run.Set(); }); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "internal/spot/client/set/client_set.h"

namespace tarvo::spot {

class ConnectionUpkeep {
 public:
  enum class Job { kRedial, kRelogin, kTimeSync };
  struct Login {
    std::string username;
    std::string password;
  };

  // The back-off counts from now until MarkStart.
  ConnectionUpkeep(Login login, std::chrono::nanoseconds redial_backoff, logging::Logger log,
                   std::function<void()> announce_redial);
  // Posters that run from now on do nothing; one under way is waited for.
  ~ConnectionUpkeep() { weak_.Invalidate(); }
  ConnectionUpkeep(const ConnectionUpkeep&) = delete;
  ConnectionUpkeep& operator=(const ConnectionUpkeep&) = delete;

  // A function that queues the job while the upkeep lives and does nothing
  // after; it never blocks (for the set's redial hook, the agent clock's
  // callback and the relogin ticker).
  std::function<void()> Poster(Job job) const;
  // Counts the redial back-off from now.
  void MarkStart();
  // Runs the jobs on the caller until ctx ends: a redial's login on ctx, the
  // logins of kRelogin and the time syncs on loop.
  void Run(const Context& ctx, const Context& loop, const std::function<std::shared_ptr<Client>()>& set);

 private:
  void redial(const Context& ctx, Client& set);
  void reauthenticate(const Context& ctx, Client& set);

  const Login login_;
  const std::chrono::nanoseconds backoff_;
  const logging::Logger log_;
  const std::function<void()> announce_;
  core::Channel<Job> inbox_;
  // Serialises redials; the times on the agent clock.
  core::Mutex mu_;
  time::TimePoint start_ TARVO_GUARDED_BY(mu_);
  time::TimePoint last_ TARVO_GUARDED_BY(mu_);
  // Last: invalidated first. The posters hold its references, so the
  // upkeep keeps one owner.
  core::WeakFactory<ConnectionUpkeep> weak_{this};
};

}  // namespace tarvo::spot
