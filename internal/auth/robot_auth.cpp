/*
 * Loads a robot's identity from the configuration and keeps its token fresh. GetID reads the
 * identity, refreshes an expired token in the caller's thread and then starts RefreshLoop, which
 * does the later refreshes. Timers, the ticker and outside callers only post events to the inbox,
 * and the loop handles them one by one. A refresh runs from RequestRefresh through StoreTokens to
 * PersistLocked; its outcome sets the flag WaitForAuth waits on, and the loop also offers it to
 * ForceTokenRefresh. Startup is guarded by idLock, the identity pointer by id_mu_, and token
 * changes and callbacks by refreshLock.
 */
#include "internal/auth/robot_auth.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "clientkit/auth/user/decode.h"
#include "clientkit/auth/user/rest.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/auth/jwt.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/backoff.h"

namespace tarvo::auth {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Waits are held below this, so that no timer arithmetic overflows.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// A negative wait, from a time already past, becomes zero and so means "now".
std::chrono::nanoseconds Clamp(std::chrono::nanoseconds d) { return std::clamp(d, 0ns, kLongestWait); }

// The expiry is empty when the token has no such claim; callers turn that into the zero time
// point, so such a token counts as long expired.
struct Token {
  std::optional<TimePoint> exp;
  Json claims;
};

// Decodes a robot token: unverified, RSA with SHA-2 only.
Result<Token> ParseToken(std::string_view text) {
  auto parsed = jwt::ParseUnverified(text);
  if (!parsed) {
    // The token library leads its errors with the text that the callers of
    // this parser add themselves: the reason alone is kept.
    constexpr std::string_view kLeadIn = "failed to parse token: ";
    std::string reason = parsed.error().what();
    if (reason.starts_with(kLeadIn)) {
      reason.erase(0, kLeadIn.size());
    }
    return Fail(Error(std::move(reason)), "parsing token failed");
  }
  const auto alg = parsed->header.find("alg");
  const std::string method = alg != parsed->header.end() && alg->is_string() ? alg->get<std::string>() : "";
  // A missing or non-string algorithm leaves the method empty and is refused here as well; the
  // message then shows <nil> or the JSON value, so 5 is shown as 5.
  if (method != "RS256" && method != "RS384" && method != "RS512") {
    const std::string shown = alg == parsed->header.end() ? "<nil>" : alg->is_string() ? method : alg->dump();
    return Fail("unexpected token signing method: {}", shown);
  }
  if (!parsed->claims.is_object()) {
    return Fail("claims not parsed correctly");
  }
  auto registered = jwt::ReadRegisteredClaims(parsed->claims);
  if (!registered) {
    return Fail(registered.error(), "parsing token failed");
  }
  return Token{registered->exp, std::move(parsed->claims)};
}

// The time a header value names, in one of the three HTTP date forms.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view value) {
  const std::string text(value);
  // Each form starts from a zeroed tm, so a partial match of one leaves nothing for the next. The
  // text must be used up to its end: a valid date with trailing characters is refused. timegm
  // reads the fields as UTC, whatever the host's time zone.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') {
      return std::chrono::system_clock::from_time_t(::timegm(&tm));
    }
  }
  return std::nullopt;
}

// Whether the robot section of the configuration holds the identity's tokens.
bool HoldsTokens(const Json& robot, const DefaultRobotIdentity& id) {
  // A missing or non-string member compares as an empty string, so it matches only if the
  // identity's own value is empty too.
  if (!robot.is_object()) {
    return false;
  }
  auto field = [&](const char* name) {
    const auto it = robot.find(name);
    return it != robot.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return field("token") == id.Token() && field("refreshToken") == id.RefreshToken();
}

Result<RefreshAuth> DecodeRefreshAuth(const std::string& body) {
  auto doc = clientkit::user::ParseJSON(body);
  if (!doc) {
    return Fail(std::move(doc.error()));
  }
  if (!doc->is_object()) {
    return Fail("json: cannot unmarshal {} into the refresh answer", doc->type_name());
  }
  RefreshAuth answer;
  if (auto read = clientkit::user::StringMembers(*doc, {{"token", &answer.Token}, {"refreshtoken", &answer.RefreshToken}});
      !read) {
    return Fail(std::move(read.error()));
  }
  return answer;
}

}  // namespace

