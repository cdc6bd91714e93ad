/*
 * Takes redial, login and time sync jobs from callers on other threads and works them off one at a
 * time on the thread that calls Run. A Poster closure just puts a job into inbox_; Run fetches the
 * client set anew for each job and dispatches it. A redial first passes the back-off check and the
 * announcement, then shares reauthenticate with the relogin job.
 */
#include "internal/spot/client/set/upkeep.h"

#include <utility>

#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/time/time_client.h"

namespace tarvo::spot {

ConnectionUpkeep::ConnectionUpkeep(Login login, std::chrono::nanoseconds redial_backoff, logging::Logger log,
                                   std::function<void()> announce_redial)
    : login_(std::move(login)),
      backoff_(redial_backoff),
      log_(std::move(log)),
      announce_(std::move(announce_redial)) {
  const core::MutexLock held(mu_);
  // Both times begin at construction, so with a back-off of 60 s a redial asked for 59 s later is
  // ignored.
  last_ = time::Now();
  start_ = last_;
}

std::function<void()> ConnectionUpkeep::Poster(Job job) const {
  return [weak = weak_.GetWeak(), job] {
    if (const auto self = weak.lock()) {
      (void)self->inbox_.try_send(job);
    }
  };
}

void ConnectionUpkeep::MarkStart() {
  const core::MutexLock held(mu_);
  start_ = time::Now();
}

void ConnectionUpkeep::Run(const Context& ctx, const Context& loop, const std::function<std::shared_ptr<Client>()>& set) {
  while (const auto job = inbox_.receive(ctx)) {
    const auto clients = set();
    if (clients == nullptr) {
      continue;
    }
    switch (*job) {
      case Job::kRedial:
        redial(ctx, *clients);
        break;
      case Job::kRelogin:
        reauthenticate(loop, *clients);
        break;
      case Job::kTimeSync:
        // A sync asked for before the sub-clients exist is dropped, not kept for later.
        if (clients->SpotClientsCreated()) {
          if (auto synced = clients->Time()->TimeSync(loop); !synced) {
            log_.error("error on time sync", {{"err", synced.error()}});
          }
        }
        break;
    }
  }
}

void ConnectionUpkeep::redial(const Context& ctx, Client& set) {
  const core::MutexLock held(mu_);
  const time::TimePoint now = time::Now();
  if (now - start_ < backoff_ || now - last_ < backoff_) {
    log_.debug("redial back off not yet complete; ignoring redial request");
    return;
  }
  // Set before the login, so a login that fails uses up the back-off too.
  last_ = now;
  log_.warn("redialling...");
  if (announce_) {
    announce_();
  }
  reauthenticate(ctx, set);
  log_.info("redial complete");
}

void ConnectionUpkeep::reauthenticate(const Context& ctx, Client& set) {
  log_.info("reauthenticating with spot...");
  // Dialling follows a successful login; after a failed one the sub-clients stay as they are.
  if (auto in = set.Auth()->Authenticate(ctx, login_.username, login_.password); !in) {
    log_.error("failed to reauthenticate with spot", {{"err", in.error()}});
    return;
  }
  set.DialAllSpotClients();
  log_.info("successfully reauthenticated with spot");
}

}  // namespace tarvo::spot
