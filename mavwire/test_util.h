// Test fixtures of the MAVLink library: the embedded common message set as
// a run-time dialect, and small dialects written from XML text.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "mavwire/commands/dialgen/libgen/libgen.h"
#include "mavwire/definitions/definitions.h"
#include "mavwire/dialect.h"
#include "testing/support/temp_dir.h"

namespace tarvo::mavwire::testutil {

// A dialect read from one XML text (no includes).
inline std::shared_ptr<const DialectRT> DialectFromXML(const std::string& xml) {
  tarvo::testing::TempDir dir;
  tarvo::testing::WriteFile(dir / "d.xml", xml);
  auto defs = libgen::XMLToFields(dir / "d.xml", {});
  if (!defs) {
    ADD_FAILURE() << defs.error().what();
    return nullptr;
  }
  auto d = NewDialectRT(static_cast<std::uint64_t>(defs->version), std::move(defs->definitions));
  if (!d) {
    ADD_FAILURE() << d.error().what();
    return nullptr;
  }
  return *d;
}

// The common message set, read once per test program.
inline const std::shared_ptr<const DialectRT>& Common() {
  static const std::shared_ptr<const DialectRT> common = DialectFromXML(std::string(CommonDefinitions()));
  return common;
}

}  // namespace tarvo::mavwire::testutil