namespace internal {

Result<TimePoint> TokenExpiry(std::string_view token) {
  auto parsed = ParseToken(token);
  if (!parsed) {
    return Fail(parsed.error(), "failed to parse token");
  }
  return parsed->exp.value_or(TimePoint());
}

// Zero means that the answer names no usable wait, and RefreshLoop then takes one of its
// back-offs. "120" gives 120 seconds, a date 30 seconds after now gives 30 seconds, and a past
// date or unreadable text such as "-5" gives zero.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  if (value.empty()) {
    return 0ns;
  }
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // Whole seconds; anything beyond the longest wait is the longest wait.
    const std::string_view digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
    // Reached by values like "000": the search finds no other digit and returns npos, which the
    // min above cuts to the length, since substr throws for a start beyond the end.
    if (digits.empty()) {
      return 0ns;
    }
    if (digits.size() > 12) {
      return kLongestWait;
    }
    return Clamp(std::chrono::seconds(std::stoll(std::string(digits))));
  }
  auto when = ParseHTTPDate(value);
  if (!when || *when <= now) {
    return 0ns;
  }
  return Clamp(*when - now);
}

}  // namespace internal

RobotAuth::RobotAuth(const Context& ctx) : RobotAuth(ctx, Timing{}) {}

RobotAuth::RobotAuth(const Context& ctx, Timing timing)
    : ctx_(ctx),
      timing_(std::move(timing)),
      log_(dependency::Get<logging::Logger>(ctx)->with({{"component", "auth"}})),
      tasks_(ctx) {}

// The loop's task uses this object's members, so it is stopped here in the body, before any member
// is destroyed.
RobotAuth::~RobotAuth() { tasks_.stop(); }

std::shared_ptr<RobotAuth> NewRobotAuth(const Context& ctx) { return std::make_shared<RobotAuth>(ctx); }

// A clock given in the timing replaces the real one for expiry decisions. Retry-After dates do not
// use it: RequestRefresh measures them against the system clock.
TimePoint RobotAuth::Now() const { return timing_.now ? timing_.now() : time::Now(); }

// Null until GetID has loaded an identity. The caller gets its own reference, so the object
// outlives the lock, which covers the pointer and not the contents.
std::shared_ptr<DefaultRobotIdentity> RobotAuth::Identity() const {
  core::MutexLock lock(id_mu_);
  return id_;
}

// Failures are counted under the message text. PersistLocked queries and resets its count by the
// same text, so keep messages constant and put details that vary into the fields.
void RobotAuth::LogFailure(const logging::Logger& log, std::string_view message, logging::Fields fields) {
  failures_->DoLogAtLevel(log, std::string(message), 2, 5).Msg(message, fields);
}

// A failed RefreshAndStore marks "attempt" and the next success clears it. The first attempt is
// thus logged at info level, and those that follow a failure at debug until one succeeds.
void RobotAuth::LogAttempt(const logging::Logger& log, std::string_view message) {
  if (failures_->Done("attempt")) {
    log.info(message);
  } else {
    log.debug(message);
  }
}

