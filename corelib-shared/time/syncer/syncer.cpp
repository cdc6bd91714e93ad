/*
 * Measures how far the local clock is from a time source, over HTTP from a time endpoint or over
 * NTP. For the HTTP syncer, Sync repeats a whole measurement with back-off, each measurement
 * averages several samples, and each sample is one request timed at both ends. The NTP syncer
 * makes a single query per Sync. Both run a replaceable query function, copied under a lock and
 * called outside it. Sample and attempt counts come from the syncer's fixed settings or else from
 * process-wide values that can change at run time.
 */
#include "corelib-shared/time/syncer/syncer.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/duration/duration.h"
#include "corelib/http/helper.h"

namespace tarvo::time::syncer {

namespace {

using namespace std::chrono_literals;

// Sums and differences of 64-bit nanosecond counts can overflow 64 bits, so they are computed in
// 128 bits and checked or averaged before they are narrowed.
__extension__ typedef __int128 Wide;

constexpr Wide kMinOffset = std::numeric_limits<std::int64_t>::min();
constexpr Wide kMaxOffset = std::numeric_limits<std::int64_t>::max();

struct ProcessCounts {
  core::Mutex mu;
  int samples TARVO_GUARDED_BY(mu) = 5;
  // Counts the first try as well: 3 means at most two waits between attempts.
  int attempts TARVO_GUARDED_BY(mu) = 3;
};

ProcessCounts& Counts() {
  static ProcessCounts counts;
  return counts;
}

std::int64_t SystemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(core::WallClock::now().time_since_epoch())
      .count();
}

const http::Helper& SampleHelper() {
  // Shared by every cloud syncer: it holds no state but its connections.
  static const std::shared_ptr<http::Helper> helper = http::NewHelper(logging::Nop(), http::ForInternalTrafficOnly());
  return *helper;
}

// The query function of a syncer, replaceable while other threads sync.
class querySyncer : public Syncer {
 public:
  Result<Offset> Query(const Context& ctx) override {
    QueryFunc q;
    {
      core::MutexLock lock(mu_);
      // The function is copied and called without mu_. The built-in queries lock mu_ themselves to
      // read the address, and a slow network call must not hold up SetQueryFunc.
      q = query_;
    }
    return q(ctx);
  }
  void SetQueryFunc(QueryFunc query) override {
    core::MutexLock lock(mu_);
    query_ = std::move(query);
  }

 protected:
  core::Mutex mu_;
  QueryFunc query_ TARVO_GUARDED_BY(mu_);
};

class tarvoSyncer final : public querySyncer {
 public:
  explicit tarvoSyncer(TarvoSyncerSettings s) : settings_(std::move(s)) {
    // Set without the lock because no other thread can know the object yet. The function holds a
    // bare this, so the syncer has to outlive its queries.
    query_ = [this](const Context& ctx) { return syncTimeWithTarvoServer(ctx); };
  }

  void SetSyncServerAddress(std::string address) override {
    core::MutexLock lock(mu_);
    settings_.address = std::move(address);
  }

  Result<Offset> Sync(const Context& ctx) override {
    // Each Sync gets a new back-off, so waits grown during one failing call do not carry over to
    // the next.
    auto backoff = settings_.createBackoff ? settings_.createBackoff() : core::Backoff(5s, 10s);
    const int attempts = settings_.fixed_attempts > 0 ? settings_.fixed_attempts : GetMaxRetries();
    std::optional<Error> last;
    // At least one attempt runs whatever the counts say, so last is set when the loop ends without
    // returning.
    for (int a = 0; a < std::max(attempts, 1); ++a) {
      if (a > 0) {
        if (auto st = core::WaitUntilBackoffComplete(ctx, backoff); !st) {
          // If the context ends during the wait, its error is returned instead of that of the last
          // attempt.
          return Fail(std::move(st.error()));
        }
      }
      auto offset = Query(ctx);
      if (offset) {
        return offset;
      }
      last = std::move(offset.error());
    }
    return Fail(std::move(*last));
  }

 private:
  std::string url() {
    core::MutexLock lock(mu_);
    return settings_.address.empty() ? settings_.default_url : settings_.address;
  }

