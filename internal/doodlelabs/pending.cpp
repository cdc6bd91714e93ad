/*
 * Collects UCI values in nested maps, with a parallel set of their config names, and writes them
 * out through a configurer as sets followed by commits. The emptiness test and the JSON view
 * decide by the config set whether UCI values exist, so staging has to update both containers
 * together. The band, channel, bandwidth and preset are optionals that take part in the views but
 * are not sent from here.
 */
#include "internal/doodlelabs/pending.h"

#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarvo::doodlelabs {

void pendingConfig::stageUCI(const std::string& config, const std::string& section, const std::string& option,
                             const std::string& value) {
  uciChanges_[config][section][option] = value;
  configs_.insert(config);
}

Status pendingConfig::applyUCI(const Context& ctx, doodlelabs::uciConfigurer& configurer) {
  for (const auto& [config, bySection] : uciChanges_) {
    for (const auto& [section, values] : bySection) {
      // A failure returns before any commit. Sets already sent are not undone here; the next try
      // sends them again.
      if (auto set = configurer.uciSet(ctx, config, section, values); !set) {
        return Fail(std::move(set.error()), "failed to apply staged UCI changes");
      }
    }
  }
  // A separate loop, so that a failing set in a later config leaves the earlier ones uncommitted.
  for (const auto& config : configs_) {
    if (auto commit = configurer.uciCommit(ctx, config); !commit) {
      return Fail(std::move(commit.error()), "failed to commit UCI config: {}", config);
    }
  }
  // Clearing earlier would lose values when a later commit fails.
  uciChanges_.clear();
  configs_.clear();
  return Ok();
}

bool pendingConfig::empty() const { return configs_.empty() && !rfStaged() && !nodesInNetwork; }

std::string pendingConfig::describe() const {
  if (empty()) {
    return "no pending changes";
  }
  std::vector<std::string> parts;
  if (!configs_.empty()) {
    std::size_t count = 0;
    for (const auto& [config, bySection] : uciChanges_) {
      for (const auto& [section, values] : bySection) {
        // Counts distinct options, not calls: staging txpower twice adds one.
        count += values.size();
      }
    }
    parts.push_back(fmt::format("{} UCI change(s) across: {}", count, fmt::join(configs_, ", ")));
  }
  if (rfStaged()) {
    std::string rf = "band_switching:";
    if (rfBand) {
      rf += " band=" + *rfBand;
    }
    if (rfChannel) {
      rf += " channel=" + *rfChannel;
    }
    if (rfBandwidth) {
      rf += " bandwidth=" + *rfBandwidth;
    }
    parts.push_back(std::move(rf));
  }
  if (nodesInNetwork) {
    parts.push_back("nodes_in_network=" + *nodesInNetwork);
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

nlohmann::json pendingConfig::snapshot() const {
  // nlohmann::json keeps object members in name order, which is the order
  // the view shows.
  nlohmann::json out = nlohmann::json::object();
  if (!configs_.empty()) {
    // Unlike the log line, this view carries the option values themselves, keys included.
    out["uci"] = uciChanges_;
  }
  if (rfStaged()) {
    nlohmann::json rf = nlohmann::json::object();
    if (rfBand) {
      rf["band"] = *rfBand;
    }
    if (rfChannel) {
      rf["channel"] = *rfChannel;
    }
    if (rfBandwidth) {
      rf["bandwidth"] = *rfBandwidth;
    }
    out["band_switching"] = std::move(rf);
  }
  if (nodesInNetwork) {
    out["nodes_in_network"] = {{"nodes_in_network", *nodesInNetwork}};
  }
  return out;
}

void pendingConfig::clear() {
  uciChanges_.clear();
  configs_.clear();
  rfBand.reset();
  rfChannel.reset();
  rfBandwidth.reset();
  nodesInNetwork.reset();
}

}  // namespace tarvo::doodlelabs
