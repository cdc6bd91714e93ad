/*
 * Shortens a path by reordering its nodes with simulated annealing, then makes one greedy two-opt
 * sweep over the best order found. RefinePath and RefineIDs load the node ids into ids_ and call
 * refine, which works on positions in that list; the callers turn the positions back into nodes or
 * ids. The first two positions keep their nodes throughout, while the last one may change. Lengths
 * come from the caller's function, and its failures are passed up with context added at each
 * level.
 */
#include "corelib/graph/traverse/spatial/shortest-path/refinement/refinement.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/clock.h"
#include "corelib/core/random.h"
#include "corelib/duration/duration.h"

namespace tarvo::graph::traverse::spatial::shortest_path::refinement {

const ErrorKind ErrPathTooSmall("simulated annealing requires at least 4 nodes in path to refine");

namespace {

// With these three defaults the schedule runs for about 24,400 iterations, as 2 * 0.9995^n has to
// fall below 0.00001.
constexpr double kDefaultStartTemperature = 2;
constexpr double kDefaultExitTemperature = 0.00001;
constexpr double kDefaultCoolingRate = 0.9995;

// Advances the caller's state, so repeated calls on one seed give different words.
std::uint64_t SplitMix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// xoshiro256**: 32 bytes of state, one per refinement.
class Generator {
 public:
  // The four words come from distinct states through a one-to-one mix, so they cannot all be zero,
  // a state xoshiro would never leave.
  explicit Generator(std::uint64_t seed) {
    for (auto& word : state_) {
      word = SplitMix64(seed);
    }
  }
  std::uint64_t Next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // Uniform in [0, n) for n > 0, without modulo bias: draws below 2^64 mod n
  // are drawn again.
  std::size_t Below(std::size_t n) {
    const std::uint64_t bound = n;
    // Unsigned wraparound makes 0 - bound equal to 2^64 - n, whose remainder is 2^64 mod n. For n
    // = 3 the threshold is 1, so just the draw 0 is repeated; for n = 1 it is 0 and the first draw
    // is taken.
    const std::uint64_t threshold = (0 - bound) % bound;
    for (;;) {
      const std::uint64_t x = Next();
      if (x >= threshold) {
        return static_cast<std::size_t>(x % bound);
      }
    }
  }
  // Uniform in [0, 1) with 53 random bits.
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};

// The iterations the schedule runs, or an error when it cannot be run.
Result<std::int64_t> ScheduleLength(const SimulatedAnnealingParams& p) {
  // Comparisons with NaN are false, so a NaN would otherwise run the loop below to its limit and
  // give a misleading message.
  if (!std::isfinite(p.StartTemperature) || !std::isfinite(p.ExitTemperature) || !std::isfinite(p.CoolingRate)) {
    return Fail("invalid simulated annealing parameters: every parameter must be finite");
  }
  // Repeats the cooling of refine step by step, in the same order of multiply and test, so
  // rounding cannot make the two counts differ. Start 1, rate 0.5 and exit 0.5 give 2: 0.5 is not
  // below the exit, 0.25 is.
  double temperature = p.StartTemperature;
  for (std::int64_t n = 1; n <= kMaxIterations; ++n) {
    temperature *= p.CoolingRate;
    if (temperature < p.ExitTemperature) {
      return n;
    }
  }
  return Fail("invalid simulated annealing parameters: the schedule runs more than {} iterations", kMaxIterations);
}

// Each call replaces ids_, which the helpers read, so one refiner must not run two refinements at
// the same time.
class simulatedAnnealingRefiner final : public PathRefiner {
 public:
  simulatedAnnealingRefiner(const SimulatedAnnealingParams& params, PathLengthFunc length,
                            std::optional<std::uint64_t> seed)
      : params_(params), length_(std::move(length)), seed_(seed) {}

  Result<RefinedPath> RefinePath(const Context& ctx, const NodeReadIter& path) override;
  Result<RefinedIDs> RefineIDs(const Context& ctx, std::vector<std::string> ids) override;

