/*
 * Checks whether a target band, channel and bandwidth can be used, plans the calls that lead
 * there, and turns such calls into a shell script and the command that launches it. planTransition
 * runs validateFinalRFCombination before it plans anything, so a bad target yields an error and no
 * steps. A caller passes the steps on in bandSwitchMultiStepParams, from which bandSwitchCommand
 * renders, quotes and wraps the script. The functions keep no state and run nothing themselves;
 * they return values or text.
 */
#include "internal/doodlelabs/rf/rf.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corelib/strings/quote.h"

namespace tarvo::doodlelabs::rf {

namespace {

constexpr const char* kDash = "\u2014";

bool contains(const std::vector<std::int64_t>& values, std::int64_t v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

bool insideBand(const models::BandDefinition& band, std::int64_t freq, std::int64_t bandwidth) {
  // Half is a double because odd bandwidths have a half MHz: 5 MHz reaches 2.5 MHz to each side.
  const double half = static_cast<double>(bandwidth) / 2;
  return static_cast<double>(freq) - half >= static_cast<double>(band.BandLowerMHz) &&
         static_cast<double>(freq) + half <= static_cast<double>(band.BandUpperMHz);
}

}  // namespace

std::string formatIntList(const std::vector<std::int64_t>& values) { return fmt::format("{}", fmt::join(values, ", ")); }

std::string formatIntRange(const std::vector<std::int64_t>& values) {
  if (values.empty()) {
    return "";
  }
  for (std::size_t i = 1; i < values.size(); ++i) {
    // One gap, repeat or descent anywhere falls back to the full list: {1, 2, 4} stops at 4. A
    // single value passes the loop and prints as "7-7".
    if (values[i] != values[i - 1] + 1) {
      return formatIntList(values);
    }
  }
  return fmt::format("{}-{}", values.front(), values.back());
}

Status validateFinalRFCombination(const models::BandDefinition& band, std::int64_t channel, std::int64_t bandwidth) {
  const std::string head =
      fmt::format("invalid RF combination: band={}, channel={}, bandwidth={} MHz {} ", band.Submodel, channel, bandwidth, kDash);
  if (!contains(band.Channels, channel)) {
    return Fail("{}channel {} is not valid on this band (valid: {})", head, channel, formatIntRange(band.Channels));
  }
  if (!contains(band.Bandwidths, bandwidth)) {
    return Fail("{}bandwidth {} MHz is not valid on this band (valid: {} MHz)", head, bandwidth,
                formatIntList(band.Bandwidths));
  }
  // A channel can be listed for the band without having a frequency, so the lookup is checked on
  // its own.
  const auto freq = band.ChannelFreqs.find(channel);
  if (freq == band.ChannelFreqs.end()) {
    return Fail("{}channel {} has no defined frequency on this band", head, channel);
  }
  // Touching an edge is allowed. A channel at 915 MHz with 26 MHz spans 902 to 928 and fits a band
  // with exactly those edges.
  const double low = static_cast<double>(freq->second) - static_cast<double>(bandwidth) / 2;
  const double high = static_cast<double>(freq->second) + static_cast<double>(bandwidth) / 2;
  if (low < static_cast<double>(band.BandLowerMHz)) {
    return Fail("{}channel {} ({} MHz) + {} MHz spans {}-{} MHz, below band lower edge of {} MHz", head, channel,
                freq->second, bandwidth, low, high, band.BandLowerMHz);
  }
  if (high > static_cast<double>(band.BandUpperMHz)) {
    return Fail("{}channel {} ({} MHz) + {} MHz spans {}-{} MHz, exceeding band upper edge of {} MHz", head, channel,
                freq->second, bandwidth, low, high, band.BandUpperMHz);
  }
  // This needs its own check because the span fits: 926 MHz with 3 MHz covers 924.5 to 927.5,
  // inside 902 to 928.
  if ((band.Submodel == "RM-915v4-2KM-XW" || band.Submodel == "RM-915v4-2KM-XO") && channel == 1 && bandwidth == 3) {
    return Fail("{}this combination is blocked because the radio cannot reliably exit it", head);
  }
  return Ok();
}

Result<std::vector<scriptCall>> planTransition(const std::vector<models::BandDefinition>& bands,
                                               const std::string& currentBand, std::int64_t currentChannel,
                                               std::int64_t currentBandwidth, const std::string& targetBand,
                                               std::int64_t targetChannel, std::int64_t targetBandwidth) {
  const auto found = std::find_if(bands.begin(), bands.end(),
                                  [&](const models::BandDefinition& b) { return b.Submodel == targetBand; });
  if (found == bands.end()) {
    std::vector<std::string> names;
    for (const auto& b : bands) {
      names.push_back(b.Submodel);
    }
    return Fail("unknown band {}; known: {}", strings::QuoteText(targetBand), fmt::join(names, ", "));
  }
  const models::BandDefinition& band = *found;
  if (auto valid = validateFinalRFCombination(band, targetChannel, targetBandwidth); !valid) {
    return Fail(std::move(valid.error()));
  }
  std::vector<scriptCall> steps;
  const auto step = [&](std::int64_t channel, std::int64_t bandwidth) {
    steps.push_back({targetBand, std::to_string(channel), std::to_string(bandwidth)});
  };
  // These two track where the radio will stand after the steps planned so far.
  std::int64_t channel = currentChannel;
  std::int64_t bandwidth = currentBandwidth;
  if (currentBand != targetBand) {
    step(band.DefaultChannel, band.DefaultBandwidth);
    channel = band.DefaultChannel;
    bandwidth = band.DefaultBandwidth;
  }
  const auto freq = band.ChannelFreqs.find(targetChannel);
  // The target channel is tried at the bandwidth in use, not the target one. Going from 7/26 to
  // 1/3, channel 1 at 26 MHz would start at 2412 - 13 = 2399, below 2400, so 7/3 comes first. If
  // the bandwidth already equals the target, validation has covered this span and no extra step is
  // added.
  if (freq == band.ChannelFreqs.end() || !insideBand(band, freq->second, bandwidth)) {
    step(band.DefaultChannel, targetBandwidth);
    channel = band.DefaultChannel;
    bandwidth = targetBandwidth;
  }
  // The band's defaults may already be the target. The check for planned steps keeps a request
  // that changes nothing at one step.
  if (!steps.empty() && channel == targetChannel && bandwidth == targetBandwidth) {
    return steps;
  }
  step(targetChannel, targetBandwidth);
  return steps;
}

std::string renderBandSwitchScript(const bandSwitchMultiStepParams& p) {
  std::string out = "#!/bin/sh\n";
  out += "# Band switch in steps, started detached so that a step that drops the link\n";
  out += "# does not stop the next; each step's output and status go to the log.\n";
  // The single > starts the log afresh; everything later appends.
  out += fmt::format("echo \"band_switch steps={}\" > {}\n", p.Steps.size(), p.LogPath);
  for (std::size_t i = 0; i < p.Steps.size(); ++i) {
    const std::size_t k = i + 1;
    const scriptCall& s = p.Steps[i];
    if (i > 0) {
      out += fmt::format("sleep {}\n", p.SettleSeconds);
    }
    out += fmt::format("{} {} {} {} >> {} 2>&1\n", p.Script, s.Band, s.Channel, s.Bandwidth, p.LogPath);
    // The status must be saved at once, because the echo that follows would overwrite $?.
    out += fmt::format("R{}=$?\n", k);
    out += fmt::format("echo \"step{} exit=$R{}\" >> {}\n", k, k, p.LogPath);
    // The last step has nothing left to abort, so its status goes to the log but does not change
    // how the script ends.
    if (k < p.Steps.size()) {
      out += fmt::format("if [ \"$R{}\" -ne 0 ]; then\n", k);
      out += fmt::format("  echo \"aborting remaining steps\" >> {}\n", p.LogPath);
      out += fmt::format("  rm -f {}\n", p.ScriptPath);
      out += "  exit 1\n";
      out += "fi\n";
    }
  }
  out += fmt::format("rm -f {}\n", p.ScriptPath);
  return out;
}

std::string shellSingleQuoted(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted string, adds an escaped quote and opens it again. The outer quotes are
      // left to the caller.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string bandSwitchCommand(const bandSwitchMultiStepParams& p) {
  // With '%s' the script is printf's argument, not its format, so percent signs and backslashes in
  // it stay as they are. The && chain starts nothing if writing or chmod fails. As -b puts the
  // script in the background, the command's own status says nothing about how the steps went.
  return fmt::format("printf '%s' '{}' > {} && chmod +x {} && start-stop-daemon -S -b -x {}",
                     shellSingleQuoted(renderBandSwitchScript(p)), p.ScriptPath, p.ScriptPath, p.ScriptPath);
}

}  // namespace tarvo::doodlelabs::rf
