// The router's REST API over HTTPS: the login that gives a bearer token, the
// authentication task that renews it when a read is refused, and the four
// status resources the router component publishes.
//
// Every answer is the envelope {"success": bool, "data": any}. A read that is
// answered 401 clears the token, asks the authentication task for a new
// login (one pending request absorbs the others, so any number of readers
// cause one login) and tries again after 1.5 s, three times at most. The
// task runs only while a login is asked for: the first at its start, then
// one per pending request and the back-off after a failed one. Every request is bounded
// by 5 s (a context deadline, so a manual clock drives it) and every answer
// by 1 MiB; one idle connection is kept, for 5 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/http/client.h"
#include "internal/shared/integration/session.h"

namespace tarvo::teltonika {

// The errors callers tell apart by identity (Error::is).
extern const ErrorKind errUnauthorized;          // a GET answered 401
extern const ErrorKind errLoginFailed;           // a login answered other than 200
extern const ErrorKind errAuthRetriesExhausted;  // three GETs in a row answered 401
extern const ErrorKind errUnexpectedStatus;      // a GET answered other than 200 and 401
extern const ErrorKind errRequestNotSuccessful;  // a GET's envelope with "success" false
// The decoding failures: text that is not JSON, and JSON of the wrong shape.
extern const ErrorKind ErrJSONSyntax;
extern const ErrorKind ErrJSONType;

inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;
// The most values one answer may hold: the byte cap alone lets 1 MiB of
// "[0,0,..." parse into a tree many times its size. The router's answers
// hold a few hundred.
inline constexpr canonical_json::ReadLimits kAnswerLimits{.maxValues = 100'000};
inline constexpr std::chrono::seconds kRequestTimeout{5};
inline constexpr std::chrono::milliseconds kUnauthorizedWait{1500};
inline constexpr int kReadAttempts = 3;
inline constexpr std::chrono::seconds backoffMin{2};
inline constexpr std::chrono::seconds backoffMax{120};

// The router login as the client sees it: read afresh at every login.
using credentialsProvider = integration::DeviceLogin;

// Lenient number readers of one JSON value.
// A number; null, "", "N/A", "n/a" and a text that does not parse read as 0;
// any other kind of value fails (ErrJSONType).
Result<double> numish(const nlohmann::json& value);
// A finite number, from a number or a (trimmed) text; anything else absent.
std::optional<double> optionalNumber(const nlohmann::json& value);
// A base-10 signed 64-bit integer, from an integer or a (trimmed) text;
// fractions, exponents and other texts absent.
std::optional<std::int64_t> optionalInt64(const nlohmann::json& value);

struct failoverIface {
  bool enabled = false;
  bool up = false;
  std::int64_t score = 0;
  std::int64_t online = 0;
  std::int64_t uptime = 0;
  std::string status;
  bool running = false;
};

struct ipv4Address {
  std::string address;
  std::int64_t mask = 0;
};

struct ifaceStatus {
  std::string interface;
  std::string name;
  std::string network_type;
  std::string area_type;
  std::int64_t metric = 0;
  bool up = false;
  std::string gwaddr;
  std::int64_t rx_bytes = 0;
  std::int64_t tx_bytes = 0;
  std::vector<ipv4Address> ipv4_address;
};

struct gpsData {
  double latitude = 0;
  double longitude = 0;
  double satellites = 0;
  double fix_status = 0;
};

struct mobileModem {
  std::string id;
  bool primary = false;
  std::string imei;
  std::string operator_;
  std::string oper;
  std::string ntype;
  std::string conntype;
  std::string band;
  std::string netstate;
  std::string data_conn_state;
  std::string simstate;
  std::optional<double> temperature;
  std::optional<double> rssi;
  std::optional<double> rsrp;
  std::optional<double> rsrq;
  std::optional<double> sinr;
  std::optional<double> active_sim;
  std::optional<std::int64_t> rxbytes;
  std::optional<std::int64_t> txbytes;
};

// The records from the envelope's "data"; a value of the wrong JSON type
// fails with ErrJSONType, null and absent members keep their zero values.
Status decodeFailover(const nlohmann::json& data, std::map<std::string, failoverIface>& out);
Status decodeInterfaces(const nlohmann::json& data, std::vector<ifaceStatus>& out);
Status decodeGPS(const nlohmann::json& data, gpsData& out);
Status decodeModems(const nlohmann::json& data, std::vector<mobileModem>& out);

// "https://" and the address without its surrounding blanks, an "https://"
// then an "http://" prefix and one trailing "/".
std::string normaliseAddress(std::string_view address);

// The source of router status the topics read.
class statusReader {
 public:
  virtual ~statusReader() = default;
  virtual Result<std::map<std::string, failoverIface>> fetchFailover(const Context& ctx) = 0;
  virtual Result<gpsData> fetchGPS(const Context& ctx) = 0;
  virtual Result<std::vector<ifaceStatus>> fetchInterfaces(const Context& ctx) = 0;
  virtual Result<std::vector<mobileModem>> fetchMobileModems(const Context& ctx) = 0;
};

// The trust the client checks the router's certificate against: the roots
// in place of the host's store (empty: the host's store).
struct restTrust {
  std::string rootCAsPEM;
  // The router certificate's SHA-256 in hexadecimal: only that certificate
  // is accepted, whatever signed it or names it (empty: the roots decide).
  std::string certificateSHA256;
};

class restClient final : public statusReader {
 public:
  // Never fails; nothing is sent before the first call.
  restClient(std::string_view address, std::shared_ptr<const credentialsProvider> creds, logging::Logger log,
             restTrust trust = {});

  const std::string& baseURL() const { return baseURL_; }

  // One login; on success the token is stored.
  Status login(const Context& ctx);
  // Starts the authentication task (authWorker) on a group of ctx; later
  // requests start it again whenever it has ended. Call once.
  Status startAuthWorker(const Context& ctx) { return session_.Start(ctx); }
  // Waits until the task has ended (after ctx ended, at once).
  void waitAuthWorker() { session_.Wait(); }
  // The authentication task: one login at once, then one for each pending
  // request, with the back-off after a failure; returns when no request is
  // pending or ctx has ended.
  void authWorker(const Context& ctx) { session_.Worker(ctx); }

  std::string getToken() const;
  void setToken(std::string token);

  // One GET: the envelope's undecoded "data".
  Result<nlohmann::json> doGet(const Context& ctx, std::string_view path);
  // A GET with renewal of the token on 401, the "data" handed to decode
  // (none: nothing decoded).
  Status getInto(const Context& ctx, std::string_view path,
                 const std::function<Status(const nlohmann::json&)>& decode);

  Result<std::map<std::string, failoverIface>> fetchFailover(const Context& ctx) override;
  Result<gpsData> fetchGPS(const Context& ctx) override;
  Result<std::vector<ifaceStatus>> fetchInterfaces(const Context& ctx) override;
  Result<std::vector<mobileModem>> fetchMobileModems(const Context& ctx) override;

 private:
  // Sends the request within kRequestTimeout and reads at most
  // kMaxAnswerBytes of its answer.
  struct Answer {
    int status = 0;
    std::string body;
  };
  enum class Stage { kSend, kRead };
  Result<Answer> exchange(const Context& ctx, http::Request& request, Stage& failed);

  std::string baseURL_;
  std::shared_ptr<const credentialsProvider> creds_;
  http::Client http_;
  logging::Logger log_;
  mutable core::SharedMutex tokenLock_;
  std::string token_ TARVO_GUARDED_BY(tokenLock_);
  integration::Session session_;
};

}  // namespace tarvo::teltonika
