// The echo device's settings section, declared once: the decoder of the
// kind's "settings" object and the schema it publishes.
#pragma once

#include <chrono>
#include <string>

#include "internal/shared/settings/settings.h"

namespace tarvo::echo {

struct Settings {
  // The device's TCP address, "host:port".
  std::string address;
  // How long one request may take, dial to answer.
  std::chrono::milliseconds timeout{};
};

const settings::Spec<Settings>& SettingsSpec();

}  // namespace tarvo::echo
