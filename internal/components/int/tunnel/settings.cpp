#include "internal/components/int/tunnel/settings.h"

namespace tarvo::kinds::tunnel {

namespace {

using settings::Policy;

const settings::Spec<ClientConfig>& ClientSpec() {
  static const settings::Spec<ClientConfig> spec{
      settings::String("address", &ClientConfig::Address)
          .Describe("The address, host and port, that the far robot connects each tunnelled connection to.")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired),
      settings::String("callsign", &ClientConfig::Callsign)
          .Describe("The callsign of the robot that hosts the tunnel.")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired),
      settings::String("project", &ClientConfig::Project)
          .Describe("The project of the robot that hosts the tunnel.")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired),
      settings::String("port", &ClientConfig::Port)
          .Describe("The local TCP port to listen on; \"0\" lets the system choose.")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired),
      settings::String("bind", &ClientConfig::Bind)
          .Default(kDefaultBind)
          .Describe("The local address to listen on: loopback unless another is named; \"0.0.0.0\" or \"::\" "
                    "listens on every interface.")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kRequired)};
  return spec;
}

}  // namespace

const settings::Spec<Settings>& SettingsSpec() {
  static const auto spec =
      settings::Spec<Settings>(
          settings::InstanceName(&Settings::name).OnInvalid(Policy::kRequired),
          settings::Number("logLevel", &Settings::logLevel)
              .Describe("Read and not used.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Uint64("maxChannelsPerHost", &Settings::maxChannelsPerHost)
              .Default(kDefaultMaxChannels)
              .Range(1, 4096)
              .Describe("The TCP connections to its target that one tunnel host carries at most; a data channel "
                        "past them is refused and closed.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::ObjectMap("clients", &Settings::clients, ClientSpec())
              .Describe("One tunnel client per entry: \"address\", \"callsign\", \"project\", \"port\" and \"bind\".")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired))
          .FailWith([](const std::vector<settings::Problem>& problems) {
            for (const settings::Problem& p : problems) {
              if (p.policy == Policy::kRequired) {
                return Error("failed to unmarshal config", Error(p.path + ": " + p.reason));
              }
            }
            return Error("failed to unmarshal config");
          });
  return spec;
}

}  // namespace tarvo::kinds::tunnel
