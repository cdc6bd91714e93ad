/*
 * Signs a user in with a one-time code and turns the resulting token into read-only records of the
 * user, accounts and projects. A challenge first makes a random verifier and a URL carrying only
 * its hash; the code the user brings back is then posted together with the verifier, and the token
 * in the answer is decoded into the records. The token's dates are checked against the local
 * clock, with one retry after a process-wide time check if one has been set. That check is the
 * only state shared between calls, and a mutex guards it.
 */
#include "clientkit/auth/user/user.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "clientkit/auth/user/decode.h"
#include "clientkit/auth/user/rest.h"
#include "clientkit/common/client.h"
#include "corelib-shared/time/clock.h"
#include "corelib/auth/jwt.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"

namespace tarvo::clientkit::user {

namespace {

using Json = nlohmann::json;

// 256 bits of randomness, counted before the base64url encoding makes the text longer.
constexpr std::size_t kVerifierBytes = 32;

class userProject final : public Project {
 public:
  userProject(std::string id, std::string name, std::string description)
      : id_(std::move(id)), name_(std::move(name)), description_(std::move(description)) {}
  std::string Description() const override { return description_; }
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }

 private:
  std::string id_, name_, description_;
};

class userAccount final : public Account {
 public:
  userAccount(std::string name, std::vector<std::shared_ptr<const Project>> projects)
      : name_(std::move(name)), projects_(std::move(projects)) {}
  std::string Name() const override { return name_; }
  std::vector<std::shared_ptr<const Project>> Projects() const override { return projects_; }

 private:
  std::string name_;
  std::vector<std::shared_ptr<const Project>> projects_;
};

// Keeps only the raw text, so the expiry is parsed out again on every call.
class userToken final : public Token {
 public:
  explicit userToken(std::string raw) : raw_(std::move(raw)) {}
  // A token that does not parse, or has no exp claim, gives the epoch and so looks long expired,
  // not valid without end.
  TimePoint Expiry() const override {
    auto parsed = auth::jwt::ParseUnverified(raw_);
    if (parsed) {
      auto claims = auth::jwt::ReadRegisteredClaims(parsed->claims);
      if (claims && claims->exp) {
        return *claims->exp;
      }
    }
    return TimePoint();  // the Unix epoch
  }
  std::string Raw() const override { return raw_; }

 private:
  std::string raw_;
};

class userInfo final : public Info {
 public:
  userInfo(std::string email, std::string name, std::string token, std::vector<std::shared_ptr<const Account>> accounts)
      : email_(std::move(email)),
        name_(std::move(name)),
        token_(std::make_shared<userToken>(std::move(token))),
        accounts_(std::move(accounts)) {}
  std::vector<std::shared_ptr<const Account>> Accounts() const override { return accounts_; }
  std::string Email() const override { return email_; }
  std::string Name() const override { return name_; }
  std::shared_ptr<const user::Token> Token() const override { return token_; }