  Result<Offset> syncTimeWithTarvoServer(const Context& ctx) {
    const int n = settings_.fixed_samples > 0 ? settings_.fixed_samples : GetTimeSyncsSample();
    // The address is read once per measurement, so all samples of an average come from the same
    // endpoint even if the address changes meanwhile.
    const std::string target = url();
    return MeasureOffset(n, [&] { return AcquireOffset(ctx, target, settings_.request_timeout); });
  }

  // mu_ guards the address, which can change later; the other settings are fixed after
  // construction and read without it.
  TarvoSyncerSettings settings_;
};

class ntpSyncer final : public querySyncer {
 public:
  explicit ntpSyncer(NtpSyncerSettings s) : settings_(std::move(s)) {
    query_ = [this](const Context& ctx) {
      std::string address;
      {
        core::MutexLock lock(mu_);
        // Read at each query, so a new address takes effect with the next one; mu_ is released
        // before the network call.
        address = settings_.address.empty() ? std::string(kDefaultNtpServer) : settings_.address;
      }
      return QueryNtp(ctx, address, settings_.timeout);
    };
  }

  void SetSyncServerAddress(std::string address) override {
    core::MutexLock lock(mu_);
    settings_.address = std::move(address);
  }
  Result<Offset> Sync(const Context& ctx) override { return Query(ctx); }

 private:
  NtpSyncerSettings settings_;
};

}  // namespace

int GetTimeSyncsSample() {
  core::MutexLock lock(Counts().mu);
  return Counts().samples;
}

void SetTimeSyncsSample(int samples) {
  core::MutexLock lock(Counts().mu);
  // Stored without a range check; a value below 1 is raised to 1 where it is used.
  Counts().samples = samples;
}

int GetMaxRetries() {
  core::MutexLock lock(Counts().mu);
  return Counts().attempts;
}

void SetTimeSyncMaxRetries(int attempts) {
  core::MutexLock lock(Counts().mu);
  Counts().attempts = attempts;
}

TarvoSyncerOption WithAddress(std::string url) {
  return [url = std::move(url)](TarvoSyncerSettings& s) { s.address = url; };
}

TarvoSyncerOption WithDefaultURL(std::string url) {
  return [url = std::move(url)](TarvoSyncerSettings& s) { s.default_url = url; };
}

TarvoSyncerOption WithBackoff(std::function<core::Backoff()> create) {
  return [create = std::move(create)](TarvoSyncerSettings& s) { s.createBackoff = create; };
}

TarvoSyncerOption WithFixedCounts(int samples, int attempts) {
  return [samples, attempts](TarvoSyncerSettings& s) {
    s.fixed_samples = samples;
    s.fixed_attempts = attempts;
  };
}

std::shared_ptr<Syncer> NewTarvoSyncer(std::vector<TarvoSyncerOption> options) {
  TarvoSyncerSettings s;
  for (const auto& opt : options) {
    opt(s);
  }
  // Unless both counts are fixed, creating a syncer puts the process-wide counts back to 5 and 3,
  // also for existing syncers that read them.
  if (s.fixed_samples <= 0 || s.fixed_attempts <= 0) {
    SetTimeSyncsSample(5);
    SetTimeSyncMaxRetries(3);
  }
  return std::make_shared<tarvoSyncer>(std::move(s));
}

NtpSyncerOption WithNtpAddress(std::string address) {
  return [address = std::move(address)](NtpSyncerSettings& s) { s.address = address; };
}

NtpSyncerOption WithNtpTimeout(std::chrono::milliseconds timeout) {
  return [timeout](NtpSyncerSettings& s) { s.timeout = timeout; };
}

std::shared_ptr<Syncer> NewNtpServer(std::vector<NtpSyncerOption> options) {
  NtpSyncerSettings s;
  for (const auto& opt : options) {
    opt(s);
  }
  return std::make_shared<ntpSyncer>(std::move(s));
}

