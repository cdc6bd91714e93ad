/*
 * Builds the tables of radio models and band templates, and resolves a caller's text against them.
 * Both tables are made on first use and then shared read-only. A template carries no submodel
 * name, because two submodels share each one; BuildBandDefinitions copies it and fills the name
 * in. ResolveBandAlias expects such filled copies, since the submodel name is what it matches
 * first and what it returns. Lookups that fail answer with an error, which for an unknown name
 * lists the valid ones.
 */
#include "internal/doodlelabs/models/models.h"

#include <charconv>
#include <utility>

#include <fmt/core.h>

#include "corelib/strings/quote.h"
#include "corelib/strings/strings.h"

namespace tarvo::doodlelabs::models {

namespace {

// Both ends are included; a first above last gives an empty list.
std::vector<std::int64_t> Range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (std::int64_t c = first; c <= last; ++c) {
    out.push_back(c);
  }
  return out;
}

// A band whose channel c lies at base + step * c MHz.
BandDefinition Template(std::vector<std::string> aliases, std::int64_t first, std::int64_t last,
                        std::vector<std::int64_t> bandwidths, std::int64_t base, std::int64_t step, std::int64_t lower,
                        std::int64_t upper, std::int64_t defaultChannel) {
  BandDefinition band;
  band.Aliases = std::move(aliases);
  band.Channels = Range(first, last);
  band.Bandwidths = std::move(bandwidths);
  // The frequencies are derived from the channel list, so the map has exactly the listed channels
  // as keys. With base 927 and step -1, channel 12 lies at 915 MHz and a higher channel means a
  // lower frequency; with base 2407 and step 5, channel 7 lies at 2442 MHz.
  for (const auto c : band.Channels) {
    band.ChannelFreqs[c] = base + step * c;
  }
  band.BandLowerMHz = lower;
  band.BandUpperMHz = upper;
  band.DefaultChannel = defaultChannel;
  // Shared by all templates, so each bandwidth list passed in has to contain 10, as the three
  // below do.
  band.DefaultBandwidth = 10;
  return band;
}

std::map<std::string, BandDefinition, std::less<>> MakeBandTemplates() {
  const BandDefinition b900 = Template({"900", "915", "900mhz", "915mhz"}, 1, 23, {3, 5, 10, 20, 26}, 927, -1, 902,
                                       928, 12);
  const BandDefinition b2450 = Template({"2400", "2.4", "2400mhz", "2.4ghz"}, 1, 13, {3, 5, 10, 15, 20, 26}, 2407, 5,
                                        2400, 2484, 7);
  const BandDefinition b2455 = Template({"2455", "2.455", "2455mhz", "2.455ghz"}, 2, 99, {3, 5, 10, 15, 20, 26},
                                        2399, 1, 2400, 2500, 51);
  // Each template is copied into two entries, so the two submodels of a pair differ only in their
  // key until a name is filled in.
  return {
      {"RM-915v4-2KM-XW", b900},   {"RM-915v4-2KM-XO", b900},   {"RM-2450v4-2KM-XW", b2450},
      {"RM-2450v4-2KM-XO", b2450}, {"RM-2455v4-2KM-XW", b2455}, {"RM-2455v4-2KM-XO", b2455},
  };
}

DeviceModel MakeRM1700() {
  DeviceModel m;
  m.Name = std::string(ModelRM1700);
  m.Distance = {"wireless", "radio0", "distance"};
  m.Channel = {"wireless", "radio0", "channel"};
  m.Bandwidth = {"wireless", "radio0", "chanbw"};
  m.TXPower = {"wireless", "radio0", "txpower"};
  m.HTMode = {"wireless", "radio0", "htmode"};
  m.TPCEnabled = {"wireless", "radio0", "dynamic_txpower"};
  m.TPCAggressive = {"wireless", "radio0", "dynamic_txpower_aggr"};
  m.RTS = {"wireless", "radio0", "rts"};
  m.MeshID = {"wireless", "wifi0", "mesh_id"};
  m.MeshKey = {"wireless", "wifi0", "key"};
  m.TXPowerMin = 1;
  m.TXPowerMax = 32;
  m.Submodel = {"system", "@system[0]", "submodel"};
  m.QDetection = {"diffserv", "@qdetection[0]", "qdetection_enabled"};
  m.DiversityRates = {"diffserv", "@general[0]", "diversity_rates"};
  m.SoundingInterval = {"ath9k_tpcd", "general", "sounding_interval"};
  m.NodesInNetwork = {"simpleconfig", "@commonholders[0]", "nodes_in_network"};
  m.TPCIntervalMs = {"simpleconfig", "@commonholders[0]", "tpc_interval_in_ms"};
  m.OGMIntervalMs = {"simpleconfig", "@commonholders[0]", "ogm_interval_in_ms"};
  // The fields are positional: name, lowest and highest node count, then the TPC interval, OGM
  // interval, RTS and sounding interval as text. The ranges join without gap or overlap from 1 to
  // 100, and ResolveNodesInNetwork takes the first that fits, so an edit to one bound usually
  // needs its neighbour changed too.
  m.NodesInNetworkBuckets = {
      {"1_to_2", 1, 2, "500", "1000", "2347", "5"},
      {"3_to_5", 3, 5, "1000", "500", "500", "10"},
      {"6_to_10", 6, 10, "5000", "2000", "500", "50"},
      {"11_to_100", 11, 100, "10000", "5000", "500", "100"},
  };
  m.BandSwitchingScript = "/usr/share/simpleconfig/band_switching.sh";
  m.BandSwitchLogPath = "/tmp/band_switch.log";
  m.BandSwitchScriptPath = "/tmp/band_switch.sh";
  m.LinkStatusPath = "/tmp/linkstate_current.json";
  m.MACAddressPath = "/sys/class/net/wlan0/address";
  m.PancakePath = "/tmp/run/pancake.txt";
  m.VINDivisor = 20.2;
  m.BandSwitchSettleTime = std::chrono::seconds(6);
  m.DefaultUsername = "user";
  // The manufacturer's factory login; the component takes it only as the
  // default of its "defaultPassword" setting.
  m.DefaultPassword = "QuillFernBeacons";
  return m;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) {
      out += ", ";
    }
    out += n;
  }
  return out;
}

}  // namespace

