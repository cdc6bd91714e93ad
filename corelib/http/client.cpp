/*
 * Sends HTTP requests through libcurl and returns a response once its final headers are in, with
 * the body still to be pulled by the caller. Client::Do runs one Transfer per hop: Start
 * configures it, WaitForHeaders drives it, and it then moves into the response body or is dropped
 * before the redirect is followed. A transfer advances only while a caller waits in Pump, where
 * libcurl calls back into OnHeader, OnWrite and OnRead. The multi handles, which hold the open
 * connections, come from a pool shared by a client's transfers and go back in Finish.
 */
#include "corelib/http/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <limits>
#include <cctype>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/strings/strings.h"

namespace tarvo::http {

namespace {

constexpr int kMaxRedirects = 10;

// RFC 9110 token characters.
bool IsTokenChar(char c) {
  // isalnum is undefined for negative values, which a plain char can hold for bytes above 127.
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u) != 0) {
    return true;
  }
  // strchr also finds the terminator of the list, so a NUL character would count as a match
  // without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// A header value without the blanks before it and the blanks and line end
// after it.
std::string_view Trim(std::string_view s) {
  return strings::TrimRight(strings::TrimLeft(s, strings::kSpaceAndTab), " \t\r\n");
}

void GlobalInit() {
  // curl_global_init has to run before other libcurl use and may not be safe to run concurrently,
  // so both entry points, NewRequest and the Client constructor, come through this flag.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

// The value of a hexadecimal digit in either case, or -1 for any other character; callers test the
// sign before they combine digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string HexOf(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

}  // namespace

Result<std::array<unsigned char, 32>> ParseCertificateSHA256(std::string_view text) {
  std::array<unsigned char, 32> out{};
  // The length is settled before the loop, which keeps text[2 * i + 1] in range. The first bad
  // digit clears the flag and ends the loop. The pair "4f" gives 4 * 16 + 15 = 79.
  bool hex = text.size() == out.size() * 2;
  for (std::size_t i = 0; hex && i < out.size(); ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    hex = hi >= 0 && lo >= 0;
    out[i] = static_cast<unsigned char>(hex ? hi * 16 + lo : 0);
  }
  if (!hex) {
    return Fail("a certificate fingerprint is the SHA-256 digest of the certificate as 64 hexadecimal digits");
  }
  return out;
}

Result<std::string> ReadAll(Reader& r) { return ReadAtMost(r, std::numeric_limits<std::size_t>::max()); }

Result<std::string> ReadAtMost(Reader& r, std::size_t max) {
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) {
      return Fail(std::move(n.error()));
    }
    if (*n == 0) {
      return out;
    }
    // Since out never grows past max, the subtraction cannot wrap, while adding the two sizes
    // could. With max 10 and 8 bytes held, a read of 3 exceeds the 2 left and fails; nothing of an
    // oversized body is returned.
    if (*n > max - out.size()) {
      return Fail("the body is larger than {} bytes", max);
    }
    out.append(buf.data(), *n);
  }
}

Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  // At the end of the data k is 0, which is how a Reader reports its end.
  const std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

void Header::Set(std::string name, std::string value) {
  // Removes all fields of that name whatever their case, so the new one is the only one left and
  // stands last. The lambda refers to name, so the move in the next statement must come after it.
  std::erase_if(entries_, [&](const Entry& e) { return strings::EqualFold(e.first, name); });
  Add(std::move(name), std::move(value));
}

std::optional<std::string> Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (strings::EqualFold(k, name)) {
      return v;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (strings::EqualFold(k, name)) {
      out.push_back(v);
    }
  }
  return out;
}

std::string Header::ToJSON() const {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : entries_) {
    // A missing key starts as a JSON null, which push_back turns into an array. Every value is
    // therefore a list, and fields that differ only in case, such as "x-id" and "X-ID", share one.
    obj[CanonicalHeaderKey(k)].push_back(v);
  }
  auto text = canonical_json::Encode(obj);
  return text ? *text : "{}";
}

