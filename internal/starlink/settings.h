// The "starlink" kind's settings, declared once: the decoder of the
// instance's "settings" object and the document the kind publishes for it.
#pragma once

#include <string>

#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::starlink {

struct Settings {
  // The instance name; empty: the registry's.
  std::string Name;
  // The dish's gRPC target; empty: the dish's default address.
  std::string Address;
};

// A value that is not a text, or an empty text, counts as absent.
const settings::Spec<Settings>& SettingsSpec();

}  // namespace tarvo::kinds::starlink
