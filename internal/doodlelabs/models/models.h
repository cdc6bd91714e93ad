// What depends on the mesh radio's model rather than on the installation:
// where each setting lives in the radio's UCI store, the transmit power
// limits, the nodes-in-network presets, the radio's paths and band-switch
// script, the voltage divisor, the manufacturer's login, and the band
// templates of the radio's submodels. Built once, read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::doodlelabs::models {

inline constexpr std::string_view ModelRM1700 = "RM-1700";

// One location in the radio's UCI store; the section may be anonymous
// ("@system[0]").
struct UCIPath {
  std::string Config;
  std::string Section;
  std::string Option;
  bool operator==(const UCIPath&) const = default;
};

// A boolean as UCI writes it.
struct UCIBool {
  bool value = false;
  std::string String() const { return value ? "1" : "0"; }
};

// One preset of the nodes-in-network setting, for Min to Max nodes.
struct NodesBucket {
  std::string Name;
  std::int64_t Min = 0;
  std::int64_t Max = 0;
  std::string TPCInterval;
  std::string OGMInterval;
  std::string RTS;
  std::string SoundingInterval;
};

// One band of one submodel.
struct BandDefinition {
  std::string Submodel;
  std::vector<std::string> Aliases;
  std::vector<std::int64_t> Channels;    // ascending
  std::vector<std::int64_t> Bandwidths;  // MHz, ascending
  std::map<std::int64_t, std::int64_t> ChannelFreqs;  // channel to centre MHz
  std::int64_t BandLowerMHz = 0;
  std::int64_t BandUpperMHz = 0;
  std::int64_t DefaultChannel = 0;
  std::int64_t DefaultBandwidth = 0;
};

struct DeviceModel {
  std::string Name;
  UCIPath Distance;
  UCIPath Channel;
  UCIPath Bandwidth;
  UCIPath TXPower;
  UCIPath HTMode;
  UCIPath TPCEnabled;
  UCIPath TPCAggressive;
  UCIPath RTS;
  UCIPath MeshID;
  UCIPath MeshKey;
  std::int64_t TXPowerMin = 0;
  std::int64_t TXPowerMax = 0;
  UCIPath Submodel;
  UCIPath QDetection;
  UCIPath DiversityRates;
  UCIPath SoundingInterval;
  UCIPath NodesInNetwork;
  UCIPath TPCIntervalMs;
  UCIPath OGMIntervalMs;
  std::vector<NodesBucket> NodesInNetworkBuckets;
  std::string BandSwitchingScript;
  std::string BandSwitchLogPath;
  std::string BandSwitchScriptPath;
  std::string LinkStatusPath;
  std::string MACAddressPath;
  std::string PancakePath;
  double VINDivisor = 0;
  std::chrono::milliseconds BandSwitchSettleTime{0};
  // The manufacturer's login: used only when no radio credentials are
  // stored, never logged or shown.
  std::string DefaultUsername;
  std::string DefaultPassword;

  // The band of each submodel name, in the input's order and with its
  // repeats; an unknown name fails the whole call.
  Result<std::vector<BandDefinition>> BuildBandDefinitions(const std::vector<std::string>& submodels) const;

  struct NodesChoice {
    std::string Name;
    NodesBucket Bucket;
  };
  // A preset by its exact name, or the first preset whose range holds the
  // input's number.
  Result<NodesChoice> ResolveNodesInNetwork(std::string_view input) const;
};

// The model table, by name.
const std::map<std::string, DeviceModel, std::less<>>& Models();
// The band templates, by submodel name (Submodel empty in a template).
const std::map<std::string, BandDefinition, std::less<>>& BandTemplates();

// The submodel of the first band whose submodel or alias is the input,
// trimmed and compared without case.
Result<std::string> ResolveBandAlias(const std::vector<BandDefinition>& bands, std::string_view input);

}  // namespace tarvo::doodlelabs::models
