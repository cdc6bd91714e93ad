// Azure Blob Storage for the tests: Azurite's blob service on 127.0.0.1 (a
// port of the system's choosing, its data in a directory of the test), and
// testdata/blob_storage_peer.js beside it, which makes SAS URLs with the
// well-known development account, inspects blobs and relays the agent's
// requests through a recording proxy that can break downloads (see the
// script). The npm packages come from the cache that scripts/install-deps
// fills; without them the test fails with a message that says so.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "corelib/core/error.h"
#include "internal/components/int/file-transfer/child_lines.h"
#include "internal/shared/process/process.h"
#include "testing/support/peer_cache.h"

namespace tarvo::kinds::file_transfer::testing {

// Where scripts/install-deps puts the blob-storage packages.
inline std::string BlobStorageModulesDir() {
  return ::tarvo::testing::PeerCacheDir() + "/blob-storage-peers/node_modules";
}

class BlobStorage {
 public:
  static constexpr std::chrono::seconds kWait{30};

  // Starts Azurite with its data in dir and the script beside it (their
  // temporary files go to dir too).
  static Result<std::unique_ptr<BlobStorage>> Start(const std::string& dir) {
    const std::string modules = BlobStorageModulesDir();
    for (const char* package : {"azurite", "@azure/storage-blob"}) {
      if (!std::filesystem::exists(modules + "/" + package)) {
        return Fail("the npm package {} is not installed in {}: run scripts/install-deps", package, modules);
      }
    }
    std::unique_ptr<BlobStorage> storage(new BlobStorage());
    const std::string data = dir + "/azurite";
    std::filesystem::create_directories(data);
    auto azurite = process::Process::Start({.Argv = {"/usr/bin/env", "TMPDIR=" + dir, modules + "/.bin/azurite-blob", "--blobHost",
                                                     "127.0.0.1", "--blobPort", "0", "--location", data,
                                                     "--skipApiVersionCheck"},
                                            .Stdout = process::Stream::kPipe});
    if (!azurite) {
      return Fail(azurite.error(), "failed to start azurite-blob");
    }
    storage->azurite_ = std::move(*azurite);
    storage->azurite_out_ = std::make_unique<Lines>(storage->azurite_->TakeStdout());
    const std::regex listening(R"(successfully listens on http://127\.0\.0\.1:(\d+))");
    std::smatch port;
    auto line = storage->azurite_out_->Take(
        [&](const std::string& l) { return std::regex_search(l, port, listening); }, kWait);
    if (!line || !std::regex_search(*line, port, listening)) {
      return Fail("azurite-blob did not start listening");
    }
    storage->azurite_port_ = std::stoi(port[1]);

    auto peer = process::Process::Start(
        {.Argv = {"/usr/bin/env", "TMPDIR=" + dir, "NODE_PATH=" + modules, "node",
                  std::string(TARVO_FILE_TRANSFER_TESTDATA) + "/blob_storage_peer.js",
                  nlohmann::json{{"azurite", storage->azurite_port_}}.dump()},
         .Stdin = process::Stream::kPipe,
         .Stdout = process::Stream::kPipe});
    if (!peer) {
      return Fail(peer.error(), "failed to start the blob storage script");
    }
    storage->peer_ = std::move(*peer);
    storage->peer_in_ = storage->peer_->TakeStdin();
    storage->peer_out_ = std::make_unique<Lines>(storage->peer_->TakeStdout());
    if (!storage->peer_out_->Take([](const std::string& l) { return l.find("\"ready\"") != std::string::npos; },
                                  kWait)) {
      return Fail("the blob storage script did not start");
    }
    return storage;
  }

  ~BlobStorage() {
    peer_in_.reset();  // the script ends with its input
    if (peer_ != nullptr) {
      (void)peer_->Signal(SIGKILL);
    }
    if (azurite_ != nullptr) {
      (void)azurite_->Signal(SIGKILL);
    }
    peer_.reset();
    azurite_.reset();
  }

  // Sends a command and waits for its reply; a reply with "error" fails.
  Result<nlohmann::json> Call(nlohmann::json command) {
    const int id = ++next_id_;
    command["id"] = id;
    const std::string line = command.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(peer_in_.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return Fail("failed to write to the blob storage script");
      }
      done += static_cast<std::size_t>(n);
    }
    auto reply = peer_out_->Take(
        [&](const std::string& l) {
          auto parsed = nlohmann::json::parse(l, nullptr, false);
          return !parsed.is_discarded() && parsed.value("id", nlohmann::json()) == id;
        },
        kWait);
    if (!reply) {
      return Fail("no reply to {}", command.dump());
    }
    auto parsed = nlohmann::json::parse(*reply);
    if (parsed.contains("error")) {
      return Fail("{} failed: {}", command.value("cmd", ""), parsed["error"].get<std::string>());
    }
    return parsed;
  }

  // A SAS URL of the blob through the proxy, with the permissions ("r",
  // "rcw", ...).
  std::string SasURL(const std::string& container, const std::string& blob, const std::string& permissions) {
    auto reply = Call({{"cmd", "sas"}, {"container", container}, {"blob", blob}, {"permissions", permissions}});
    return reply ? reply->value("url", "") : "";
  }
  nlohmann::json Describe(const std::string& container, const std::string& blob) {
    auto reply = Call({{"cmd", "describe"}, {"container", container}, {"blob", blob}});
    return reply ? *reply : nlohmann::json();
  }
  bool Upload(const std::string& container, const std::string& blob, const std::string& file) {
    return Call({{"cmd", "upload"}, {"container", container}, {"blob", blob}, {"file", file}}).has_value();
  }
  bool Faults(nlohmann::json faults) {
    faults["cmd"] = "faults";
    return Call(std::move(faults)).has_value();
  }
  // {"requests": [...], "maxBlocksInFlight"} since the last Clear.
  nlohmann::json Requests() {
    auto reply = Call({{"cmd", "requests"}});
    return reply ? *reply : nlohmann::json();
  }
  bool Clear() { return Call({{"cmd", "clear"}}).has_value(); }

 private:
  BlobStorage() = default;

  std::unique_ptr<process::Process> azurite_;
  std::unique_ptr<Lines> azurite_out_;
  int azurite_port_ = 0;
  std::unique_ptr<process::Process> peer_;
  process::Fd peer_in_;
  std::unique_ptr<Lines> peer_out_;
  int next_id_ = 0;
};

}  // namespace tarvo::kinds::file_transfer::testing