// Raises the first letter and each letter after a hyphen and lowers the rest: "content-TYPE"
// becomes "Content-Type". A name that is no token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? strings::ToUpper(c) : strings::ToLower(c);
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderField(std::string_view name, std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // stop before it. A line break in a value would otherwise start a new header line.
  return IsToken(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<Request> NewRequest(std::string method, std::string url, std::shared_ptr<RequestBody> body) {
  if (!IsToken(method)) {
    return Fail("invalid method {:?}", method);
  }
  GlobalInit();
  CURLU* u = curl_url();
  if (u == nullptr) {
    return Fail("invalid URL: out of memory");
  }
  // Any scheme parses here; an unsupported one fails when the request is sent.
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // The handle serves only to check the syntax; the request keeps the URL text as given. It is
  // freed before rc is looked at so that both outcomes release it.
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Fail("invalid URL: {}", curl_url_strerror(rc));
  }
  return Request{std::move(method), std::move(url), Header{}, std::move(body)};
}

ClientSettings DefaultClientSettings() {
  ClientSettings s;
  s.ConnectTimeout = std::chrono::seconds(30);
  s.KeepAlive = std::chrono::seconds(30);
  s.ProxyFromEnvironment = true;
  s.AttemptHTTP2 = true;
  s.MaxIdleConnections = 100;
  s.IdleConnectionTimeout = std::chrono::seconds(90);
  s.ExpectContinueTimeout = std::chrono::seconds(1);
  return s;
}

// Idle multi handles, each with the connections it keeps for reuse.
namespace internal {

// One limit does two jobs: it caps the idle handles kept here and the connections each handle
// caches. It is raised to at least 1, so a setting of 0 still keeps one handle. A handle in use
// belongs to its Transfer alone and is not in the list.
struct ConnectionPool {
  explicit ConnectionPool(std::size_t max_idle) : max_idle(std::max<std::size_t>(max_idle, 1)) {}
  ~ConnectionPool() {
    for (CURLM* m : idle) {
      curl_multi_cleanup(m);
    }
  }
  CURLM* Get() {
    {
      core::MutexLock lock(mu);
      if (!idle.empty()) {
        // The handle returned last goes out first, which favours the one whose connections are
        // most likely still open.
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    // Made outside the lock; the result may be null, which Transfer::Start checks.
    CURLM* m = curl_multi_init();
    if (m != nullptr) {
      curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(max_idle));
    }
    return m;
  }
  void Put(CURLM* m) {
    {
      core::MutexLock lock(mu);
      if (idle.size() < max_idle) {
        idle.push_back(m);
        return;
      }
    }
    // The pool is full, so the handle is closed with its connections, after the lock is released.
    curl_multi_cleanup(m);
  }

  const std::size_t max_idle;
  core::Mutex mu;
  std::vector<CURLM*> idle TARVO_GUARDED_BY(mu);
};

}  // namespace internal

namespace {

// One exchange in flight: the easy handle on its own multi handle, driven by
// whoever waits for headers or reads the body.
class Transfer {
 public:
  // Only stores its arguments; the libcurl handles are acquired in Start. Copying is ruled out
  // because libcurl and the TLS hook hold the address of this object.
  Transfer(std::shared_ptr<internal::ConnectionPool> pool, const ClientSettings& settings, const Context& ctx)
      : pool_(std::move(pool)), counter_(settings.Counter), ctx_(ctx) {}

  ~Transfer() { Finish(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets up the easy handle and adds it to the multi handle, but sends nothing yet; the first Pump
  // does that. On an early failure the handles stay in their members, and Finish, run by the
  // destructor, releases what was acquired.
  Status Start(const ClientSettings& s, const Request& req, const std::string& url) {
    multi_ = pool_->Get();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) {
      return Fail("failed to set up the HTTP transfer");
    }
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // NewRequest accepts any scheme, so this is where others than these two are refused, when the
    // transfer runs.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_.data());
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (s.ConnectTimeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.ConnectTimeout.count()));
    }
    if (s.KeepAlive.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.KeepAlive.count()));
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.KeepAlive.count()));
    }
    // HTTP/2 is offered only over TLS; a plain http request stays on HTTP/1.1.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                     s.AttemptHTTP2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (s.IdleConnectionTimeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(s.IdleConnectionTimeout.count()));
    }
    // This matters only when the caller sets an Expect field, as the header list below otherwise
    // removes it.
    curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(s.ExpectContinueTimeout.count()));
    if (!s.UnixSocketPath.empty()) {
      curl_easy_setopt(easy_, CURLOPT_UNIX_SOCKET_PATH, s.UnixSocketPath.c_str());
    }
    if (!s.ProxyFromEnvironment || !s.UnixSocketPath.empty()) {
      curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // an empty proxy also overrides the environment
    }
    // A proxy's answer to CONNECT ("200 Connection established") is not the
    // response: only the server's own status line and headers reach OnHeader.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (auto st = ApplyTLS(s.TLS); !st) {
      return st;
    }

    if (req.Method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (req.Method != "GET" || req.Body) {
      // The upload option would make the method PUT, so the caller's own is set by name. A GET
      // with a body needs this too.
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    body_ = req.Body;
    if (!body_ && (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH")) {
      body_ = std::make_shared<StringReader>("");  // sent with Content-Length: 0
    }
    if (body_) {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      // With a known length libcurl sends Content-Length; without one, an HTTP/1.1 upload goes out
      // chunked.
      if (auto len = body_->Length()) {
        curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*len));
      }
    }

    // The caller's fields; libcurl's own Accept and Expect are left out unless
    // the caller sets them, so the request carries what the caller asked for.
    for (const auto& [name, value] : req.Headers.entries()) {
      // In libcurl's header list "Name;" sends a field with an empty value, while "Name:" with
      // nothing after it removes the field. The loop below uses the second form to drop the
      // defaults.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    for (const char* name : {"Accept", "Expect"}) {
      if (!req.Headers.Has(name)) {
        headers_ = curl_slist_append(headers_, (std::string(name) + ":").c_str());
      }
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return Fail("failed to start the HTTP transfer");
    }
    // From here on Finish must take the easy handle off the multi handle before freeing it.
    added_ = true;
    CURLM* m = multi_;
    // Cancellation may come from another thread, and curl_multi_wakeup is the multi call that may
    // be made from one. It ends the poll in Pump, which then sees the finished context.
    cancel_ = ctx_.on_cancel([m] { curl_multi_wakeup(m); });
    return Ok();
  }

  // Drives the transfer until the final headers have arrived.
  Status WaitForHeaders() {
    while (!final_headers_ && !done_) {
      if (auto st = Pump(Want::kHeaders); !st) {
        return st;
      }
    }
    // The transfer ended before a usable header block came, so there is no response to return.
    if (!final_headers_) {
      return Fail(TransportError());
    }
    return Ok();
  }

  // Up to n body bytes; 0 at the end.
  Result<std::size_t> Read(char* buf, std::size_t n) {
    if (n == 0) {
      return std::size_t{0};
    }
    // Bytes already received are handed out before any error: the loop is entered only when the
    // buffer is used up. Body data that arrived along with the headers is thus served without
    // touching the network. It loops because a single Pump may only have waited.
    while (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
      if (done_ || !added_) {
        // After Finish added_ is false, so reading a closed body gives its end, not an error. A
        // transfer that broke off is reported again on each further read.
        if (!added_ || result_ == CURLE_OK) {
          return std::size_t{0};
        }
        return Fail(TransportError());
      }
      if (auto st = Pump(Want::kBody); !st) {
        return Fail(std::move(st.error()));
      }
    }
    const std::size_t k = std::min(n, buffer_.size() - pos_);
    std::memcpy(buf, buffer_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // Ends the transfer and gives the multi handle (with its connections) back.
  void Finish() {
    // The callback goes first because it holds the raw multi handle, which below returns to the
    // pool, where another transfer may take it or it may be freed. Each member is reset as it is
    // released, so a Close followed by the destructor does the work once.
    cancel_.reset();
    if (easy_ != nullptr) {
      if (added_) {
        curl_multi_remove_handle(multi_, easy_);
      }
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    added_ = false;
    if (headers_ != nullptr) {
      // libcurl does not copy the header list, so it has to outlive the easy handle freed above.
      curl_slist_free_all(headers_);
      headers_ = nullptr;
    }
    if (multi_ != nullptr) {
      pool_->Put(multi_);
      multi_ = nullptr;
    }
    buffer_.clear();
    pos_ = 0;
  }

  int status() const { return status_; }
  // Moves the fields out, so a second call gives an empty Header.
  Header TakeHeaders() {
    Header h;
    for (auto& [name, value] : headers_in_) {
      h.Add(std::move(name), std::move(value));
    }
    headers_in_.clear();
    return h;
  }
  // The redirect target libcurl resolved from Location, when the response is one.
  std::optional<std::string> RedirectURL() const {
    char* target = nullptr;
    if (easy_ != nullptr && curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
        target != nullptr) {
      // The string behind target belongs to the easy handle; the copy lets the caller keep it
      // after the transfer is gone.
      return std::string(target);
    }
    return std::nullopt;
  }

 private:
  enum class Want { kHeaders, kBody };

  // Moves the transfer on, and waits for the socket (or a wake-up when the
  // context ends) when that brought nothing of what the caller wants: the
  // final headers, or body bytes. Never returns without progress or a wait,
  // so a reader waiting for a quiet stream sleeps instead of spinning.
  Status Pump(Want want) {
    if (ctx_.done()) {
      return ctx_.status();
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      return Fail("HTTP transfer failed: {}", curl_multi_strerror(mc));
    }
    int queued = 0;
    // Results are queued on the multi handle, and the queue has to be read to learn that the
    // transfer ended and how.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
        if (result_ == CURLE_OK && !final_headers_) {
          final_headers_ = status_ != 0;  // a response without a header end
        }
      }
    }
    const bool ready = want == Want::kHeaders ? final_headers_ : pos_ < buffer_.size();
    // A finished transfer returns without waiting even if nothing wanted came, since no more
    // socket activity would end the wait; the callers then look at done_ and result_.
    if (done_ || ready) {
      return Ok();
    }
    // Waits at most a second, less when a socket is ready or the context's wake-up arrives.
    // Running into that limit is no error: the caller's loop simply pumps again.
    mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      return Fail("HTTP transfer failed: {}", curl_multi_strerror(mc));
    }
    if (ctx_.done()) {
      return ctx_.status();
    }
    return Ok();
  }

  // The fingerprint refusal comes first, as libcurl itself would report only a failed
  // verification. A transfer that ended well but brought no response has no error code of its own
  // and is described as CURLE_GOT_NOTHING.
  Error TransportError() const {
    if (!pin_error_.empty()) {
      return Error(pin_error_);
    }
    if (errbuf_[0] != '\0') {
      return Error(errbuf_.data());
    }
    if (!body_error_.empty()) {
      return Error(body_error_);
    }
    return Error(curl_easy_strerror(result_ == CURLE_OK ? CURLE_GOT_NOTHING : result_));
  }

  Status ApplyTLS(const TLSSettings& tls) {
    if (!tls.RootCAsPEM.empty()) {
      // The blob struct takes a non-const pointer, hence the cast; CURL_BLOB_COPY makes libcurl
      // keep its own copy of the bytes.
      curl_blob blob{const_cast<char*>(tls.RootCAsPEM.data()), tls.RootCAsPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);  // the given roots replace the system's
    }
    if (!tls.CertPEM.empty()) {
      curl_blob blob{const_cast<char*>(tls.CertPEM.data()), tls.CertPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy_, CURLOPT_SSLCERT_BLOB, &blob);
      curl_easy_setopt(easy_, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!tls.KeyPEM.empty()) {
      curl_blob blob{const_cast<char*>(tls.KeyPEM.data()), tls.KeyPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy_, CURLOPT_SSLKEY_BLOB, &blob);
      curl_easy_setopt(easy_, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (tls.InsecureSkipVerify) {
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // Comes after the InsecureSkipVerify branch on purpose: with both set, peer verification is
    // switched on again and the fingerprint decides. A malformed fingerprint fails the request
    // before anything is sent.
    if (!tls.CertificateSHA256.empty()) {
      auto pin = ParseCertificateSHA256(tls.CertificateSHA256);
      if (!pin) {
        return Fail(std::move(pin.error()));
      }
      // Peer verification stays on, so that a refused certificate ends the
      // handshake; the check of the chain is replaced by the comparison of
      // the certificate's digest, and the names are not checked.
      pin_ = *pin;
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSSLContext);
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
    }
    return Ok();
  }

  // libcurl's hook on a new connection's TLS context: the certificate check
  // becomes the digest comparison of VerifyPinned.
  static CURLcode OnSSLContext(CURL* /*easy*/, void* ssl_ctx, void* self_ptr) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &Transfer::VerifyPinned, self_ptr);
    return CURLE_OK;
  }

  // Runs during the handshake of a connection this transfer opens.
  static int VerifyPinned(X509_STORE_CTX* store, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (leaf == nullptr || X509_digest(leaf, EVP_sha256(), md.data(), &len) != 1 || len != self->pin_.size()) {
      self->pin_error_ = "the server sent no certificate to compare with the configured fingerprint";
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    if (std::memcmp(md.data(), self->pin_.data(), self->pin_.size()) != 0) {
      self->pin_error_ = "the server certificate (SHA-256 " + HexOf(md.data(), len) +
                         ") does not match the configured certificate fingerprint";
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }

  // Called once per header line. It returns the full length throughout, because any other count
  // makes libcurl abort the transfer.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t len = size * n;
    self->Count(false, len);
    const std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new header block: an interim response, or the final one.
      self->headers_in_.clear();
      self->status_ = 0;
      // The code is read from the digits after the first space: "HTTP/1.1 404 Not Found" gives 4,
      // 40, 404. Without a space or digits the status stays 0.
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) != 0; ++i) {
          code = code * 10 + (line[i] - '0');
        }
        self->status_ = code;
      }
      return len;
    }
    const std::string_view t = Trim(line);
    if (t.empty()) {
      // A blank line ends the block. After an interim status such as 100 the final headers are
      // still to come, and the next status line clears the fields collected so far.
      if (self->status_ >= 200) {
        self->final_headers_ = true;
        if (self->counter_) {
          // Bytes of the request body are counted in OnRead as they are read; the size of the
          // request itself is known to libcurl alone and is added here, once the answer is in.
          long request_size = 0;
          curl_easy_getinfo(self->easy_, CURLINFO_REQUEST_SIZE, &request_size);
          self->counter_->RegisterSent(SystemNow(), static_cast<std::uint64_t>(request_size));
        }
      }
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->headers_in_.empty()) {
      // An obsolete folded continuation of the previous field.
      self->headers_in_.back().second += " " + std::string(t);
      return len;
    }
    // Splits at the first colon only, so "Host: a:80" gives "Host" and "a:80". A line without a
    // colon is dropped.
    const auto colon = t.find(':');
    if (colon != std::string_view::npos) {
      self->headers_in_.emplace_back(std::string(Trim(t.substr(0, colon))), std::string(Trim(t.substr(colon + 1))));
    }
    return len;
  }

  static std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t len = size * n;
    self->Count(false, len);
    // Takes all that libcurl delivers, however little the reader asked for; the rest waits in
    // buffer_ for later reads.
    self->buffer_.append(data, len);
    return len;
  }

  static std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    // A count of 0 tells libcurl that the body is complete. A failure must abort instead, or a
    // truncated body would pass for a whole one.
    auto got = self->body_->Read(buf, size * n);
    if (!got) {
      self->body_error_ = "failed to read the request body: " + got.error().what();
      return CURL_READFUNC_ABORT;
    }
    self->Count(true, *got);
    return *got;
  }

  void Count(bool sent, std::size_t bytes) {
    if (!counter_) {
      return;
    }
    if (sent) {
      counter_->RegisterSent(SystemNow(), bytes);
    } else {
      counter_->RegisterReceived(SystemNow(), bytes);
    }
  }

  // Shared, so that a response body still being read keeps the pool alive after its Client is
  // destroyed.
  std::shared_ptr<internal::ConnectionPool> pool_;
  std::shared_ptr<ByteCounter> counter_;
  // Kept for the whole life of the transfer: cancelling the context also stops body reads made
  // after Do has returned.
  Context ctx_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  CancelCallback cancel_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  std::shared_ptr<RequestBody> body_;
  std::string body_error_;
  std::array<unsigned char, 32> pin_{};  // the certificate digest of TLSSettings::CertificateSHA256
  std::string pin_error_;  // why the handshake refused the server's certificate

  int status_ = 0;
  std::vector<Header::Entry> headers_in_;
  bool final_headers_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string buffer_;
  // Bytes of buffer_ already handed out, never more than its size; equal to it when nothing is
  // left to read.
  std::size_t pos_ = 0;
};

