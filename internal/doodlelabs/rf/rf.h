// The mesh radio's RF plan: whether a band, channel and bandwidth fit the
// band's channels and edges, the up to three steps that take the radio from
// where it is to there without leaving the band on the way, and the shell
// script that runs those steps on the radio detached from the agent's call,
// so that a step that drops the link does not stop the next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "internal/doodlelabs/models/models.h"

namespace tarvo::doodlelabs::rf {

// One call of the radio's band switching command.
struct scriptCall {
  std::string Band;
  std::string Channel;    // decimal
  std::string Bandwidth;  // MHz, decimal
  bool operator==(const scriptCall&) const = default;
};

// "1, 2, 3"
std::string formatIntList(const std::vector<std::int64_t>& values);
// "1-13" for a run of consecutive integers, formatIntList otherwise, "" for
// none.
std::string formatIntRange(const std::vector<std::int64_t>& values);

// The first check the triple fails, in order: the channel, the bandwidth,
// the channel's frequency, the lower and the upper band edge (both
// inclusive), the one blocked 900 MHz triple.
Status validateFinalRFCombination(const models::BandDefinition& band, std::int64_t channel, std::int64_t bandwidth);

// The steps from the current triple to the target one: to the target band's
// defaults on a band change, then to the target bandwidth on the default
// channel when the target channel at the bandwidth in use would leave the
// band, then to the target; at least one step.
Result<std::vector<scriptCall>> planTransition(const std::vector<models::BandDefinition>& bands,
                                               const std::string& currentBand, std::int64_t currentChannel,
                                               std::int64_t currentBandwidth, const std::string& targetBand,
                                               std::int64_t targetChannel, std::int64_t targetBandwidth);

struct bandSwitchMultiStepParams {
  std::vector<scriptCall> Steps;
  std::string Script;      // the radio's command
  std::string LogPath;
  std::string ScriptPath;  // where the script is written on the radio
  std::int64_t SettleSeconds = 0;
};

// The script, line by line. Band, channel and bandwidth are written as bare
// words: they come only from the band list and from integers.
std::string renderBandSwitchScript(const bandSwitchMultiStepParams& params);
// text inside single quotes for the shell: each ' becomes '\''.
std::string shellSingleQuoted(const std::string& text);
// The shell line that writes the script to its path, makes it executable and
// starts it in the background with start-stop-daemon.
std::string bandSwitchCommand(const bandSwitchMultiStepParams& params);

}  // namespace tarvo::doodlelabs::rf