Result<Offset> MeasureOffset(int n, const std::function<Result<Offset>()>& sample) {
  std::vector<Offset> samples;
  // At least one sample, which keeps the division at the end from dividing by zero.
  n = std::max(n, 1);
  samples.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto s = sample();
    if (!s) {
      return Fail(std::move(s.error()));
    }
    if (!samples.empty()) {
      // Each sample is compared with the one before it, not with all of them: 0, 0.9 and 1.8 s
      // pass, while a step of exactly 1 s fails the measurement.
      const Wide diff = static_cast<Wide>(s->count()) - samples.back().count();
      if (diff >= static_cast<Wide>(1'000'000'000) || diff <= -static_cast<Wide>(1'000'000'000)) {
        return Fail("high variance between offset calculations; currentOffset: {}, previousOffset: {}",
                    duration::Format(*s), duration::Format(samples.back()));
      }
    }
    samples.push_back(*s);
  }
  // With fewer than three samples, dropping two would leave nothing to average.
  if (samples.size() >= 3) {
    // The first largest and the last smallest sample go (with all samples
    // equal: the first and the last).
    std::size_t hi = 0;
    std::size_t lo = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Strict here and not strict below, so hi and lo never meet and exactly two samples go. For
      // 5, 1, 5, 1, 3 hi is 0 and lo is 3; 1, 5 and 3 remain, with the average 3.
      if (samples[i] > samples[hi]) {
        hi = i;
      }
      if (samples[i] <= samples[lo]) {
        lo = i;
      }
    }
    std::vector<Offset> kept;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (i != hi && i != lo) {
        kept.push_back(samples[i]);
      }
    }
    samples.swap(kept);
  }
  Wide sum = 0;
  for (const Offset& s : samples) {
    sum += s.count();
  }
  // The division rounds towards zero, and an average of 64-bit values fits in 64 bits again.
  return Offset(static_cast<std::int64_t>(sum / static_cast<Wide>(samples.size())));
}

Result<Offset> AcquireOffset(const Context& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  auto [call_ctx, cancel] = WithTimeout(ctx, timeout);
  const std::int64_t t0 = SystemNanos();
  std::int64_t t1 = 0;
  std::int64_t now = 0;
  // Retries are off because t0 is taken once: a second try inside the call would count as travel
  // time and distort the offset. Sync repeats instead.
  auto st = SampleHelper().Get(
      call_ctx, url,
      [&](http::Response& r) -> Status {
        // Taken before the body is read, so that reading and parsing do not lengthen the measured
        // round trip.
        t1 = SystemNanos();
        auto body = http::ReadAll(*r.Body);
        if (!body) {
          return Fail(std::move(body.error()), "failed to read the time response");
        }
        if (!http::Is2xxNetworkRequestResponse(r)) {
          return Fail("time endpoint answered with status {}", r.StatusCode);
        }
        const auto doc = canonical_json::ParseOrDiscarded(*body);
        if (doc.is_discarded() || !doc.is_object()) {
          return Fail("time response is not a JSON object");
        }
        const auto it = doc.find("now");
        if (it == doc.end()) {
          return Fail("time response has no \"now\"");
        }
        // The parser stores non-negative integers as unsigned, so this branch takes the negative
        // ones, which the check below refuses. Fractions and values above the signed 64-bit range
        // end in the last branch.
        if (it->is_number_integer() && !it->is_number_unsigned()) {
          now = it->get<std::int64_t>();
        } else if (it->is_number_unsigned() &&
                   it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          now = static_cast<std::int64_t>(it->get<std::uint64_t>());
        } else {
          return Fail("time response \"now\" is not an integer of nanoseconds");
        }
        if (now <= 0) {
          return Fail("time response \"now\" is not after the Unix epoch");
        }
        return Ok();
      },
      {http::WithRetries(0)});
  cancel();
  if (!st) {
    return Fail(std::move(st.error()));
  }
  // Assumes that the server read its clock halfway through the round trip. With t0 = 100, t1 = 140
  // and now = 1120, half the trip is 20 and the offset is 1120 + 20 - 140 = 1000.
  const Wide offset = (static_cast<Wide>(now) + (static_cast<Wide>(t1) - t0) / 2) - t1;
  if (offset < kMinOffset || offset > kMaxOffset) {
    return Fail("time response \"now\" is out of range");
  }
  return Offset(static_cast<std::int64_t>(offset));
}

}  // namespace tarvo::time::syncer
