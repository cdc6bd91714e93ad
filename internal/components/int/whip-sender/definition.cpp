/*
 * Supplies the factory definition that turns stored settings into a running whip-sender component.
 * Creation reads the settings, fills an empty domain from the platform's REST address and an empty
 * stream path from the default, then builds the client and hands both to the component. The domain
 * must be final before DomainIsPrivate decides whether the client gets credentials.
 */
#include "internal/components/int/whip-sender/definition.h"

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/url/url.h"
#include "corelib/utility/utility.h"
#include "internal/components/component-manager/factory/settings.h"
#include "internal/components/int/whip-sender/component.h"

namespace tarvo::kinds::whip_sender {

namespace {

// The platform's REST address as a URL text.
std::string PlatformREST(const Context& ctx) {
  // A missing registry or platform gives an empty text, not an error.
  auto registry = dependency::FromContext(ctx);
  auto platform = registry == nullptr ? nullptr : dependency::GetFromRegistry<types::PlatformURI>(*registry);
  if (platform == nullptr) {
    return "";
  }
  const url::URL rest = platform->REST();
  std::string text = rest.Scheme.empty() ? "https" : rest.Scheme;
  text += "://" + rest.Host + rest.Path;
  return text;
}

}  // namespace

// Whether the domain's host and port name a private address. A domain
// without a port is read with its scheme's port.
bool DomainIsPrivate(const std::string& domain) {
  auto parsed = url::Parse(domain);
  if (!parsed || parsed->Host.empty()) {
    return false;
  }
  std::string port = parsed->Port();
  if (port.empty()) {
    port = parsed->Scheme == "http" ? "80" : "443";
  }
  const std::string host = parsed->Hostname();
  // An IPv6 host contains colons itself, so it needs brackets to keep the port apart: "::1" with
  // 8443 becomes "[::1]:8443".
  const std::string hostport = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  return utility::IsPrivateIP(hostport);
}

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        auto read = factory::ReadSettingsOrFail(ctx, SettingsSpec());
        if (!read) {
          return Fail(std::move(read.error()));
        }
        Settings settings = std::move(*read);
        logging::Logger log = *dependency::Get<logging::Logger>(ctx);
        auto registry = dependency::FromContext(ctx);
        if (settings.domain.empty()) {
          settings.domain = PlatformREST(ctx);
        }
        if (settings.streamPath.empty()) {
          settings.streamPath = kDefaultStreamPath;
        }
        std::vector<ClientOption> options;
        // Without an Auther in the registry the client is built all the same, just without the
        // option.
        if (!DomainIsPrivate(settings.domain) && registry != nullptr) {
          if (auto auther = dependency::GetFromRegistry<auth::Auther>(*registry)) {
            options.push_back(WithAuth(auther));
          }
        }
        // The client takes the domain before settings is moved into the component below.
        auto client = NewClient(settings.domain, std::move(options));
        return std::make_shared<C>(ctx, std::move(settings), std::move(client), std::move(log));
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::whip_sender