// Calls are serialized, and once an identity is loaded later calls return it without reading the
// configuration again. If the stored identity cannot be read or its token not parsed, nothing is
// kept, so the next call starts afresh.
Result<std::shared_ptr<RobotIdentity>> RobotAuth::GetID() {
  core::MutexLock lock(idLock);
  if (auto id = Identity()) {
    return std::shared_ptr<RobotIdentity>(id);
  }
  auto config = dependency::Get<types::Config>(ctx_);
  const Json stored = config->Get("robot");
  std::shared_ptr<DefaultRobotIdentity> id;
  if (stored.is_string()) {
    log_.debug("using robot ID from env vars");
    id = std::make_shared<DefaultRobotIdentity>();
    if (auto st = id->UnmarshalJSON(stored.get<std::string>()); !st) {
      return Fail(st.error(), "robot info in env var could not be unmarshalled");
    }
  } else if (stored.is_object()) {
    id = NewRobotIdentityFromMap(stored);
  }
  // No stored section, one that is neither text nor an object, and an identity with an empty token
  // all end here as a first run.
  if (id == nullptr || id->Token().empty()) {
    log_.info("could not retrieve token - probably first run");
    return Fail("could not retrieve token - probably first run");
  }
  // Checked before the identity is published below, so that Identity() does not hand out one whose
  // stored token cannot be parsed.
  if (auto parsed = ParseToken(id->Token()); !parsed) {
    return Fail(parsed.error(), "failed to parse token");
  }
  {
    core::MutexLock id_lock(id_mu_);
    id_ = id;
  }
  log_.debug("setting up auth using robot ID",
             {{"callsign", id->Callsign()}, {"project", id->ProjectID()}, {"subsystem", id->Subsystem()}});

  const logging::Logger check = log_.with({{"task", "token-expired"}});
  auto expiry = Expiry(id->Token());
  if (!expiry) {
    check.error("could not get token expiry", {{logging::kErrorFieldName, expiry.error()}});
    log_.error("error validating token (beyond simple expiration)", {{logging::kErrorFieldName, expiry.error()}});
    return Fail(std::move(expiry.error()));
  }
  check.trace("token expires after period", {{"expires", time::FormatRFC3339Nano(*expiry)}});
  // This needs the identity published above, because RefreshAndStore fetches it through
  // Identity(). It also comes before the loop starts, so the two do not refresh at the same time
  // and the loop arms its timer from the new token.
  if (*expiry < Now()) {
    log_.info("token has expired, attempting to refresh");
    (void)RefreshAndStore(ctx_, log_);  // GetID succeeds either way; authOK tells the outcome
  }
  if (!tokenRefresherStarted) {
    tokenRefresherStarted = true;
    tasks_.spawn([this](const Context& loop_ctx) { RefreshLoop(loop_ctx); });
  }
  return std::shared_ptr<RobotIdentity>(id);
}

// The refresh request: the refresh token buys a new token.
Result<TimePoint> RobotAuth::Expiry(std::string_view token) const {
  auto parsed = ParseToken(token);
  if (!parsed) {
    return Fail(parsed.error(), "failed to parse token");
  }
  log_.with({{"task", "get-token-expiry"}})
      .trace("parsed standard claims", {{"claims", logging::RawJson{canonical_json::LenientDump(parsed->claims)}}});
  return parsed->exp.value_or(TimePoint());
}

// Makes one request and leaves any retry to the caller. A transport or decoding error carries only
// its cause; an answer with a status other than 200 also says whether the refresh token was
// refused and how long to wait, which RefreshLoop uses to choose its next wait.
std::expected<RefreshAuth, RefreshError> RobotAuth::RequestRefresh(const Context& ctx, const logging::Logger& log,
                                                                    const std::string& refresh_token) {
  auto config = dependency::Get<types::Config>(ctx);
  const std::string url = config->String("robotsaddress") + "/projects/robots/token/refresh";
  auto request = http::NewRequest(
      "POST", url,
      std::make_shared<http::StringReader>(canonical_json::LenientDump(Json{{"refreshToken", refresh_token}})));
  if (!request) {
    return std::unexpected(RefreshError{std::move(request.error())});
  }
  request->Headers.Set("Content-Type", "application/json");
  auto answer = clientkit::user::Exchange(ctx, *request);
  if (!answer) {
    LogFailure(log, "http operation error refreshing auth token", {{logging::kErrorFieldName, answer.error()}});
    return std::unexpected(RefreshError{std::move(answer.error())});
  }
  // A body that could not be read whole counts as what was read.
  if (answer->status == 200) {
    auto decoded = DecodeRefreshAuth(answer->body);
    if (!decoded) {
      return std::unexpected(RefreshError{std::move(decoded.error())});
    }
    return std::move(*decoded);
  }
  LogFailure(log, "failed to fetch new auth token", {{"code", answer->status}, {"response", answer->body}});
  std::string code;
  // The error body need not be JSON: an HTML page, for example, is not an object here, leaves the
  // code empty and counts as an ordinary failure.
  if (Json body = canonical_json::ParseOrDiscarded(answer->body); body.is_object()) {
    code = clientkit::user::StringMember(body, "code").value_or("");
  }
  return std::unexpected(RefreshError{Error("failed to fetch new auth token"), code == "refresh_token_invalid",
                                      internal::ParseRetryAfter(answer->headers.Get("Retry-After").value_or(""),
                                                                std::chrono::system_clock::now())});
}

