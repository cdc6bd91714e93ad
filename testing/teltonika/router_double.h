// A router's REST API on loopback over HTTPS, for the router component's
// tests: "/api/login" checks its body and content type and issues tokens,
// the status resources check the bearer token and answer what the test
// scripts, per request or for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/rest_double.h"
#include "testing/support/scripted_double.h"
#include "testing/support/test_cert.h"

namespace tarvo::testing {

// One scripted answer of a status resource.
struct RouterAnswer {
  int status = 200;
  std::string body;
  // Answered only once Release() is called (or the double stops): a router
  // that holds the request past the client's time limit.
  bool hold = false;
  // Sent as the answer's Location (a redirect, with a 3xx status).
  std::string location{};
};

// What the login answers.
enum class LoginMode {
  kToken,         // 200, "success" true and a new token
  kSuccessFalse,  // 200, "success" false and a new token
  kNoToken,       // 200, "success" true and no token
  kRefuse,        // 401
};

struct LoginRecord {
  std::string username;
  std::string password;
  bool wellFormed = false;  // the body an object of "password" then "username", JSON content type
};

class RouterDouble {
 public:
  // unnamedCertificate: the double serves a self-signed certificate that
  // names no host or address, which only a pinned fingerprint admits.
  static Result<std::unique_ptr<RouterDouble>> Start(bool unnamedCertificate = false);
  ~RouterDouble();

  // "127.0.0.1:<port>"
  std::string address() const;
  // The root a client trusts the double with.
  const std::string& caPEM() const { return cert_.cert_pem; }
  // The served certificate's SHA-256 in hexadecimal.
  std::string certificateSHA256() const { return CertSHA256Hex(cert_); }

  void SetLoginMode(LoginMode mode);
  // Answers every login with a redirect of that status to location, before
  // looking at it; an empty location answers logins again.
  void RedirectLogin(std::string location, int status = 307);
  // Every token issued so far stops being accepted.
  void ExpireTokens();
  // The answer of a resource from now on (the envelope's "data" text with
  // "success" true; answered only to a valid token).
  void SetData(const std::string& path, const std::string& data);
  // Answers taken one per request before the steady one; the token is checked
  // first unless the answer's status is not 200.
  void Script(const std::string& path, std::vector<RouterAnswer> answers);
  // Lets held requests answer.
  void Release();

  std::vector<LoginRecord> Logins() const;
  // The requests of one path, in arrival order.
  std::vector<HttpRequest> Requests(const std::string& path) const;
  bool WaitForRequests(const std::string& path, std::size_t n,
                       std::chrono::milliseconds within = std::chrono::seconds(30)) const;
  bool WaitForLogins(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(30)) const;

  static std::string Envelope(bool success, const std::string& data);

 private:
  RouterDouble() = default;
  HttpResponse Login(const HttpRequest& request);
  HttpResponse Resource(const std::string& path, const HttpRequest& request);

  TestCert cert_;
  std::unique_ptr<RestDouble> rest_;

  // Per path: the scripted answers, and the steady one as the envelope's
  // "data" text.
  ScriptedAnswers<std::string, RouterAnswer> answers_;
  RequestLog<HttpRequest> requests_;
  RequestLog<LoginRecord> logins_;

  mutable core::Mutex mu_;
  mutable std::condition_variable released_changed_;
  LoginMode mode_ TARVO_GUARDED_BY(mu_) = LoginMode::kToken;
  RouterAnswer loginRedirect_ TARVO_GUARDED_BY(mu_);
  int issued_ TARVO_GUARDED_BY(mu_) = 0;
  std::vector<std::string> valid_ TARVO_GUARDED_BY(mu_);
  bool released_ TARVO_GUARDED_BY(mu_) = false;
};

}  // namespace tarvo::testing