 private:
  std::string email_;
  std::string name_;
  std::shared_ptr<const userToken> token_;
  std::vector<std::shared_ptr<const Account>> accounts_;
};

// The check and the mutex that guards it, kept together so that neither is used without the other.
struct TimeSyncHolder {
  core::Mutex mu;
  std::function<Status()> check TARVO_GUARDED_BY(mu);
};

// Built on first use, which C++ makes thread-safe, so a check can be set even while other static
// objects are still being initialised.
TimeSyncHolder& TimeSync() {
  static TimeSyncHolder holder;
  return holder;
}

// Hands out a copy, so the caller runs the check without holding the lock: a slow check does not
// block SetTimeSyncCheck, and the check may itself replace the stored one.
std::function<Status()> TimeSyncCheck() {
  auto& holder = TimeSync();
  core::MutexLock lock(holder.mu);
  return holder.check;
}

// The text at the key, or empty when it is absent or not text: claims that
// do not fit simply leave the field empty, and validation decides.
std::string TextAt(const Json& object, const char* key) {
  if (!object.is_object()) {
    return "";
  }
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A tenant without an account list gives an empty result, not an error. Every entry of the list
// yields an account, even one that is not an object: that one has an empty name and no projects.
// Missing project fields are likewise left empty.
std::vector<std::shared_ptr<const Account>> AccountsOf(const Json& tenant) {
  std::vector<std::shared_ptr<const Account>> accounts;
  auto list = tenant.is_object() ? tenant.find("accounts") : tenant.end();
  if (!tenant.is_object() || list == tenant.end() || !list->is_array()) {
    return accounts;
  }
  for (const auto& account : *list) {
    std::vector<std::shared_ptr<const Project>> projects;
    if (account.is_object()) {
      if (auto p = account.find("projects"); p != account.end() && p->is_array()) {
        for (const auto& project : *p) {
          projects.push_back(std::make_shared<userProject>(TextAt(project, "id"), TextAt(project, "name"),
                                                           TextAt(project, "description")));
        }
      }
    }
    accounts.push_back(std::make_shared<userAccount>(TextAt(account, "name"), std::move(projects)));
  }
  return accounts;
}

// Reads the clock anew on each call, which is what lets a second call succeed after the clock has
// been corrected. Claims that are not an object are treated as having no dates.
Status CheckDates(const Json& claims) {
  auto registered = auth::jwt::ReadRegisteredClaims(claims.is_object() ? claims : Json::object());
  if (!registered) {
    return Fail(std::move(registered.error()));
  }
  return auth::jwt::ValidateRegisteredClaims(*registered, time::Now());
}

}  // namespace

// With flags 0, getrandom draws from the urandom source and blocks until the kernel has seeded it,
// which can matter early in boot.
Challenge::Challenge(std::string redirect_url, std::string auth_url)
    : Challenge(std::move(redirect_url), std::move(auth_url),
                [](void* buf, std::size_t len) { return getrandom(buf, len, 0); }) {}

// Takes the random source as a parameter, so short reads and errors can be produced on demand. The
// source follows getrandom's convention: a byte count, or a negative value with errno set.
Challenge::Challenge(std::string redirect_url, std::string auth_url, randomid::internal::RandomSource source)
    : redirect_url_(std::move(redirect_url)), auth_url_(std::move(auth_url)), source_(std::move(source)) {}

// Must run before VerifyCode, which sends the verifier stored here. Each successful call replaces
// that verifier, so only the latest URL matches it; a failed call leaves the earlier one in place.
Result<std::string> Challenge::NewChallengeURL() {
  std::array<unsigned char, kVerifierBytes> bytes{};
  std::size_t filled = 0;
  // The source may deliver less than asked: 20 bytes and then 12 fill the buffer in two rounds. A
  // call interrupted by a signal is simply repeated.
  while (filled < bytes.size()) {
    const ssize_t n = source_(bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Fail("reading random bytes: {}", std::strerror(errno));
    }
    // A count of 0 would keep the loop going forever, and one larger than the space left would
    // make filled overshoot the buffer.
    if (n == 0 || static_cast<std::size_t>(n) > bytes.size() - filled) {
      return Fail("reading random bytes: short read");
    }
    filled += static_cast<std::size_t>(n);
  }
  verifier_ = auth::jwt::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The hash is taken over the encoded verifier text, not the raw bytes, because that text is what
  // VerifyCode later sends.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier_.data()), verifier_.size(), digest.data());
  const std::string challenge =
      auth::jwt::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return fmt::format("{}?code_challenge={}", redirect_url_, challenge);
}

Result<std::shared_ptr<const Info>> Challenge::VerifyCode(const Context& ctx, const std::string& code) {
  nlohmann::ordered_json body;
  body["verifier"] = verifier_;
  body["inviteCode"] = code;
  auto request = http::NewRequest("POST", fmt::format("{}/agent-install/auth", auth_url_),
                                  std::make_shared<http::StringReader>(canonical_json::LenientDump(body)));
  if (!request) {
    return Fail(std::move(request.error()));
  }
  request->Headers.Set("Content-Type", "application/json");
  auto answer = Exchange(ctx, *request);
  if (!answer) {
    return Fail(std::move(answer.error()));
  }
  // The status is judged before the body, so a refusal is reported by its number even when its
  // body is cut short or is not JSON.
  if (answer->status != 200) {
    return Fail("recieved invalid status {}", answer->status);
  }
  if (!answer->read) {
    return Fail(answer->read.error(), "json error");
  }
  auto doc = ParseJSON(answer->body);
  if (!doc) {
    return Fail(doc.error(), "json error");
  }
  if (!doc->is_object()) {
    return Fail("json error: cannot unmarshal {} into the token answer", doc->type_name());
  }
  // An absent or null token comes back as empty text, not as a failure here, and is left to
  // infoFromJwt.
  auto token = StringMember(*doc, "token");
  if (!token) {
    return Fail(token.error(), "json error");
  }
  return infoFromJwt(*token);
}

Result<std::shared_ptr<const Info>> infoFromJwt(std::string_view token) {
  auto segments = auth::jwt::Split(token);
  if (!segments) {
    return Fail(std::move(segments.error()));
  }
  // The header only has to decode to a JSON object; none of its members are used.
  auto header = auth::jwt::Base64URLDecode(segments->header);
  if (!header) {
    return Fail("incompatible token claims");
  }
  if (Json h = canonical_json::ParseOrDiscarded(*header); h.is_discarded() || !h.is_object()) {
    return Fail("incompatible token claims");
  }
  // Claims that do not decode leave every field empty: validation then
  // refuses the token for its missing tenant fields.
  Json claims = Json::object();
  if (auto text = auth::jwt::Base64URLDecode(segments->claims)) {
    Json decoded = canonical_json::ParseOrDiscarded(*text);
    if (!decoded.is_discarded() && decoded.is_object()) {
      claims = std::move(decoded);
    }
  }
  // The contains test comes first because operator[] on a mutable object would insert a null
  // member for a missing key. A missing tenant becomes null, from which TextAt reads empty
  // strings.
  const Json tenant = claims.contains(common::TenantClaim()) ? claims[common::TenantClaim()] : Json();
  const std::string name = TextAt(tenant, "name");
  const std::string email = TextAt(tenant, "userEmail");
  if (name.empty() || email.empty()) {
    return Fail("missing fields in token tenant claims");
  }
  if (auto dates = CheckDates(claims); !dates) {
    // The dates may only look wrong because the agent clock is off: correct
    // it once against the platform and let the second check decide.
    auto sync = TimeSyncCheck();
    // Without a check to run, the first date error stands.
    if (!sync) {
      return Fail(std::move(dates.error()));
    }
    // When the check itself fails, its error is returned in place of the date error.
    if (auto synced = sync(); !synced) {
      return Fail(std::move(synced.error()));
    }
    if (auto again = CheckDates(claims); !again) {
      return Fail(std::move(again.error()));
    }
  }
  return std::make_shared<userInfo>(email, name, std::string(token), AccountsOf(tenant));
}

// Replaces any earlier check; an empty function turns the retry off. A call of infoFromJwt that
// has already taken its copy still runs the old one.
void SetTimeSyncCheck(std::function<Status()> check) {
  auto& holder = TimeSync();
  core::MutexLock lock(holder.mu);
  holder.check = std::move(check);
}

}  // namespace tarvo::clientkit::user