 private:
  using Order = std::vector<std::size_t>;
  struct Refined {
    Order order;
    RefinementResults results;
  };
  // The refinement of the order ids_ holds, as positions in it.
  Result<Refined> refine(const Context& ctx);

  // a and b are places in order, not in ids_: with order {0, 2, 1}, places 1 and 2 measure from
  // ids_[2] to ids_[1].
  Result<double> d(const Context& ctx, const Order& order, std::size_t a, std::size_t b) const {
    return length_(ctx, ids_[order[a]], ids_[order[b]]);
  }
  Result<double> pathLength(const Context& ctx, const Order& order) const;
  Result<double> calculateTwoOptSwapDelta(const Context& ctx, const Order& order, std::size_t i,
                                          std::size_t j) const;
  // Reverses places i to j, both included, hence the + 1 on the end iterator: {0, 1, 2, 3, 4, 5}
  // with i = 2 and j = 4 becomes {0, 1, 4, 3, 2, 5}.
  static Order performSwap(const Order& order, std::size_t i, std::size_t j) {
    Order swapped = order;
    std::reverse(swapped.begin() + static_cast<std::ptrdiff_t>(i), swapped.begin() + static_cast<std::ptrdiff_t>(j) + 1);
    return swapped;
  }
  Error swapFailure(Error cause, const Order& order, std::size_t i, std::size_t j) const {
    return Error("error checking two-opt swap between nodes: " + ids_[order[i]] + " and " + ids_[order[j]],
                 Error("error calculating two-opt swap delta", std::move(cause)));
  }
  struct FinalPass {
    Order order;
    double length = 0;
    std::int64_t adopted = 0;
  };
  Result<FinalPass> finalTwoOpt(const Context& ctx, Order best) const;

