// Syncers: the measurements of the agent clock's offset against the
// platform's time endpoint and against an NTP server.
//
// An offset is always the server's time minus the local system time. The
// cloud syncer takes several samples per measurement (each a GET of the time
// endpoint, corrected by half the round trip), refuses a measurement whose
// consecutive samples differ by 1 s or more, and averages the samples without
// the highest and the lowest; a synchronisation makes up to a few
// measurement attempts with back-off between them. The NTP syncer makes one
// SNTP query.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/backoff.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::time::syncer {

using Offset = std::chrono::nanoseconds;
// One measurement; it ends early when the context ends.
using QueryFunc = std::function<Result<Offset>(const Context& ctx)>;

class Syncer {
 public:
  virtual ~Syncer() = default;
  // One run of the current query function.
  virtual Result<Offset> Query(const Context& ctx) = 0;
  // Replaces the query function.
  virtual void SetQueryFunc(QueryFunc query) = 0;
  // The server to ask; empty means the built-in default.
  virtual void SetSyncServerAddress(std::string address) = 0;
  // The syncer's full synchronisation.
  virtual Result<Offset> Sync(const Context& ctx) = 0;
};

// The built-in defaults, used only when no address was set. The platform's
// time endpoint is always configured by the agent from its robots address;
// the default lies in a reserved domain, so an unconfigured clock asks nobody.
inline constexpr std::string_view kDefaultTimeEndpoint = "https://robots.tarvo.invalid/time";
inline constexpr std::string_view kDefaultNtpServer = "pool.ntp.org";

// The process-wide sample count per measurement and attempt count per
// synchronisation of the cloud syncers made by NewTarvoSyncer (5 and 3).
int GetTimeSyncsSample();
void SetTimeSyncsSample(int samples);
int GetMaxRetries();
void SetTimeSyncMaxRetries(int attempts);

// Settings of a cloud syncer, edited by its options.
struct TarvoSyncerSettings {
  std::string address;                                    // the time endpoint's URL; empty: default_url
  std::string default_url = std::string(kDefaultTimeEndpoint);
  std::chrono::milliseconds request_timeout{5000};        // per sample
  // Makes the back-off between measurement attempts (5 s to 10 s).
  std::function<core::Backoff()> createBackoff;
  // Fixed counts instead of the process-wide ones (0: process-wide).
  int fixed_samples = 0;
  int fixed_attempts = 0;
};
using TarvoSyncerOption = std::function<void(TarvoSyncerSettings&)>;

TarvoSyncerOption WithAddress(std::string url);
TarvoSyncerOption WithDefaultURL(std::string url);
TarvoSyncerOption WithBackoff(std::function<core::Backoff()> create);
// A syncer with its own counts: it neither sets nor reads the process-wide ones.
TarvoSyncerOption WithFixedCounts(int samples, int attempts);

// A cloud syncer whose query function is one measurement. Unless the options
// give fixed counts, it sets the process-wide counts to 5 and 3 and uses them.
std::shared_ptr<Syncer> NewTarvoSyncer(std::vector<TarvoSyncerOption> options = {});

struct NtpSyncerSettings {
  std::string address;  // host or host:port (port 123 when absent); empty: kDefaultNtpServer
  std::chrono::milliseconds timeout{5000};
};
using NtpSyncerOption = std::function<void(NtpSyncerSettings&)>;
NtpSyncerOption WithNtpAddress(std::string address);
NtpSyncerOption WithNtpTimeout(std::chrono::milliseconds timeout);

// An NTP syncer: one SNTP query per synchronisation, no retry.
std::shared_ptr<Syncer> NewNtpServer(std::vector<NtpSyncerOption> options = {});

// One measurement from n samples taken one after another by sample: fails
// with the first failing sample, or with "high variance between offset
// calculations; currentOffset: %v, previousOffset: %v" when a sample differs
// from the one before by 1 s or more; otherwise the mean (truncated toward
// zero) of the samples without the first largest and the last smallest. With
// fewer than 3 samples every sample is averaged.
Result<Offset> MeasureOffset(int n, const std::function<Result<Offset>()>& sample);

// One sample of the time endpoint at url: a GET within the time-out whose
// answer must be a 2xx response with a JSON object holding "now", the
// platform's time in nanoseconds since the Unix epoch, as a positive integer.
// The offset is (now + round trip / 2) - the local time when the response
// arrived.
Result<Offset> AcquireOffset(const Context& ctx, const std::string& url, std::chrono::milliseconds timeout);

// One SNTP query of address (host or host:port) within the time-out. The
// answer must be a server reply to this request, from a synchronised server
// of stratum 1 to 15, with a transmit time neither before its reference time
// nor more than 2^17 s after it, a root distance of at most 16 s and a round
// trip that is not negative. Gives the clock offset.
Result<Offset> QueryNtp(const Context& ctx, const std::string& address, std::chrono::milliseconds timeout);

}  // namespace tarvo::time::syncer
