// A mesh radio's ubus JSON-RPC endpoint on loopback over HTTPS, for the radio
// component's tests: POST "/ubus" with HTTP basic authentication checked and
// the request envelope checked strictly (anything else is recorded as a
// violation, which a test asserts to be empty), "session" "login" issuing
// sessions that expire on command, and calls of any object and method
// answered by a handler the test sets or by answers it scripts per call;
// "file" "read" reads the radio's files the test sets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/rest_double.h"
#include "testing/support/scripted_double.h"
#include "testing/support/test_cert.h"

namespace tarvo::testing {

// What a ubus method answers: the status code and, when given, the data
// object ("result" [code] or [code, data]).
struct UbusReply {
  int code = 0;
  std::optional<nlohmann::json> data;
};

// The ubus method behind one object and method; args is the call's argument
// object.
using UbusMethod = std::function<UbusReply(const nlohmann::json& args)>;

// One scripted answer of a call, taken before the method's handler runs.
struct UbusAnswer {
  // The whole body sent in place of an envelope built from reply (a body that
  // is no envelope, an error object, a truncated answer).
  std::optional<std::string> body;
  UbusReply reply;
  int status = 200;
  // Answered only once Release() is called (or the double stops): a radio
  // that holds the request past the client's time limit.
  bool hold = false;
  // Answered without looking at the session token.
  bool anySession = true;
  // Sent as the answer's Location (a redirect, with a 3xx status).
  std::string location;
};

// One call as the double received it.
struct UbusCall {
  std::int64_t id = 0;
  std::string session;
  std::string object;
  std::string method;
  nlohmann::json args;
  std::string basicUser;
  std::string basicPassword;
};

class RadioDouble {
 public:
  // The null session a login is sent with.
  static constexpr const char* kNullSession = "00000000000000000000000000000000";
  // The JSON-RPC error code of a refused session.
  static constexpr int kAccessDenied = -32002;

  // unnamedCertificate: the double serves a self-signed certificate that
  // names no host or address, which only a pinned fingerprint admits.
  static Result<std::unique_ptr<RadioDouble>> Start(bool unnamedCertificate = false);
  ~RadioDouble();

  // "127.0.0.1:<port>"
  std::string address() const;
  // The root a client trusts the double with.
  const std::string& caPEM() const { return cert_.cert_pem; }
  // The served certificate's SHA-256 in hexadecimal.
  std::string certificateSHA256() const { return CertSHA256Hex(cert_); }

  // The login the radio accepts, both as the basic authentication of every
  // request and as the "session" "login" arguments.
  void SetLogin(std::string username, std::string password);
  // Every session issued so far stops being accepted.
  void ExpireSessions();
  // The method behind object and method from now on (answered only to a
  // valid session); calls that name no method answer status 3.
  void Handle(const std::string& object, const std::string& method, UbusMethod handler);
  // The text "file" "read" gives for path from now on (a path never set
  // answers status 4, not found).
  void SetFile(const std::string& path, std::string text);
  // Makes "file" "exec" run its command, with its parameters as one argument
  // vector, inside a directory tree the double builds and enters with chroot
  // (root only): BusyBox's ash as /bin/sh with BusyBox's applets, the
  // radio's folders, and recording stubs of the radio's own programs
  // ("batctl", "/sbin/ip", "fes_model.sh", "band_switching.sh",
  // "firstboot", "reboot", "sleep") that print what SetProgram scripts,
  // and "uci" over the double's UCI store (SetProgramFor("uci", command)
  // scripts one command of it in place of the store).
  // Nothing run there acts on the host.
  Status EnableExec();
  // What a stub prints and the code it exits with from now on.
  void SetProgram(const std::string& name, const std::string& stdoutText, int exitCode = 0);
  // The same for the calls whose first argument is firstArg ("batctl" "o"
  // beside "batctl" "if"); the others keep what SetProgram scripts.
  void SetProgramFor(const std::string& name, const std::string& firstArg, const std::string& stdoutText,
                     int exitCode = 0);
  // The same for the calls with exactly these arguments (one step of several
  // with the same first argument); they come before SetProgramFor's.
  void SetProgramForArgs(const std::string& name, const std::vector<std::string>& args,
                         const std::string& stdoutText, int exitCode = 0);
  // A recording stub of the init script /etc/init.d/<name>, printing
  // stdoutText and exiting with exitCode; its calls are recorded under its
  // path.
  void AddInitScript(const std::string& name, const std::string& stdoutText = "", int exitCode = 0);
  // The UCI store behind the "uci" program (after EnableExec): the values of
  // one "config.section.option" key, replaced, and read back (none when the
  // key is not set).
  void SetUci(const std::string& key, const std::vector<std::string>& values);
  std::vector<std::string> Uci(const std::string& key) const;
  // The address file of an interface under /sys/class/net.
  void SetInterfaceAddress(const std::string& name, const std::string& address);
  // The root of the radio's directory tree (empty before EnableExec).
  std::string rootDir() const;
  // The stub calls so far, one line each: the program's name and its
  // arguments separated by blanks.
  std::vector<std::string> ProgramCalls() const;
  // The same calls with each argument vector exactly as the stub got it: the
  // program's name, then every argument.
  std::vector<std::vector<std::string>> ProgramArgv() const;
  // Answers taken one per call of object and method before its handler.
  void Script(const std::string& object, const std::string& method, std::vector<UbusAnswer> answers);
  // Lets held requests answer.
  void Release();

  // Every call that passed the envelope check, logins included, in arrival
  // order.
  std::vector<UbusCall> Calls() const;
  std::vector<UbusCall> Calls(const std::string& object, const std::string& method) const;
  // The HTTP requests of any kind that reached the double.
  std::size_t RequestCount() const;
  // What the double refused to take as a well-formed request.
  std::vector<std::string> Violations() const;
  bool WaitForCalls(const std::string& object, const std::string& method, std::size_t n,
                    std::chrono::milliseconds within = std::chrono::seconds(30)) const;

  // The envelope the radio answers with: {"jsonrpc":"2.0","id":id,"result":...}.
  static std::string Envelope(std::int64_t id, const UbusReply& reply);

 private:
  RadioDouble() = default;
  HttpResponse Serve(const HttpRequest& request);
  UbusReply Login(const nlohmann::json& args) TARVO_REQUIRES(mu_);
  void Violation(std::string what) TARVO_REQUIRES(mu_);
  void RemoveRoot();

  UbusReply Exec(const nlohmann::json& args) const;

  TestCert cert_;
  std::string root_;  // the exec tree, removed with the double
  std::unique_ptr<RestDouble> rest_;

  // Per object and method.
  ScriptedAnswers<std::pair<std::string, std::string>, UbusAnswer> answers_;
  RequestLog<UbusCall> calls_;

  mutable core::Mutex mu_;
  mutable std::condition_variable changed_;
  std::string username_ TARVO_GUARDED_BY(mu_) = "user";
  std::string password_ TARVO_GUARDED_BY(mu_) = "radio-default";
  int issued_ TARVO_GUARDED_BY(mu_) = 0;
  std::vector<std::string> sessions_ TARVO_GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, UbusMethod> methods_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, std::string> files_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> violations_ TARVO_GUARDED_BY(mu_);
  std::size_t requests_ TARVO_GUARDED_BY(mu_) = 0;
  bool released_ TARVO_GUARDED_BY(mu_) = false;
};

}  // namespace tarvo::testing
