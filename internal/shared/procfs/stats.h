// The processor, memory and process statistics of the host, made from its
// /proc files as JSON payload records: "cpu" (each core's share of busy time
// since the previous sample and their mean), "memory" (in kB as the kernel
// writes it) and "processes" (every process with its processor share since
// the previous sample and its resident memory).
//
//   procfs::CPUTable cores = procfs::SeedCPUStat(proc, log);   // when a subscription starts
//   auto sample = procfs::ComputeCPU(proc, cores, log);        // then every second
//
// A sample that fails is logged (at error level, with the cause) and gives
// nothing; the figures kept between samples belong to one caller alone. No
// sample holds a not-a-number or an infinity: a core whose counters did not
// move is 0 busy, and a kept figure larger than the new reading (a process
// id used again, counters that started over) counts as not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/shared/procfs/procfs.h"

namespace tarvo::procfs {

// The previous per-core counters, by the core's index in /proc/stat.
using CPUTable = std::map<std::size_t, CPUStat>;

// What "processes" keeps from one sample to the next, by process id: the
// processor time in nanoseconds and the host's wall time of that reading in
// nanoseconds since 1970.
struct ProcTables {
  std::map<std::uint64_t, std::uint64_t> cpu;
  std::map<std::uint64_t, std::uint64_t> wall;
};

// A single-precision figure of a payload as its shortest decimal, so that
// 0.1f reads as 0.1 and not as 0.10000000149011612; 0 for NaN and the
// infinities.
double SingleFigure(float value);

// The host's clock ticks per second and page size, read once; a tick rate
// that cannot be read or reads 0 is 100, the kernel's user rate on Linux.
struct HostConstants {
  std::int64_t clktck = 100;
  std::int64_t pagesize = 4096;
  static const HostConstants& Host();
};

// The share of the interval between the two readings that the core was not
// idle (idle and iowait count as idle; guest time is inside user time and is
// not added again), 0 to 1; 0 when the counters did not move.
double CoreUsage(const CPUStat& current, const CPUStat& previous);

// The per-core table of the current /proc/stat; empty (and logged "error
// reading cpu info") when it cannot be read.
CPUTable SeedCPUStat(const Proc& proc, const logging::Logger& log);
// {"cpus": [{"proc", "model", "clock", "usage"}, ...], "agg"}, each core
// against its entry of the table (zeros when it has none), which then holds
// the current counters; "agg" is the sum of the usages over the table's
// size, cores no longer listed included.
std::optional<nlohmann::ordered_json> ComputeCPU(const Proc& proc, CPUTable& table, const logging::Logger& log);
// {"total", "free", "used"}, used being total less free, buffers, cached and
// slab (0 when those add up to more).
std::optional<nlohmann::ordered_json> ComputeMemory(const Proc& proc, const logging::Logger& log);
// {"processes": [{"pid", "ppid", "cmd", "nice", "name", "cpu", "mem"}, ...]}
// in the order the folder lists the processes; a process that cannot be
// read is left out (logged) and the sample goes on.
std::optional<nlohmann::ordered_json> ComputeProc(const Proc& proc, ProcTables& tables, const HostConstants& host,
                                          const logging::Logger& log);

}  // namespace tarvo::procfs
