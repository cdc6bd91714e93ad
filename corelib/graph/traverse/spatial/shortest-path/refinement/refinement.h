// Shortening an open visiting order by simulated annealing over segment
// reversals, followed by one pass of plain reversals.
//
// An order's length is the sum of the node-to-node lengths of consecutive
// nodes (no return to the start). Each annealing iteration reverses a random
// segment i..j with 2 <= i < j (the first two nodes never move), accepts a
// shorter order always and a longer one with probability
// exp(-increase / temperature), and cools the temperature by the cooling
// rate until it falls below the exit temperature. The best order met then
// goes through a single pass of every reversal i..j that shortens it.
//
// The iteration count depends only on the three parameters (24,407 with the
// defaults). Its work is bounded, whether it runs inside its caller's
// transaction or outside any: a schedule of more than kMaxIterations iterations and
// non-finite parameters are refused, and the context is checked at every
// iteration and every step of the final pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"

namespace tarvo::graph::traverse::spatial::shortest_path::refinement {

// "simulated annealing requires at least 4 nodes in path to refine"
extern const ErrorKind ErrPathTooSmall;

inline constexpr std::int64_t kMaxIterations = 1'000'000;

// The annealing schedule; a value outside its range takes its default (see
// FillDefaults).
struct SimulatedAnnealingParams {
  double StartTemperature = 0;  // "startTemperature", default 2
  double ExitTemperature = 0;   // "exitTemperature", default 0.00001
  double CoolingRate = 0;       // "coolingRate", default 0.9995
};

// In this order: a start temperature not above 0 becomes 2; an exit
// temperature not above 0 or not below the (defaulted) start temperature
// becomes 0.00001; a cooling rate not above 0 or not below 1 becomes 0.9995.
// NaN values are not in range and take their defaults.
void FillDefaults(SimulatedAnnealingParams& params);

// The statistics of one refinement.
struct RefinementResults {
  std::string TimeTaken;              // "timeTaken", a duration text
  double OriginalPathLength = 0;      // "originalPathLength"
  double RefinedPathLength = 0;       // "refinedPathLength"
  std::int64_t Iterations = 0;        // "iterations"
  std::int64_t NumNodes = 0;          // "numNodes"
  std::int64_t NumImprovements = 0;   // "numImprovements"
  std::int64_t NumWorseAccepted = 0;  // "numWorseAccepted"
  double TemperatureOnExit = 0;       // "temperatureOnExit"
};

// The statistics as their JSON object text, keys as above.
std::string RefinementResultsToJSON(const RefinementResults& results);

// The length between two nodes, by id.
using PathLengthFunc =
    std::function<Result<double>(const Context& ctx, const std::string& from, const std::string& to)>;

struct RefinedPath {
  NodeReadIter Path;
  RefinementResults Results;
};
struct RefinedIDs {
  std::vector<std::string> Path;
  RefinementResults Results;
};

class PathRefiner {
 public:
  virtual ~PathRefiner() = default;
  // The refined order and its statistics. Fewer than 4 nodes: ErrPathTooSmall
  // (the caller keeps its order). Refused schedules fail with "invalid
  // simulated annealing parameters: ...".
  virtual Result<RefinedPath> RefinePath(const Context& ctx, const NodeReadIter& path) = 0;
  // The same over node ids: no accessor is kept, so it runs outside any
  // transaction when its length function does.
  virtual Result<RefinedIDs> RefineIDs(const Context& ctx, std::vector<std::string> ids) = 0;
};

// The schedule is taken as given (callers fill the defaults first). Each
// refinement draws from a generator of its own, seeded from seed when given
// (reproducible runs) and otherwise from the process's shared generator.
std::unique_ptr<PathRefiner> NewSimulatedAnnealingPathRefiner(const SimulatedAnnealingParams& params,
                                                              PathLengthFunc length,
                                                              std::optional<std::uint64_t> seed = std::nullopt);

}  // namespace tarvo::graph::traverse::spatial::shortest_path::refinement