  SimulatedAnnealingParams params_;
  PathLengthFunc length_;
  std::optional<std::uint64_t> seed_;
  std::vector<std::string> ids_;
};

Result<double> simulatedAnnealingRefiner::pathLength(const Context& ctx, const Order& order) const {
  double total = 0;
  for (std::size_t k = 1; k < order.size(); ++k) {
    auto step = d(ctx, order, k - 1, k);
    if (!step) {
      return Fail(std::move(step.error()), "error finding node to node length from {} to {}", ids_[order[k - 1]],
                  ids_[order[k]]);
    }
    total += *step;
  }
  return total;
}

// Gives the change in length from reversing places i to j by measuring just the steps at the two
// borders. For {0, 1, 2, 3, 4} with i = 2 and j = 3, steps 1-2 and 3-4 give way to 1-3 and 2-4.
// The steps inside are walked the other way and left out, so the result relies on a length that is
// the same in both directions.
Result<double> simulatedAnnealingRefiner::calculateTwoOptSwapDelta(const Context& ctx, const Order& order,
                                                                   std::size_t i, std::size_t j) const {
  const std::size_t n = order.size();
  double before = 0;
  double after = 0;
  if (i >= 1) {
    auto first = d(ctx, order, i - 1, i);
    if (!first) {
      return Fail(std::move(first.error()), "error calculating initial first edge length");
    }
    before += *first;
  }
  // A range that reaches the last place has no step after it; the path is open, so nothing links
  // its end back to the start.
  if (j < n - 1) {
    auto second = d(ctx, order, j, j + 1);
    if (!second) {
      return Fail(std::move(second.error()), "error calculating initial second edge length");
    }
    before += *second;
  }
  if (i >= 1) {
    auto first = d(ctx, order, i - 1, j);
    if (!first) {
      return Fail(std::move(first.error()), "error calculating new first edge length");
    }
    after += *first;
  }
  if (j < n - 1) {
    auto second = d(ctx, order, i, j + 1);
    if (!second) {
      return Fail(std::move(second.error()), "error calculating new second edge length");
    }
    after += *second;
  }
  return after - before;
}

Result<simulatedAnnealingRefiner::FinalPass> simulatedAnnealingRefiner::finalTwoOpt(const Context& ctx,
                                                                                    Order best) const {
  // Measured afresh instead of taken from the annealing, whose running length gathers a rounding
  // error with each accepted delta.
  auto length = pathLength(ctx, best);
  if (!length) {
    return Fail(std::move(length.error()), "error calculating initial path length for final two-opt refinement");
  }
  FinalPass pass{std::move(best), *length, 0};
  const std::size_t n = pass.order.size();
  // Each pair is tried once, against the order as changed so far; an adopted swap does not send
  // the sweep back to earlier pairs.
  for (std::size_t i = 2; i + 1 < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (auto status = ctx.status(); !status) {
        return Fail(std::move(status.error()));
      }
      auto delta = calculateTwoOptSwapDelta(ctx, pass.order, i, j);
      if (!delta) {
        return Fail(swapFailure(std::move(delta.error()), pass.order, i, j));
      }
      // The second test drops gains lost in rounding: at a length of 1e16, a delta of -0.5 leaves
      // the sum unchanged and would count as an improvement without shortening anything.
      if (*delta < 0 && pass.length + *delta < pass.length) {
        pass.order = performSwap(pass.order, i, j);
        pass.length += *delta;
        ++pass.adopted;
      }
    }
  }
  return pass;
}

Result<RefinedPath> simulatedAnnealingRefiner::RefinePath(const Context& ctx, const NodeReadIter& path) {
  const std::vector<NodeReadAccessor> nodes = path.Slice();
  ids_.clear();
  // Filled in the order of nodes, so a position in ids_ also picks the matching accessor below,
  // even when an id occurs twice.
  for (const auto& node : nodes) {
    ids_.push_back(node.ID());
  }
  auto refined = refine(ctx);
  if (!refined) {
    return std::unexpected(std::move(refined.error()));
  }
  std::vector<NodeReadAccessor> ordered;
  ordered.reserve(nodes.size());
  for (std::size_t index : refined->order) {
    ordered.push_back(nodes[index]);
  }
  return RefinedPath{NodeReadAccessorsToIter(std::move(ordered)), std::move(refined->results)};
}

Result<RefinedIDs> simulatedAnnealingRefiner::RefineIDs(const Context& ctx, std::vector<std::string> ids) {
  ids_ = std::move(ids);
  auto refined = refine(ctx);
  if (!refined) {
    return std::unexpected(std::move(refined.error()));
  }
  RefinedIDs out{{}, std::move(refined->results)};
  out.Path.reserve(ids_.size());
  for (std::size_t index : refined->order) {
    out.Path.push_back(ids_[index]);
  }
  return out;
}

Result<simulatedAnnealingRefiner::Refined> simulatedAnnealingRefiner::refine(const Context& ctx) {
  const auto started = core::SteadyClock::now();
  double temperature = params_.StartTemperature;
  // With a given seed the generator starts over at each call, so the same input and lengths repeat
  // the same draws.
  Generator random(seed_.value_or(core::Random64()));

  const std::size_t n = ids_.size();
  // Also guards the draws below: fewer than 4 nodes would leave Below(n - 3) with zero or a
  // wrapped value.
  if (n < 4) {
    return Fail(ErrPathTooSmall);
  }
  if (auto schedule = ScheduleLength(params_); !schedule) {
    return Fail(std::move(schedule.error()));
  }
  Order current(n);
  for (std::size_t k = 0; k < n; ++k) {
    current[k] = k;
  }
  Order best = current;

  auto original = pathLength(ctx, current);
  if (!original) {
    return Fail(std::move(original.error()), "error calculating original path length");
  }
  RefinementResults results;
  results.OriginalPathLength = *original;
  results.NumNodes = static_cast<std::int64_t>(n);
  double currentLength = *original;
  double bestLength = *original;

  for (;;) {
    if (auto status = ctx.status(); !status) {
      return Fail(std::move(status.error()));
    }
    // i uniform over 2 .. n-2 and, given i, j uniform over i+1 .. n-1.
    const std::size_t k = random.Below(n - 3);
    const std::size_t i = k + 2;
    // For n = 5, k is 0 or 1: k = 0 gives i = 2 with j = 3 or 4, and k = 1 gives i = 3 with j = 4.
    // For n = 4 the sole pair is 2 and 3.
    const std::size_t j = k + 3 + random.Below(n - k - 3);

    auto delta = calculateTwoOptSwapDelta(ctx, current, i, j);
    if (!delta) {
      return Fail(swapFailure(std::move(delta.error()), current, i, j));
    }
    const double newLength = currentLength + *delta;
    // A shorter path gets 1.0, which beats any draw below 1. A longer one gets less as the
    // temperature falls: 0.5 longer passes with about 0.78 at temperature 2, but with about 0.007
    // at 0.1.
    const double probability =
        currentLength > newLength ? 1.0 : std::exp((currentLength - newLength) / temperature);
    if (probability > random.Unit()) {
      if (newLength < currentLength) {
        ++results.NumImprovements;
      } else {
        // A swap that leaves the length equal lands here too, as exp(0) is 1 and it is accepted.
        ++results.NumWorseAccepted;
      }
      current = performSwap(current, i, j);
      currentLength = newLength;
      // The best order is kept apart because current may move on to longer paths and not come
      // back.
      if (currentLength < bestLength) {
        best = current;
        bestLength = currentLength;
      }
    }
    // Cooling comes before the exit test, so at least one iteration runs and the reported exit
    // temperature lies below the limit.
    temperature *= params_.CoolingRate;
    ++results.Iterations;
    if (temperature < params_.ExitTemperature) {
      break;
    }
  }

  auto pass = finalTwoOpt(ctx, std::move(best));
  if (!pass) {
    return Fail(std::move(pass.error()), "error performing final two-opt refinement");
  }
  results.RefinedPathLength = pass->length;
  // Swaps adopted in the final sweep count as improvements, though they are not part of
  // Iterations.
  results.NumImprovements += pass->adopted;
  results.TemperatureOnExit = temperature;
  results.TimeTaken = duration::Format(
      std::chrono::duration_cast<std::chrono::nanoseconds>(core::SteadyClock::now() - started));

  return Refined{std::move(pass->order), std::move(results)};
}

}  // namespace

