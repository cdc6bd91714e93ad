// Registering, writing to and dropping TCP clients.
#include "internal/tcp/clients.h"

#include <utility>

namespace tarvo::tcp {
namespace {

constexpr char kRefusalKey[] = "too many clients";

}  // namespace

Status Client::Encode(std::string_view data) {
  const core::MutexLock lock(write_mu_);
  // Set after the lock is held, so time spent waiting for another writer does not count against
  // this write's 30 seconds.
  stream_->SetWriteDeadline(std::chrono::steady_clock::now() + kWriteTimeout);
  if (auto wrote = stream_->Write(data); !wrote) return Fail(Error("error encoding message", wrote.error()));
  return Ok();
}

ClientTable::ClientTable(logging::Logger log, std::size_t limit) : log_(std::move(log)), limit_(limit) {}

std::shared_ptr<Client> ClientTable::Add(std::unique_ptr<devio::Stream> stream) {
  auto client = std::make_shared<Client>(std::move(stream));
  std::size_t count = 0;
  {
    const core::MutexLock lock(mu_);
    if (clients_.size() < limit_) {
      clients_[client->remote()] = client;
      count = clients_.size();
    }
  }
  // After an insertion the size is at least 1, so 0 can only mean refusal. Logging and closing
  // happen outside mu_.
  if (count == 0) {
    refusals_->DoLogAtLevel(log_, kRefusalKey, 3, 5)
        .Msg("too many TCP clients; connection refused", {{"remote", client->remote()}});
    client->Close();
    return nullptr;
  }
  log_.info("added encoder for conn", {{"remote", client->remote()}, {"count", static_cast<std::uint64_t>(count)}});
  return client;
}

void ClientTable::Remove(const std::shared_ptr<Client>& client) {
  {
    const core::MutexLock lock(mu_);
    auto it = clients_.find(client->remote());
    // A newer connection may have taken over the same address in Add; comparing the pointers keeps
    // that one registered.
    if (it != clients_.end() && it->second == client) clients_.erase(it);
  }
  refusals_->Reset(kRefusalKey);
  client->Close();
}

std::vector<std::shared_ptr<Client>> ClientTable::Snapshot() const {
  // Copies the pointers so that slow writes run without mu_; a client removed meanwhile stays
  // alive until the copy is gone.
  const core::MutexLock lock(mu_);
  std::vector<std::shared_ptr<Client>> out;
  out.reserve(clients_.size());
  for (const auto& [remote, client] : clients_) out.push_back(client);
  return out;
}

std::size_t ClientTable::size() const {
  const core::MutexLock lock(mu_);
  return clients_.size();
}

void ClientTable::Drop(const std::vector<std::shared_ptr<Client>>& failed) {
  for (const auto& client : failed) {
    // Remove takes mu_ itself, so Drop must be called without holding it.
    Remove(client);
    log_.info("removed encoder in error state with remote address", {{"remote", client->remote()}});
  }
}

SendOutcome ClientTable::Control(std::string_view bytes) {
  const auto clients = Snapshot();
  if (clients.empty()) return {.ok = false, .message = "no clients connected"};
  std::vector<std::shared_ptr<Client>> failed;
  for (const auto& client : clients) {
    log_.trace("about to encode");
    if (auto sent = client->Encode(bytes); !sent) {
      log_.warn("error encoding to encoder with remote address", {{"remote", client->remote()}, {"error", sent.error()}});
      failed.push_back(client);
    }
  }
  // With three clients and one failure, 1 < 3 gives "ok" and the failed one stays. With three
  // failures all are dropped.
  if (failed.size() < clients.size()) return {.ok = true, .message = "ok"};
  Drop(failed);
  return {.ok = false, .message = "error sending message to connected client; no healthy encoders"};
}

SendOutcome ClientTable::Broadcast(std::string_view bytes) {
  const auto clients = Snapshot();
  if (clients.empty()) return {.ok = false, .message = "no clients connected"};
  std::vector<std::shared_ptr<Client>> failed;
  for (const auto& client : clients) {
    if (auto sent = client->Encode(bytes); !sent) {
      log_.warn("error encoding to client with remote address", {{"remote", client->remote()}, {"error", sent.error()}});
      failed.push_back(client);
    }
  }
  // The reverse of Control: three failures out of three leave the table as it was, while one out
  // of three drops that one and still succeeds. With no failures Drop gets an empty list and does
  // nothing.
  if (failed.size() == clients.size()) return {.ok = false, .message = "no healthy clients"};
  Drop(failed);
  return {.ok = true, .message = ""};
}

}  // namespace tarvo::tcp
