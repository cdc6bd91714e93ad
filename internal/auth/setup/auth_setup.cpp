#include "internal/auth/setup/auth_setup.h"

#include "clientkit/auth/user/user.h"
#include "corelib/colour/colour.h"
#include "internal/config/static/static_config.h"
#include "internal/setup/prompt/prompt.h"

namespace tarvo::auth::setup {

std::string DefaultSetupUi::RequestChallengeCode() {
  prompt::Ask(out_, colour::Prompt("Code: "));
  return prompt::ReadLine(in_).value_or("");
}

void DefaultSetupUi::ShowChallenge(const std::string& address) {
  prompt::Line(out_);
  prompt::Line(out_, colour::Action("Click on the URL below, or copy and paste it into a browser to authenticate yourself."));
  prompt::Line(out_, "Once you have a code come back and enter it below:");
  prompt::Line(out_);
  prompt::Line(out_, colour::Link(address));
  prompt::Line(out_);
}

void DefaultSetupUi::ShowError(const Error& error) { prompt::Line(out_, colour::Error(error.what())); }

void DefaultSetupUi::ShowInfo(const std::string& message) { prompt::Line(out_, colour::Result(message)); }

Result<std::shared_ptr<UserIdentity>> UserAuthSetup(const Context& ctx, SetupUi* ui) {
  DefaultSetupUi terminal;
  if (ui == nullptr) {
    ui = &terminal;
  }
  auto config = config::static_config::StaticConfig();
  const std::string redirect = config ? config->String("redirecturl") : "";
  const std::string accounts = config ? config->String("accountsaddress") : "";
  if (redirect.empty() || accounts.empty()) {
    Error error("could not read auth urls from config");
    ui->ShowError(error);
    return Fail(std::move(error));
  }
  clientkit::user::Challenge challenge(redirect, accounts);
  auto address = challenge.NewChallengeURL();
  if (!address) {
    Error error(fmt::format("failed to generate challenge URL: {}", address.error().what()));
    ui->ShowError(error);
    return Fail(std::move(error));
  }
  ui->ShowChallenge(*address);
  for (int attempt = 1; attempt <= kMaxChallengeAttempts; ++attempt) {
    const std::string code = ui->RequestChallengeCode();
    auto info = challenge.VerifyCode(ctx, code);
    if (info) {
      return std::shared_ptr<UserIdentity>(NewUserIdentity((*info)->Token()->Raw(), ""));
    }
    ui->ShowError(Error(fmt::format("failed to authenticate agent: {}", info.error().what())));
  }
  ui->ShowInfo("You have exceeded the maximum number of challenge attempts.");
  return Fail("challenge failed");
}

}  // namespace tarvo::auth::setup
