// The platform's accounts and robots REST APIs, as the agent's registration
// and token refresher use them, served from a RestDouble with the state
// behind them: users who log in with a code, their accounts and projects,
// personal access tokens, the robots of each project with their profiles,
// and the robot tokens the platform issues and refreshes.
//
//   auto platform = PlatformDouble::Start();
//   PlatformRestApi api((*platform)->rest());
//   api.AddUser("code-1", "user-token", accounts);
//   static_config["accountsaddress"] = api.accounts_url();
//   static_config["robotsaddress"] = api.robots_url();
//
// Routes, under the double's base address:
//   POST /users/agent-install/auth            code (and verifier) for the user token
//   GET  /users                               the user's accounts (Bearer user token)
//   GET  /users/pat/verify                    a personal access token's record (Bearer PAT)
//   GET  /projects/{p}/robots                 the project's robots
//   GET  /projects/{p}/robots/{callsign}      one robot, or 404
//   POST /projects/{p}/robots[?forceOverride=1]  201 created, 204 overridden, 409 taken
//   POST /projects/{p}/robots/{callsign}/token   a new robot token and refresh token
//   GET  /projects/{p}/robot-definitions      the project's robot profiles
//   POST /projects/robots/token/refresh       a new token for a refresh token
// Calls on a project need "Authorization: Bearer" with a user token or with a
// personal access token of that project; others answer 401. Robot tokens are
// unsigned RS256 JWTs whose "exp" is the issue time plus the token lifetime.
//
// Thread-safe: handlers run on the double's server threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/rest_double.h"

namespace tarvo::testing {

class PlatformRestApi {
 public:
  struct Robot {
    std::string callsign;
    std::string name;
    std::string robotDefinition;
    std::string mode;
  };

  // Installs the routes on rest, which must outlive this object's use.
  explicit PlatformRestApi(RestDouble& rest);

  std::string accounts_url() const;  // base + "/users"
  std::string robots_url() const;    // base
  std::string redirect_url() const;  // base + "/agent-login"

  // A user who logs in with the code; the token is the user token handed out
  // and accepted as their bearer token. accounts is the answer of the account
  // listing ({"accounts": [...]}).
  void AddUser(std::string code, std::string token, nlohmann::json accounts);
  // A personal access token of a project, with its record's metadata.
  void AddPAT(std::string pat, std::string project, nlohmann::json metadata = nlohmann::json::object());
  void AddRobot(const std::string& project, Robot robot);
  void SetRobotDefinitions(const std::string& project, nlohmann::json definitions);

  // The lifetime of the robot tokens issued from now on (default 1 h).
  void SetTokenLifetime(std::chrono::seconds lifetime);
  // Makes a robot token and a refresh token for the callsign and project, as
  // the token call does, and remembers the refresh token.
  std::pair<std::string, std::string> IssueRobotToken(const std::string& callsign, const std::string& project);
  // Answers for the next refresh calls, in order, instead of the normal one.
  void QueueRefreshAnswer(HttpResponse answer);

  // What the platform holds now.
  std::vector<Robot> Robots(const std::string& project) const;
  // How many refresh calls were answered with a new token.
  std::size_t Refreshes() const;

 private:
  HttpResponse Auth(const HttpRequest& request);
  HttpResponse Accounts(const HttpRequest& request);
  HttpResponse VerifyPAT(const HttpRequest& request);
  HttpResponse Projects(const HttpRequest& request);
  HttpResponse Refresh(const HttpRequest& request);
  // The project a bearer token may act on: "*" for a user, the project of a
  // PAT, nothing when the token is unknown.
  std::optional<std::string> Scope(const HttpRequest& request) const TARVO_REQUIRES(mu_);
  std::pair<std::string, std::string> IssueLocked(const std::string& callsign, const std::string& project) TARVO_REQUIRES(mu_);

  RestDouble& rest_;
  mutable core::Mutex mu_;
  std::map<std::string, std::string> codes_ TARVO_GUARDED_BY(mu_);            // code -> user token
  std::map<std::string, nlohmann::json> users_ TARVO_GUARDED_BY(mu_);         // user token -> accounts answer
  std::map<std::string, nlohmann::json> pats_ TARVO_GUARDED_BY(mu_);          // PAT -> record
  std::map<std::string, std::vector<Robot>> robots_ TARVO_GUARDED_BY(mu_);    // project -> robots
  std::map<std::string, nlohmann::json> definitions_ TARVO_GUARDED_BY(mu_);   // project -> profiles
  std::map<std::string, std::pair<std::string, std::string>> refresh_tokens_ TARVO_GUARDED_BY(mu_);  // -> callsign, project
  std::deque<HttpResponse> refresh_answers_ TARVO_GUARDED_BY(mu_);
  std::chrono::seconds lifetime_ TARVO_GUARDED_BY(mu_){3600};
  std::size_t refreshes_ TARVO_GUARDED_BY(mu_) = 0;
  std::size_t issued_ TARVO_GUARDED_BY(mu_) = 0;
};

}  // namespace tarvo::testing
