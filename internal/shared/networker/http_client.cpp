/*
 * Builds an HTTP client from the default settings and attaches a counter that forwards each sent
 * or received byte count, with its time, to a Provider.
 */
#include "internal/shared/networker/http_client.h"

namespace tarvo::networker {
namespace {

// Hands the client's byte counts to the provider.
class httpNetworkerCounter final : public http::ByteCounter {
 public:
  explicit httpNetworkerCounter(Provider& provider) : provider_(provider) {}
  void RegisterSent(std::chrono::system_clock::time_point t, std::uint64_t bytes) override {
    provider_.RegisterSent(t, bytes);
  }
  void RegisterReceived(std::chrono::system_clock::time_point t, std::uint64_t bytes) override {
    provider_.RegisterReceived(t, bytes);
  }

 private:
  // Held by reference: the shared pointer in the settings keeps this counter alive, but not the
  // provider.
  Provider& provider_;
};

}  // namespace

std::unique_ptr<http::Client> HttpNetworkerClient(Provider& provider) {
  http::ClientSettings settings = http::DefaultClientSettings();
  settings.Counter = std::make_shared<httpNetworkerCounter>(provider);
  return std::make_unique<http::Client>(std::move(settings));
}

}  // namespace tarvo::networker