const std::map<std::string, BandDefinition, std::less<>>& BandTemplates() {
  // The static initialization runs once even with concurrent first calls. The map is held by a
  // pointer that is not deleted, so references to it stay valid while other static objects are
  // destroyed at exit.
  static const auto* templates = new std::map<std::string, BandDefinition, std::less<>>(MakeBandTemplates());
  return *templates;
}

const std::map<std::string, DeviceModel, std::less<>>& Models() {
  static const auto* models = new std::map<std::string, DeviceModel, std::less<>>{{std::string(ModelRM1700), MakeRM1700()}};
  return *models;
}

// An empty input gives an empty list, not an error. On an unknown name the bands collected so far
// are dropped, so a caller gets the full list or none.
Result<std::vector<BandDefinition>> DeviceModel::BuildBandDefinitions(const std::vector<std::string>& submodels) const {
  std::vector<BandDefinition> out;
  for (const auto& name : submodels) {
    const auto it = BandTemplates().find(name);
    if (it == BandTemplates().end()) {
      std::vector<std::string> known;
      for (const auto& [key, band] : BandTemplates()) {
        known.push_back(key);
      }
      return Fail("unknown submodel {}; known submodels: {}", strings::QuoteText(name), JoinNames(known));
    }
    // A copy is needed here, as the template is shared and must keep its empty Submodel.
    BandDefinition band = it->second;
    band.Submodel = name;
    out.push_back(std::move(band));
  }
  return out;
}

Result<DeviceModel::NodesChoice> DeviceModel::ResolveNodesInNetwork(std::string_view input) const {
  // Names are tried before numbers, because a name such as "3_to_5" starts with a digit but is no
  // number.
  for (const auto& bucket : NodesInNetworkBuckets) {
    if (bucket.Name == input) {
      return NodesChoice{bucket.Name, bucket};
    }
  }
  std::string_view digits = input;
  // from_chars does not accept a leading plus sign, so one is removed first: "+4" is read as 4 and
  // gives "3_to_5".
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Parsing must use up the whole text, so "12x" fails, as does a number too large for 64 bits.
  // The last test refuses "+-4", which would otherwise pass as -4 once its plus sign is gone.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (input.size() > 1 && input[0] == '+' && input[1] == '-')) {
    std::vector<std::string> names;
    for (const auto& bucket : NodesInNetworkBuckets) {
      names.push_back(bucket.Name);
    }
    return Fail("nodes_in_network must be a number or one of: {}; got {}", JoinNames(names),
                strings::QuoteText(input));
  }
  // Both bounds count, so 5 gives "3_to_5" and 6 gives "6_to_10". Zero, negative numbers and those
  // above 100 fit no bucket and reach the range error below.
  for (const auto& bucket : NodesInNetworkBuckets) {
    if (bucket.Min <= n && n <= bucket.Max) {
      return NodesChoice{bucket.Name, bucket};
    }
  }
  return Fail("nodes_in_network {} is out of range", n);
}

Result<std::string> ResolveBandAlias(const std::vector<BandDefinition>& bands, std::string_view input) {
  const std::string wanted = strings::ToLower(strings::Trim(input));
  // The order of bands decides between equals: the two submodels of a pair have the same aliases,
  // so " 915MHz " gives whichever comes first in the list. Put the preferred submodel first, or
  // pass the full submodel name to pick the other.
  for (const auto& band : bands) {
    if (strings::ToLower(band.Submodel) == wanted) {
      return band.Submodel;
    }
    for (const auto& alias : band.Aliases) {
      if (strings::ToLower(alias) == wanted) {
        return band.Submodel;
      }
    }
  }
  std::vector<std::string> names;
  for (const auto& band : bands) {
    names.push_back(band.Submodel);
  }
  // Quotes the input as given, untrimmed, so that stray spaces show in the message.
  return Fail("unknown band {}; valid submodels: {}", strings::QuoteText(input), JoinNames(names));
}

}  // namespace tarvo::doodlelabs::models
