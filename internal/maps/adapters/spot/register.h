// Files the "spot" adapter in the adapter registry. Safe to call more than
// once; the map component calls it before it builds its adapters.
#pragma once

namespace tarvo::maps::spot {

void RegisterSpotAdapter();

}  // namespace tarvo::maps::spot