// Makes one full attempt and records its outcome. An identity must be loaded, since the pointer is
// used without a check. The auth flag follows the outcome of this attempt alone, even if the old
// token has time left.
RobotAuth::Attempt RobotAuth::RefreshAndStore(const Context& ctx, const logging::Logger& log) {
  auto id = Identity();
  Attempt attempt;
  LogAttempt(log, "refreshing auth token...");
  auto answer = RequestRefresh(ctx, log, id->RefreshToken());
  // Each branch runs the next step only if the one before it succeeded. The expiry is read before
  // the tokens are stored, so an answer with an unreadable token never replaces the current one.
  if (!answer) {
    LogFailure(log, "could not refresh token", {{logging::kErrorFieldName, answer.error().cause}});
    // The cause is copied first because the next line moves the whole error away.
    attempt.error = answer.error().cause;
    attempt.refused = std::move(answer.error());
  } else if (auto expiry = Expiry(answer->Token); !expiry) {
    LogFailure(log, "could not retrieve token expiry", {{logging::kErrorFieldName, expiry.error()}});
    attempt.error = std::move(expiry.error());
  } else if (auto stored = StoreTokens(ctx, log, *answer); !stored) {
    LogFailure(log, "error setting new token", {{logging::kErrorFieldName, stored.error()}});
    attempt.error = std::move(stored.error());
  } else {
    attempt.expiry = *expiry;
  }
  if (attempt.error) {
    (void)failures_->Do("attempt");
    SetAuthOK(false);
    return attempt;
  }
  // Must precede the reset, which forgets the failure that this test looks for. A first success
  // without earlier failures logs nothing here.
  if (!failures_->Done("attempt")) {
    log.info("refreshed auth token after failed attempts");
    failures_->ResetAll();
  }
  SetAuthOK(true);
  return attempt;
}

// The identity object is changed in place and id_ stays the same, so a caller that got it from
// GetID need not fetch it again.
Status RobotAuth::StoreTokens(const Context& ctx, const logging::Logger& log, const RefreshAuth& answer) {
  core::WriterLock lock(refreshLock);
  auto id = Identity();
  MutableRobotIdentity& mutable_id = id->Mutate();
  mutable_id.SetToken(answer.Token);
  // A platform that issues no new refresh token leaves the current one in
  // force (RFC 6749, section 6); dropping it would end every later refresh.
  if (!answer.RefreshToken.empty()) {
    mutable_id.SetRefreshToken(answer.RefreshToken);
  }
  log.trace("refreshed token");
  // Callbacks run with refreshLock held for writing: one that calls RefreshTokenCB would wait for
  // the lock its own caller holds. They also run before the write to the configuration, so they
  // must not assume that the token is persisted.
  for (const auto& refresher : refreshers) {
    refresher(id);
  }
  if (ctx.done()) {
    return ctx.status();
  }
  (void)PersistLocked(log, *id);
  // The new token is in use either way; a failed write is tried again.
  return Ok();
}