// Owns the transfer of a returned response. Reading to the end does not release the connection;
// Close or destruction does.
class TransferBody final : public ResponseBody {
 public:
  explicit TransferBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return t_->Read(buf, n); }
  void Close() override { t_->Finish(); }

 private:
  std::unique_ptr<Transfer> t_;
};

bool IsRedirect(int status) {
  // Other 3xx codes, such as 304, are ordinary responses here and go back to the caller.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme, host and port of a URL (the port filled in from the scheme when
// the URL leaves it out): two URLs with the same origin reach the same server
// in the same way.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::string URLPart(CURLU* u, CURLUPart part, unsigned int flags) {
  std::string out;
  char* text = nullptr;
  // The text is allocated by libcurl and must be released with curl_free. A part the URL lacks
  // gives an empty string.
  if (curl_url_get(u, part, &text, flags) == CURLUE_OK && text != nullptr) {
    out = text;
    curl_free(text);
  }
  return out;
}

// Scheme and host are lowered because their case carries no meaning. An https URL without a port
// gets 443 and so equals the same host written with ":443". A URL that does not parse gives an
// empty origin, which differs from that of any parsed http or https URL.
Origin OriginOf(const std::string& url) {
  Origin origin;
  CURLU* u = curl_url();
  if (u == nullptr) {
    return origin;
  }
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    origin.scheme = strings::ToLower(URLPart(u, CURLUPART_SCHEME, 0));
    origin.host = strings::ToLower(URLPart(u, CURLUPART_HOST, 0));
    origin.port = URLPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  return origin;
}

