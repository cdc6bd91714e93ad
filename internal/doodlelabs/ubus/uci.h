// The radio's UCI store over its ubus "uci" object: one option read, the
// options of one section set together, one config committed. Each is one
// call sent with the client's 30 s client and tried again after a refused
// session like every other operation.
#pragma once

#include <map>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/doodlelabs/ubus/client.h"

namespace tarvo::doodlelabs {

// The seam through which the radio's settings are changed.
class uciConfigurer {
 public:
  virtual ~uciConfigurer() = default;
  // Makes the staged changes of config permanent.
  virtual Status uciCommit(const Context& ctx, const std::string& config) = 0;
  // The option's value; "" when the radio answers without one.
  virtual Result<std::string> uciGet(const Context& ctx, const std::string& config, const std::string& section,
                                     const std::string& option) = 0;
  // Stages every option/value pair of one section in one call.
  virtual Status uciSet(const Context& ctx, const std::string& config, const std::string& section,
                        const std::map<std::string, std::string>& values) = 0;
};

class uciTransport final : public uciConfigurer {
 public:
  explicit uciTransport(ubusClient& client) : client_(client) {}

  Status uciCommit(const Context& ctx, const std::string& config) override;
  Result<std::string> uciGet(const Context& ctx, const std::string& config, const std::string& section,
                             const std::string& option) override;
  Status uciSet(const Context& ctx, const std::string& config, const std::string& section,
                const std::map<std::string, std::string>& values) override;

  // One attempt of each, without the retry.
  Status doUCICommit(const Context& ctx, const std::string& config);
  Result<std::string> doUCIGet(const Context& ctx, const std::string& config, const std::string& section,
                               const std::string& option);
  Status doUCISet(const Context& ctx, const std::string& config, const std::string& section,
                  const std::map<std::string, std::string>& values);

 private:
  ubusClient& client_;
};

}  // namespace tarvo::doodlelabs