// The caller must hold refreshLock for writing, so that the tokens do not change between the Set
// and the comparison after the write. The result is also kept in persist_pending_, from which
// RefreshLoop decides whether to arm another write.
bool RobotAuth::PersistLocked(const logging::Logger& log, const DefaultRobotIdentity& id) {
  constexpr std::string_view kFailure = "could not persist refreshed token";
  auto config = dependency::Get<types::Config>(ctx_);
  Status stored = config->Set("robot", Json::parse(id.MarshalJSON()));
  if (stored) {
    stored = config->Persist();
  }
  // The static configuration merges its file over the values whenever the
  // file changes; a reload that lands between the Set and the write puts the
  // file's old tokens back, and the write then stores those. The reload and
  // the write hold the file's lock alike, so the values after the write hold
  // what it wrote (or a later change): the write counts only when they hold
  // the identity's tokens.
  if (stored && !HoldsTokens(config->Get("robot"), id)) {
    stored = Fail("the configuration was reloaded from its file during the write, which holds other tokens");
  }
  if (stored) {
    persist_pending_ = false;
    if (!failures_->Done(std::string(kFailure))) {  // failed writes came before
      failures_->Reset(std::string(kFailure));
      log.info("persisted refreshed token after failed attempts");
    }
    return true;
  }
  persist_pending_ = true;
  // Once at error level, then at debug while the write keeps failing.
  LogFailure(log, kFailure,
             {{logging::kErrorFieldName, stored.error()},
              {"risk", "the platform has replaced the stored refresh token: a restart before this write succeeds "
                       "cannot refresh the token and locks the robot out"}});
  return false;
}

// Waiters are woken only on a change, in either direction; WaitForAuth checks the flag again after
// waking, so a change to false does not release it.
void RobotAuth::SetAuthOK(bool ok) {
  core::MutexLock lock(authStateLock);
  if (authOK == ok) {
    return;
  }
  authOK = ok;
  authReady.notify_all();
}

void RobotAuth::Offer(TokenUpdate update) {
  // Only the latest outcome stays on offer.
  core::MutexLock lock(offer_mu_);
  // The old outcome is removed and the new one sent under one lock, and try_send does not hold up
  // the loop when nobody is receiving.
  tokenUpdate.clear();
  tokenUpdate.try_send(std::move(update));
}