bool IsCredentialField(std::string_view name) {
  return strings::EqualFold(name, "Authorization") || strings::EqualFold(name, "Www-Authenticate") ||
         strings::EqualFold(name, "Cookie") || strings::EqualFold(name, "Cookie2");
}

}  // namespace

Client::Client(ClientSettings settings)
    : settings_(std::move(settings)), pool_(std::make_shared<internal::ConnectionPool>(settings_.MaxIdleConnections)) {
  GlobalInit();
}

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, Request& request) {
  // Redirects change the method, URL, fields and body of this copy, not the caller's request. The
  // body object itself is shared, so its read position does move.
  Request current = request;
  for (int redirects = 0;; ++redirects) {
    // Done before every hop, the first included, since the body may have been read by an earlier
    // one or by an earlier call with the same request.
    if (current.Body && !current.Body->Rewind()) {
      return Fail("the request body cannot be sent again");
    }
    auto t = std::make_unique<Transfer>(pool_, settings_, ctx);
    if (auto st = t->Start(settings_, current, current.URL); !st) {
      return Fail(std::move(st.error()));
    }
    if (auto st = t->WaitForHeaders(); !st) {
      return Fail(std::move(st.error()));
    }
    const int status = t->status();
    std::optional<std::string> target;
    if (settings_.FollowRedirects && IsRedirect(status)) {
      target = t->RedirectURL();
    }
    // 307 and 308 ask for the same method and body at the new address; the other redirects drop
    // the body below.
    const bool keeps_body = status == 307 || status == 308;
    if (target) {
      const Origin from = OriginOf(current.URL);
      const Origin to = OriginOf(*target);
      // Resetting target in these branches makes the redirect response itself the result.
      if (from.scheme == "https" && to.scheme != "https") {
        // What was sent over TLS is never sent again in clear: the caller
        // gets the redirect itself.
        target.reset();
      } else if (keeps_body && current.Body && (from != to || !current.Body->Rewind())) {
        // A body goes only to the server it was meant for, and only when it
        // can be sent again from its start.
        target.reset();
      } else if (from != to) {
        // Nor do credentials meant for one server follow a redirect to
        // another (another scheme, host or port).
        Header kept;
        for (const auto& [name, value] : current.Headers.entries()) {
          if (!IsCredentialField(name)) {
            kept.Add(name, value);
          }
        }
        current.Headers = std::move(kept);
      }
    }
    if (!target) {
      Response r;
      r.StatusCode = status;
      // Status and fields are taken out before the transfer moves into the body, which leaves t
      // null.
      r.Headers = t->TakeHeaders();
      r.Body = std::make_unique<TransferBody>(std::move(t));
      return r;
    }
    // The tenth redirect is still followed and the eleventh fails, so one call makes at most 11
    // exchanges.
    if (redirects + 1 > kMaxRedirects) {
      return Fail("stopped after {} redirects", kMaxRedirects);
    }
    // Gives the multi handle back before the next hop asks for one, so a redirect to the same
    // server can reuse the open connection.
    t.reset();
    if (!keeps_body) {
      current.Body.reset();
      // A POST answered with 302 goes on as a GET; after 303 a PUT does too, while a HEAD stays a
      // HEAD.
      if ((current.Method == "POST" && status != 303) || (status == 303 && current.Method != "HEAD")) {
        current.Method = "GET";
      }
    }
    current.URL = std::move(*target);
  }
}

}  // namespace tarvo::http
