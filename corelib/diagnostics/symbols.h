// Names of code addresses, for stack traces and profiles.
//
// The program exports none of its own symbols (a dynamic symbol table of the
// whole agent would be read by the loader at every start and stay in memory),
// so dladdr names only addresses in shared libraries. The program's own
// functions are named from its full symbol table (.symtab), read from
// /proc/self/exe when a name is asked for; nothing of it is kept in memory in
// between.
//
//   diagnostics::Symbolizer names;
//   names.Frame(pc);     // "/usr/bin/tarvo-agent(_ZN5tarvo4mainEv+0x1d) [0x55d0c1a3f12d]"
//   names.Function(pc);  // "_ZN5tarvo4mainEv"
//
// Frames are written as glibc's backtrace_symbols writes them:
// "file(symbol+0xoffset) [0xaddress]", "file(+0xoffset) [0xaddress]" when no
// symbol holds the address (the offset into the file's loaded object), or
// "[0xaddress]" when no loaded object does.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::diagnostics {

// The program's function symbols, mapped from its file for as long as the
// object lives. Construction and lookups allocate nothing unless indexed, so a
// fatal signal's handler may use one on its stack.
class ProgramSymbols {
 public:
  // indexed: sorts the symbols once (allocating) so that every lookup is a
  // binary search; otherwise each lookup reads the whole table.
  explicit ProgramSymbols(bool indexed = false);
  ~ProgramSymbols();
  ProgramSymbols(const ProgramSymbols&) = delete;
  ProgramSymbols& operator=(const ProgramSymbols&) = delete;

  // Whether pc lies in the program's own loaded code (not a shared library).
  [[nodiscard]] bool Holds(std::uintptr_t pc) const;
  // The program's load bias: a symbol's value plus it is its address.
  [[nodiscard]] std::uintptr_t bias() const { return bias_; }
  // The (mangled) name of the program's function that holds pc and pc's
  // offset into it, or nullptr when the table names none (a stripped
  // program, or an address outside every function). The name lives as long
  // as this object.
  [[nodiscard]] const char* Find(std::uintptr_t pc, std::uintptr_t* offset) const;

 private:
  struct Entry {
    std::uintptr_t start;
    std::uintptr_t size;
    std::uint32_t name;
  };
  bool Map();
  // Symbol i of the table when it is a defined, named function; else null.
  [[nodiscard]] const Elf64_Sym* Function(std::size_t i) const;

  std::uintptr_t bias_ = 0;
  const unsigned char* file_ = nullptr;  // the mapped program file
  std::size_t file_size_ = 0;
  const unsigned char* symbols_ = nullptr;  // inside file_: the symbol table
  std::size_t count_ = 0;
  std::size_t entry_size_ = 0;
  const char* names_ = nullptr;  // the string table of the symbol table
  std::size_t names_size_ = 0;
  std::vector<Entry> index_;  // sorted by start, when indexed
};

// Writes pc as one frame line (no newline) into out, NUL-terminated and cut
// to size; returns its length. Allocates nothing: safe in a fatal signal's
// handler as far as dladdr is (as glibc's backtrace_symbols_fd uses it).
std::size_t FormatFrame(const ProgramSymbols& program, const void* pc, char* out, std::size_t size);

// Names of many addresses, with the program's symbols indexed once.
class Symbolizer {
 public:
  Symbolizer() : program_(true) {}

  // The frame line of pc.
  std::string Frame(const void* pc) const;
  // The mangled name of the function that holds address, or "" when none is
  // known.
  std::string Function(std::uintptr_t address) const;

 private:
  ProgramSymbols program_;
};

// The frame lines of a captured stack, one per frame.
std::vector<std::string> FrameLines(void* const* frames, int depth);

}  // namespace tarvo::diagnostics