// Runs as one task until its context ends. The refresh point, the generation and the back-offs are
// locals touched by this task alone and need no lock; timer callbacks run elsewhere and therefore
// only post events.
void RobotAuth::RefreshLoop(const Context& ctx) {
  const logging::Logger log = log_.with({{"task", "keep-token-refreshed"}});
  Ticker ticker(std::chrono::duration_cast<Ticker::Clock::duration>(timing_.tick), [this] {
    // The flag allows one waiting tick at a time, so ticks do not pile up in the inbox during a
    // slow refresh.
    if (!tick_pending_.exchange(true)) {
      inbox_.try_send(Tick{});
    }
  });
  Timer timer;
  std::uint64_t generation = 0;
  std::chrono::nanoseconds remaining{};
  auto arm = [&](std::chrono::nanoseconds wait) {
    remaining = wait;
    const std::uint64_t g = ++generation;  // a firing of an earlier arming is ignored
    timer.reset(std::chrono::duration_cast<Timer::Clock::duration>(Clamp(wait)),
                [this, g] { inbox_.try_send(Fired{g}); });
  };
  // The refresh point: nothing stands for the zero time point, long past.
  std::optional<TimePoint> point;
  // With a lead of 10 minutes, a token that expires in 60 minutes is due in 50, and one that
  // expires in 5 is due at once. Without a point the wait is zero as well.
  auto until = [&] { return point ? Clamp(*point - Now()) : 0ns; };
  auto expires = [&]() -> logging::FieldValue {
    return point ? logging::FieldValue(time::FormatRFC3339Nano(*point)) : logging::FieldValue(nullptr);
  };

  if (auto id = Identity()) {
    if (auto expiry = Expiry(id->Token())) {
      point = *expiry - timing_.lead;
    }
  }
  arm(until());
  log.debug("will refresh the token after expiry period", {{"expires", expires()}});
  core::Backoff retry(timing_.retry_min, timing_.retry_max);
  core::Backoff invalid(timing_.invalid_min, timing_.invalid_max);
  // True from the first wait taken from either back-off until both are reset. Meanwhile ticks and
  // refresh signals leave the armed timer alone, so repeated requests cannot shorten the back-off.
  auto backing_off = [&] { return retry.Attempt() > 0 || invalid.Attempt() > 0; };

  // Tokens that could not be written are written again, with back-off,
  // until a write succeeds (a refresh's own write counts as well).
  Timer persist_timer;
  core::Backoff persist_backoff(timing_.retry_min, timing_.retry_max);
  bool persist_armed = false;
  auto arm_persist = [&] {
    // Safe to call after every event: with nothing pending it only resets the back-off, and while
    // a timer is armed it does nothing, so the back-off advances once per write attempt.
    if (!persist_pending_) {
      persist_backoff.Reset();
    } else if (!persist_armed) {
      persist_armed = true;
      persist_timer.reset(std::chrono::duration_cast<Timer::Clock::duration>(Clamp(persist_backoff.Next())),
                          [this] { inbox_.try_send(PersistRetry{}); });
    }
  };
  // The refresh GetID makes before the loop starts may already have left a failed write behind.
  arm_persist();

  while (auto event = inbox_.receive(ctx)) {
    if (std::holds_alternative<PersistRetry>(*event)) {
      persist_armed = false;
      // A refresh may have written the tokens since this timer was armed; there is then nothing to
      // write, and the call below resets the back-off.
      if (persist_pending_) {
        core::WriterLock lock(refreshLock);
        if (auto id = Identity()) {
          (void)PersistLocked(log, *id);
        }
      }
      arm_persist();
      continue;
    }
    if (const auto* fired = std::get_if<Fired>(&*event)) {
      // If arming 5 has fired and its event still waits in the inbox when a signal arms 6, event 5
      // is dropped here and only 6 leads to a refresh.
      if (fired->generation != generation) {
        continue;
      }
      LogAttempt(log, "refresh timer tick; refreshing token now...");
      Attempt attempt = RefreshAndStore(ctx, log);
      point = attempt.expiry;
      if (attempt.error) {
        Offer(TokenUpdate{attempt.expiry, attempt.error});
        LogFailure(log, "error refreshing and storing token", {{logging::kErrorFieldName, *attempt.error}});
        // The wait the platform names comes first: a Retry-After of 30 arms 30 seconds. Next comes
        // a refused refresh token with its own back-off, and any other failure, such as a network
        // error or an unreadable answer, takes the ordinary one.
        if (attempt.refused && attempt.refused->RetryAfter > 0ns) {
          arm(attempt.refused->RetryAfter);
        } else if (attempt.refused && attempt.refused->Invalid) {
          arm(invalid.Next());
        } else {
          arm(retry.Next());
        }
        arm_persist();
        continue;
      }
      point = *attempt.expiry - timing_.lead;
      if (until() > 0ns) {
        arm(until());
        // The only place where these two back-offs are reset, so from here on signals and ticks
        // take effect again.
        retry.Reset();
        invalid.Reset();
      } else {
        // The new token is due already: it lives less than the lead, or the
        // platform's clock is far ahead of the agent's. Refreshing again at
        // once would repeat without end; the retry back-off paces it.
        arm(retry.Next());
      }
      // Ticks and signals posted while the refresh ran may still be in the inbox. With their flags
      // cleared they are skipped when received, as this refresh has already served them.
      tick_pending_ = false;
      refresh_pending_ = false;
      log.debug("will refresh the token after expiry period", {{"expires", expires()}});
      // Handed over only now: a request made after the outcome was taken is
      // not among the ones a success discards.
      Offer(TokenUpdate{attempt.expiry, std::nullopt});
      arm_persist();
    } else if (std::holds_alternative<RefreshSignal>(*event)) {
      if (!refresh_pending_.exchange(false)) {
        continue;  // taken away by a successful refresh
      }
      log.trace("refresh tick for token refresh loop");
      // The signal's flag is already taken, so the request is dropped, not postponed. A caller
      // waiting in ForceTokenRefresh gets the outcome of the attempt already scheduled, or times
      // out.
      if (backing_off()) {
        continue;
      }
      // Saved for the log, as arm overwrites it. Arming with zero instead of refreshing here sends
      // forced refreshes through the same Fired branch as scheduled ones.
      const auto waited = remaining;
      arm(0ns);
      log.trace("forcing token expiry", {{"remaining", waited.count()}, {"expires", expires()}});
    } else {
      // A tick measures the wait again from the current time, which corrects the timer after a
      // clock change: with 50 minutes left and the clock set 20 ahead, the next tick arms about
      // 30.
      if (!tick_pending_.exchange(false) || backing_off()) {
        continue;
      }
      arm(until());
      log.trace("recalc token expiry", {{"remaining", remaining.count()}, {"expires", expires()}});
    }
  }
  // The callbacks post to the inbox, which nothing reads once the loop has ended.
  timer.stop();
  persist_timer.stop();
  ticker.stop();
  {
    core::MutexLock lock(offer_mu_);
    tokenUpdate.clear();  // an outcome nobody took ends with the loop
  }
  core::MutexLock lock(idLock);
  tokenRefresherStarted = false;
}