void FillDefaults(SimulatedAnnealingParams& params) {
  // Written as a negated comparison so that NaN, which fails every comparison, gets the default as
  // well.
  if (!(params.StartTemperature > 0)) {
    params.StartTemperature = kDefaultStartTemperature;
  }
  // Needs the start temperature settled first, as it compares with it: start 5 and exit 7 turn the
  // exit into 0.00001.
  if (!(params.ExitTemperature > 0) || !(params.ExitTemperature < params.StartTemperature)) {
    params.ExitTemperature = kDefaultExitTemperature;
  }
  if (!(params.CoolingRate > 0) || !(params.CoolingRate < 1)) {
    params.CoolingRate = kDefaultCoolingRate;
  }
}

std::string RefinementResultsToJSON(const RefinementResults& results) {
  const nlohmann::json object = {
      {"timeTaken", results.TimeTaken},
      {"originalPathLength", results.OriginalPathLength},
      {"refinedPathLength", results.RefinedPathLength},
      {"iterations", results.Iterations},
      {"numNodes", results.NumNodes},
      {"numImprovements", results.NumImprovements},
      {"numWorseAccepted", results.NumWorseAccepted},
      {"temperatureOnExit", results.TemperatureOnExit},
  };
  return canonical_json::LenientDump(object);
}

// Takes the parameters as they are, without FillDefaults; a schedule that cannot run shows up as
// an error when a path is refined.
std::unique_ptr<PathRefiner> NewSimulatedAnnealingPathRefiner(const SimulatedAnnealingParams& params,
                                                              PathLengthFunc length,
                                                              std::optional<std::uint64_t> seed) {
  return std::make_unique<simulatedAnnealingRefiner>(params, std::move(length), seed);
}

}  // namespace tarvo::graph::traverse::spatial::shortest_path::refinement
