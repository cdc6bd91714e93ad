// Profiles in the standard profile format (the protocol-buffer message
// "Profile" that pprof reads, served gzip-compressed), and the conversion of
// the CPU profiler's own binary output into it.
//
//   auto served = diagnostics::ConvertCpuProfile(file_bytes, start_ns, duration_ns);
//   // *served: gzip-compressed Profile with the sample types samples/count
//   // and cpu/nanoseconds, one location per program address and one mapping
//   // per executable mapping of the process.
//
// The memory figures of the allocator in use (HeapFigures) are here too: the
// heap route and the agent's own diagnostics report them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::diagnostics {

// The parts of a profile the agent writes. Texts are indices into `strings`,
// whose entry 0 is always "".
struct ProfileMessage {
  struct ValueType {
    std::int64_t type = 0;
    std::int64_t unit = 0;
  };
  struct Sample {
    std::vector<std::uint64_t> location_ids;  // innermost first
    std::vector<std::int64_t> values;         // one per sample type
  };
  struct Mapping {
    std::uint64_t id = 0;
    std::uint64_t memory_start = 0;
    std::uint64_t memory_limit = 0;
    std::uint64_t file_offset = 0;
    std::int64_t filename = 0;
    bool has_functions = false;
  };
  struct Line {
    std::uint64_t function_id = 0;
  };
  struct Location {
    std::uint64_t id = 0;
    std::uint64_t mapping_id = 0;
    std::uint64_t address = 0;
    std::vector<Line> lines;
  };
  struct Function {
    std::uint64_t id = 0;
    std::int64_t name = 0;
    std::int64_t system_name = 0;
  };

  std::vector<ValueType> sample_types;
  std::vector<Sample> samples;
  std::vector<Mapping> mappings;
  std::vector<Location> locations;
  std::vector<Function> functions;
  std::vector<std::string> strings{""};
  std::int64_t time_nanos = 0;
  std::int64_t duration_nanos = 0;
  ValueType period_type;
  std::int64_t period = 0;

  // The index of the text in `strings`, adding it when new.
  std::int64_t Intern(std::string_view text);
};

// The message in the protocol-buffer wire format.
std::string EncodeProfile(const ProfileMessage& profile);

// The bytes gzip-compressed.
Result<std::string> Gzip(std::string_view bytes);

// The bytes gzip-decompressed; fails on anything that is not one whole gzip
// stream, or when the result would pass max_size bytes.
Result<std::string> Gunzip(std::string_view bytes, std::size_t max_size = std::size_t{1} << 30);

// Reads a profile: the message in the protocol-buffer wire format, gzip-
// compressed (as served) or not. Fails on malformed input: a truncated or
// over-long field, a wrong wire type for a known field, or a text index that
// is not in the string table.
Result<ProfileMessage> ParseProfile(std::string_view bytes);

// A heap profile of this process in the standard format, gzip-compressed:
// the sample types inuse_space/bytes, heap/bytes, free/bytes and
// released/bytes with one sample of the allocator's figures (the allocator
// keeps no allocation stacks unless it was started for that).
Result<std::string> WriteHeapProfile();

// Converts the CPU profiler's binary output (a header of machine words, one
// record per stack: count, depth and the program addresses, innermost first,
// a trailer, then the process's memory map as text) into a gzip-compressed
// profile started at time_nanos (Unix nanoseconds) and lasting
// duration_nanos. Addresses are named from the process's dynamic symbols;
// fails when the data is not such output.
Result<std::string> ConvertCpuProfile(std::string_view legacy, std::int64_t time_nanos,
                                      std::int64_t duration_nanos);

// The allocator's memory figures, in bytes.
struct HeapFigures {
  std::string allocator;       // "tcmalloc" or "malloc"
  std::uint64_t in_use = 0;    // held by allocated objects
  std::uint64_t heap = 0;      // obtained from the system for the heap
  std::uint64_t free = 0;      // in the heap, neither allocated nor returned to the system
  std::uint64_t released = 0;  // returned to the system (tcmalloc) or releasable at the top (malloc)
};

// The figures of the allocator that serves this process's malloc: tcmalloc's
// own when it is that allocator, else the C library's (mallinfo2).
HeapFigures ReadHeapFigures();

}  // namespace tarvo::diagnostics