// The refresh itself runs in the loop's task: this call posts a signal and blocks for at most
// force_wait until an outcome is offered. If no loop is running, it ends in the timeout.
Status RobotAuth::ForceTokenRefresh() {
  log_.debug("refreshing token...");
  ForceTokenExpire();
  auto [wait, cancel] = WithTimeout(Context(), timing_.force_wait);
  auto update = tokenUpdate.receive(wait);
  cancel();
  if (!update) {
    log_.error("timed out waiting for token update");
    return Fail("timed out waiting for token update");
  }
  if (update->Err) {
    return Fail(*update->Err);
  }
  log_.debug("successfully refreshed token",
             {{"expiry", update->Expiration ? time::FormatRFC3339Nano(*update->Expiration) : std::string()}});
  return Ok();
}

// Returns at once. Many calls in a row put one signal into the inbox; the flag falls when the loop
// takes the signal or a refresh succeeds, and the next call then posts a new one.
void RobotAuth::ForceTokenExpire() {
  if (!refresh_pending_.exchange(true)) {
    inbox_.try_send(RefreshSignal{});
  }
}

// Called at each later token change, not for the token held now. Callbacks are not removed again,
// so whatever one captures must live as long as refreshes can run.
void RobotAuth::RefreshTokenCB(TokenRefresher refresher) {
  core::WriterLock lock(refreshLock);
  refreshers.push_back(std::move(refresher));
}

void RobotAuth::ReportAuthIssue(const types::AuthIssueReason& reason) {
  log_.debug("auth issue reported", {{"reason", reason}});
  ForceTokenExpire();
}

bool RobotAuth::IsAuthOk() {
  core::MutexLock lock(authStateLock);
  return authOK;
}

// Returns at once if the flag is already set. Otherwise it blocks until a refresh succeeds or the
// context ends, and the context's status is then the result.
Status RobotAuth::WaitForAuth(const Context& ctx) {
  core::UniqueLock lock(authStateLock);
  if (lock.Wait(authReady, ctx.stop_token(), [this]() TARVO_REQUIRES(authStateLock) { return authOK; })) {
    return Ok();
  }
  return ctx.status();
}

// Nanoseconds since the epoch. No identity and an unparsable token both give kNoTokenExpiry, while
// a token without an expiry claim gives 0 through the zero time point.
std::int64_t RobotAuth::GetTokenExpiry() {
  auto id = Identity();
  if (id == nullptr) {
    return kNoTokenExpiry;
  }
  auto expiry = internal::TokenExpiry(id->Token());
  if (!expiry) {
    return kNoTokenExpiry;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(expiry->time_since_epoch()).count();
}

}  // namespace tarvo::auth
