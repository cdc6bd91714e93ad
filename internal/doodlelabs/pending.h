// The radio configuration staged by the setting services ("commit" false)
// until "pending-changes/commit": UCI option values by config, section and
// option, and apart from them a band, channel and bandwidth and a
// nodes-in-network preset. It lives in memory only, for one run of the
// component; none of its operations locks, every caller holds the
// component's radio configuration lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/doodlelabs/ubus/uci.h"

namespace tarvo::doodlelabs {

class pendingConfig {
 public:
  using options = std::map<std::string, std::string>;
  using sections = std::map<std::string, options>;

  // A later value of the same option replaces the earlier one.
  void stageUCI(const std::string& config, const std::string& section, const std::string& option,
                const std::string& value);
  // One set per config and section with all its options, then one commit
  // per config, both in name order. On success the UCI values are gone; on
  // any failure every value stays staged. The band, channel, bandwidth and
  // preset are not touched.
  Status applyUCI(const Context& ctx, doodlelabs::uciConfigurer& configurer);
  // Nothing staged at all.
  bool empty() const;
  // One line for the log: the count of staged options and their configs,
  // the band switch, the preset; never a value of a UCI option.
  std::string describe() const;
  // What the view service shows; {} when nothing is staged.
  nlohmann::json snapshot() const;
  void clear();

  const std::map<std::string, sections>& uciChanges() const { return uciChanges_; }
  const std::set<std::string>& configs() const { return configs_; }

  std::optional<std::string> rfBand;
  std::optional<std::string> rfChannel;
  std::optional<std::string> rfBandwidth;
  std::optional<std::string> nodesInNetwork;

 private:
  bool rfStaged() const { return rfBand || rfChannel || rfBandwidth; }

  std::map<std::string, sections> uciChanges_;
  // Always the configs of uciChanges_.
  std::set<std::string> configs_;
};

}  // namespace tarvo::doodlelabs
