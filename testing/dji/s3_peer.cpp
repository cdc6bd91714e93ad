/*
 * Runs an object store as a Node script and controls it by JSON lines: commands go to its standard
 * input, and replies come back on its standard output. Start waits for a ready line carrying the
 * port, then sends the access keys through Call, which the other commands use too. Call numbers
 * each command and matches the reply by that number. The child lives as long as the S3Peer object.
 */
#include "testing/dji/s3_peer.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/shared/process/process.h"
#include "testing/support/peer_cache.h"

namespace tarvo::dji::testing {

namespace {

// Limits the wait for the ready line and for each line read while a command awaits its reply.
constexpr std::chrono::seconds kS3PeerWait{30};

}  // namespace

std::string S3PeerModulesDir() {
  return ::tarvo::testing::PeerCacheDir() + "/s3-peers/node_modules";
}

struct S3Peer::Impl {
  std::unique_ptr<process::Process> child;
  process::Fd in;
  process::Fd out;
  std::string buffer;
  std::mutex mu;  // one command at a time
  int next_id = 0;

  // The next line of the script's output, or nothing when none comes in time.
  std::optional<std::string> Line(std::chrono::milliseconds within) {
    // One fixed deadline covers all rounds, so interrupted calls and partial lines do not extend
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      // The buffer is searched before reading because one read can bring several lines: from
      // "a\nb" the call returns "a" and keeps "b" for the next call.
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      pollfd p{.fd = out.get(), .events = POLLIN, .revents = 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        return std::nullopt;
      }
      char chunk[65536];
      const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // End of output or a read error gives the same empty result as a timeout, so callers cannot
      // tell a script that ended from a slow one.
      if (n <= 0) {
        return std::nullopt;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

Result<std::unique_ptr<S3Peer>> S3Peer::Start(Options options) {
  const std::string modules = S3PeerModulesDir();
  // Checked up front so that a missing package is reported by name, and not as a script that did
  // not start.
  for (const char* package : {"s3rver", "@smithy/signature-v4", "@aws-crypto/sha256-js"}) {
    if (!std::filesystem::exists(modules + "/" + package)) {
      return Fail("the npm package {} is not installed in {}: run scripts/install-deps", package, modules);
    }
  }
  std::filesystem::create_directories(options.dir);
  std::vector<std::string> argv = {"/usr/bin/env", "NODE_PATH=" + modules, "TMPDIR=" + options.dir, "node",
                                   "--openssl-legacy-provider", std::string(TARVO_DJI_TESTDATA) + "/s3_peer.js",
                                   "0", options.dir + "/store"};
  // The certificate and key are passed as a pair; without a certificate neither argument is given.
  if (!options.cert_file.empty()) {
    argv.push_back(options.cert_file);
    argv.push_back(options.key_file);
  }
  auto child = process::Process::Start(
      {.Argv = argv, .Stdin = process::Stream::kPipe, .Stdout = process::Stream::kPipe, .Stderr = process::Stream::kInherit});
  if (!child) {
    return Fail(child.error(), "failed to start the object-store script");
  }
  std::unique_ptr<S3Peer> peer(new S3Peer());
  peer->impl_ = std::make_unique<Impl>();
  peer->impl_->child = std::move(*child);
  peer->impl_->in = peer->impl_->child->TakeStdin();
  peer->impl_->out = peer->impl_->child->TakeStdout();
  auto ready = peer->impl_->Line(kS3PeerWait);
  // Parsing with exceptions off turns malformed text into a discarded value, which is not an
  // object. Both that and a missing line therefore end in the error below.
  const auto parsed = ready ? nlohmann::json::parse(*ready, nullptr, false) : nlohmann::json();
  if (!parsed.is_object() || !parsed.value("ready", false)) {
    return Fail("the object-store script did not start");
  }
  peer->port_ = parsed.value("port", 0);
  nlohmann::json keys = nlohmann::json::object();
  for (const auto& k : options.keys) {
    // Keys are indexed by id, so a repeated id keeps the last secret and token.
    keys[k.id] = {{"secret", k.secret}, {"token", k.token}};
  }
  // If this fails, returning destroys peer, and its destructor ends the child.
  if (auto set = peer->Call({{"cmd", "keys"}, {"keys", keys}}); !set) {
    return Fail(std::move(set.error()));
  }
  return peer;
}

S3Peer::~S3Peer() {
  if (impl_ == nullptr) {
    return;
  }
  impl_->in.reset();  // the script ends with its input
  // The kill does not depend on the script reacting to its closed input, and the wait afterwards
  // collects the ended process.
  if (impl_->child) {
    (void)impl_->child->Signal(SIGKILL);
    (void)impl_->child->Wait();
  }
}

// The lock is held from the write to the reply, so two threads cannot take each other's lines.
Result<nlohmann::json> S3Peer::Call(nlohmann::json command) {
  const std::lock_guard lock(impl_->mu);
  const int id = ++impl_->next_id;
  command["id"] = id;
  // dump without indentation escapes line breaks inside strings, so a command takes exactly one
  // line.
  const std::string line = command.dump() + "\n";
  std::size_t done = 0;
  // A pipe may accept part of the data, so writing goes on from the first byte not yet taken.
  while (done < line.size()) {
    const ssize_t n = ::write(impl_->in.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return Fail("failed to write to the object-store script");
    }
    done += static_cast<std::size_t>(n);
  }
  for (;;) {
    auto reply = impl_->Line(kS3PeerWait);
    if (!reply) {
      return Fail("no reply to {}", command.dump());
    }
    auto parsed = nlohmann::json::parse(*reply, nullptr, false);
    // A late reply to a command that timed out is skipped here: if command 3 gave up, command 4
    // may first read the line with id 3. Ids start at 1, so the default -1 for a line without an
    // id never matches.
    if (!parsed.is_object() || parsed.value("id", -1) != id) {
      continue;
    }
    if (parsed.contains("error")) {
      return Fail("{} failed: {}", command.value("cmd", ""), parsed["error"].dump());
    }
    return parsed;
  }
}

// A failed command gives an empty list, the same as a store that has had no requests.
std::vector<nlohmann::json> S3Peer::Requests() {
  auto reply = Call({{"cmd", "requests"}});
  std::vector<nlohmann::json> out;
  // Indexing a missing "requests" yields null, which is not an array, so that case is covered as
  // well.
  if (reply && (*reply)["requests"].is_array()) {
    for (auto& r : (*reply)["requests"]) {
      out.push_back(r);
    }
  }
  return out;
}

void S3Peer::Clear() { (void)Call({{"cmd", "clear"}}); }

Result<std::string> S3Peer::Lifecycle(const std::string& bucket) {
  auto reply = Call({{"cmd", "lifecycle"}, {"bucket", bucket}});
  if (!reply) {
    return Fail(std::move(reply.error()));
  }
  // An "xml" that is missing or not a string becomes an empty string, and a failed command stays
  // an error.
  return (*reply)["xml"].is_string() ? (*reply)["xml"].get<std::string>() : std::string();
}

void S3Peer::Fault(nlohmann::json fault) {
  // Replaces any "cmd" the caller set; the other fields go to the script as given, apart from
  // "id", which Call sets.
  fault["cmd"] = "fault";
  (void)Call(std::move(fault));
}

}  // namespace tarvo::dji::testing
