#include "keyset-client/jwks_client.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/http/client.h"

namespace tarvo::keyset {

using logging::kErrorFieldName;

namespace {

logging::Logger ClientLog(const Options& options) {
  return options.log ? *options.log : logging::Root().with({{"component", "JwksClient"}});
}

}  // namespace

JwksClient::JwksClient(std::string url, std::string audience_internal, std::string audience, std::string issuer,
                       Options options)
    : url_(std::move(url)),
      audience_internal_(std::move(audience_internal)),
      audience_(std::move(audience)),
      issuer_(std::move(issuer)),
      options_(std::move(options)),
      log_(ClientLog(options_)),
      http_(std::make_unique<http::Client>([] {
        http::ClientSettings settings;
        settings.ConnectTimeout = std::chrono::seconds(10);
        settings.FollowRedirects = false;
        return settings;
      }())),
      tasks_(Context::Background(), "jwks") {}

std::shared_ptr<JwksClient> JwksClient::Start(std::string url, std::string audience_internal, std::string audience,
                                              std::string issuer, Options options) {
  std::shared_ptr<JwksClient> client(new JwksClient(std::move(url), std::move(audience_internal),
                                                    std::move(audience), std::move(issuer), std::move(options)));
  client->FetchOnTask();
  return client;
}

JwksClient::~JwksClient() { Shutdown(); }

void JwksClient::Shutdown() {
  {
    const core::MutexLock lock(mu_);
    shut_down_ = true;
  }
  changed_.notify_all();
  timer_.stop();
  tasks_.stop();
}

void JwksClient::FetchOnTask() {
  // The task may run after the timer that started it was stopped: it
  // checks the flag before it arms the next one.
  (void)tasks_.spawn("jwks-fetch", [this](const Context& ctx) {
    bool creating = false;
    {
      const core::MutexLock lock(mu_);
      creating = !keys_.has_value();
    }
    if (creating) {
      log_.info("Attempting to create JWKS from resource at the given URL");
    }
    const core::MutexLock serial(fetch_mu_);
    auto fetched = Fetch(ctx);
    const core::MutexLock lock(mu_);
    if (shut_down_) {
      return;
    }
    if (!fetched) {
      log_.warn("failed to fetch the key set", {{kErrorFieldName, fetched.error()}});
      if (!keys_) {
        ++failed_tries_;
        if (failed_tries_ == options_.retry_waits.size() + 1) {
          log_.error("Failed to create JWKS from resource at the given URL", {{kErrorFieldName, fetched.error()}});
          first_failure_ = fetched.error();
          changed_.notify_all();
        }
      }
    }
    ScheduleAfter(fetched.has_value());
  });
}

void JwksClient::ScheduleAfter(bool ok) {
  std::chrono::seconds wait = options_.refresh_interval;
  if (!ok && !keys_) {
    wait = failed_tries_ <= options_.retry_waits.size() ? options_.retry_waits[failed_tries_ - 1]
                                                        : options_.min_refresh_interval;
  }
  timer_.reset(wait, [this] { FetchOnTask(); });
}

Result<std::string> JwksClient::Fetch(const Context& ctx) {
  {
    const core::MutexLock lock(mu_);
    ++fetches_;
    last_fetch_ = SteadyClock::now();
  }
  auto body = [&]() -> Result<std::string> {
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    auto request = http::NewRequest("GET", url_, nullptr);
    if (!request) {
      return std::unexpected(request.error());
    }
    auto [fetch_ctx, cancel] = WithTimeout(ctx, options_.fetch_timeout);
    auto response = http_->Do(fetch_ctx, *request);
    if (!response) {
      return Fail(response.error(), "failed to fetch the key set");
    }
    auto text = http::ReadAtMost(*response->Body, options_.max_body_bytes);
    if (!text) {
      return Fail(text.error(), "failed to read the key set");
    }
    if (response->StatusCode != 200) {
      return Fail("failed to fetch the key set: status {}", response->StatusCode);
    }
    return text;
  }();
  if (!body) {
    return std::unexpected(body.error());
  }
  auto keys = auth::jwk::ParseKeySet(*body);
  if (!keys) {
    return std::unexpected(keys.error());
  }
  if (keys->keys.empty()) {
    // A set of nothing usable (keys of other types only) would lock every
    // caller out: it fails like any other bad answer, keeping what is held.
    return Fail("the key set holds no RSA signing key");
  }
  const core::MutexLock lock(mu_);
  if (!held_) {
    log_.info("Retrieved JWKS",
              {{"jwks", *body}, {"keys", logging::RawJson{canonical_json::LenientDump(nlohmann::json(keys->Kids()))}}});
    held_ = true;
  }
  keys_ = std::move(*keys);
  changed_.notify_all();
  return body;
}

Result<auth::jwk::PublicKey> JwksClient::Lookup(const std::string& kid) {
  auto find = [&]() -> std::optional<Result<auth::jwk::PublicKey>> {
    const core::MutexLock lock(mu_);
    if (!keys_) {
      return Fail("no key set is held yet");
    }
    if (const auto it = keys_->keys.find(kid); it != keys_->keys.end()) {
      return it->second;
    }
    if (last_fetch_ && SteadyClock::now() - *last_fetch_ < options_.min_refresh_interval) {
      return Fail("no key of the key set has the token's key id");
    }
    return std::nullopt;  // a refresh is allowed
  };
  if (auto found = find()) {
    return std::move(*found);
  }
  {
    // Concurrent lookups of an unknown key id share one refresh: whoever
    // comes second finds the fetch just made and is refused at once.
    const core::MutexLock serial(fetch_mu_);
    if (auto found = find()) {
      return std::move(*found);
    }
    if (auto fetched = Fetch(tasks_.context()); !fetched) {
      log_.warn("failed to refresh the key set", {{kErrorFieldName, fetched.error()}});
    }
  }
  const core::MutexLock lock(mu_);
  if (const auto it = keys_->keys.find(kid); it != keys_->keys.end()) {
    return it->second;
  }
  return Fail("no key of the key set has the token's key id");
}

Result<auth::jwk::VerifiedToken> JwksClient::ValidateToken(std::string_view token) {
  auto verified = auth::jwk::VerifyRS256Token(token, [this](const std::string& kid) { return Lookup(kid); });
  Status times = verified ? auth::jwk::CheckTimes(verified->registered, time::Now(), options_.allowed_skew) : Ok();
  if (!verified || !times) {
    log_.warn("Failed to parse token", {{kErrorFieldName, verified ? times.error() : verified.error()}});
    return Fail("Failed to parse JWT token");
  }
  return verified;
}

Status JwksClient::ValidateClaims(const auth::jwk::VerifiedToken& token) {
  if (auto times = auth::jwk::CheckTimes(token.registered, time::Now(), options_.allowed_skew); !times) {
    log_.warn("Failed to validate token claims", {{kErrorFieldName, times.error()}});
    return Fail("Failed to validate token claims");
  }
  const auto& aud = token.registered.aud;
  if (std::find(aud.begin(), aud.end(), audience_internal_) == aud.end() &&
      std::find(aud.begin(), aud.end(), audience_) == aud.end()) {
    log_.warn("Invalid audience");
    return Fail("Invalid token audience");
  }
  if (token.registered.iss != issuer_) {
    log_.warn("Invalid issuer");
    return Fail("Invalid token issuer");
  }
  return Ok();
}

bool JwksClient::Ready() const {
  const core::MutexLock lock(mu_);
  return keys_.has_value();
}

std::size_t JwksClient::Fetches() const {
  const core::MutexLock lock(mu_);
  return fetches_;
}

Status JwksClient::WaitFirst(const Context& ctx) {
  core::UniqueLock lock(mu_);
  const bool settled = lock.Wait(changed_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) {
    return held_ || first_failure_.has_value() || shut_down_;
  });
  if (held_) {
    return Ok();
  }
  if (first_failure_) {
    return Fail(*first_failure_);
  }
  if (!settled) {
    return Fail(ctx.status().error());
  }
  return Fail("the key-set client was shut down");
}

Result<std::shared_ptr<JwksClient>> NewJwksClient(const Context& ctx, std::string url, std::string audience_internal,
                                                  std::string audience, std::string issuer, Options options) {
  auto client = JwksClient::Start(std::move(url), std::move(audience_internal), std::move(audience),
                                  std::move(issuer), std::move(options));
  if (auto first = client->WaitFirst(ctx); !first) {
    client->Shutdown();
    return std::unexpected(first.error());
  }
  return client;
}

}  // namespace tarvo::keyset
