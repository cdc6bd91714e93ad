/*
 * Turns code addresses into names by mapping the running program's own file and reading its symbol
 * table, and asks dladdr about addresses outside the program. The constructor finds the load bias,
 * maps the table and, on request, sorts the functions into an index. Lookups subtract the bias
 * from an address first, because the table holds link-time values. FormatFrame writes into a
 * caller's buffer, and Symbolizer wraps the same lookups in strings over one indexed table.
 */
#include "corelib/diagnostics/symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarvo::diagnostics {
namespace {

// The program's own program headers, as loaded.
struct LoadedHeaders {
  const ElfW(Phdr) * headers;
  std::size_t count;
};

// getauxval gives 0 for an entry it lacks, so headers may be null; the loops over them test for
// that.
LoadedHeaders ProgramHeaders() {
  return {reinterpret_cast<const ElfW(Phdr)*>(::getauxval(AT_PHDR)), static_cast<std::size_t>(::getauxval(AT_PHNUM))};
}

// Appends to a fixed buffer, always NUL-terminated, cutting what does not
// fit.
class Line {
 public:
  Line(char* out, std::size_t size) : out_(out), size_(size) {
    if (size_ > 0) {
      out_[0] = '\0';
    }
  }
  void Text(const char* text) {
    for (; *text != '\0'; ++text) {
      Char(*text);
    }
  }
  void Hex(std::uintptr_t value) {
    // Two digits per byte fit the largest value. They come out lowest first, 0x1d as 'd' then '1',
    // and are therefore written backwards; the do loop makes zero print as "0x0".
    char digits[2 * sizeof value];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % 16];
      value /= 16;
    } while (value != 0);
    Text("0x");
    while (n > 0) {
      Char(digits[--n]);
    }
  }
  [[nodiscard]] std::size_t length() const { return length_; }

 private:
  void Char(char c) {
    // One byte stays reserved for the NUL: a buffer of 12 takes 11 characters, and one of size 0
    // is never written.
    if (length_ + 1 < size_) {
      out_[length_++] = c;
      out_[length_] = '\0';
    }
  }
  char* out_;
  std::size_t size_;
  std::size_t length_ = 0;
};

}  // namespace

ProgramSymbols::ProgramSymbols(bool indexed) {
  const auto [headers, count] = ProgramHeaders();
  for (std::size_t i = 0; headers != nullptr && i < count; ++i) {
    // This header records the table's own link-time address, so its distance from the loaded
    // address is the bias: loaded at 0x5000040 with p_vaddr 0x40 gives 0x5000000. Without such a
    // header the bias stays 0.
    if (headers[i].p_type == PT_PHDR) {
      bias_ = reinterpret_cast<std::uintptr_t>(headers) - headers[i].p_vaddr;
    }
  }
  // A failed Map leaves count_ at 0, so Find then scans nothing and returns nullptr.
  if (!Map() || !indexed) {
    return;
  }
  index_.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    if (const auto* symbol = Function(i)) {
      index_.push_back({symbol->st_value, symbol->st_size, symbol->st_name});
    }
  }
  std::sort(index_.begin(), index_.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
}

ProgramSymbols::~ProgramSymbols() {
  if (file_ != nullptr) {
    ::munmap(const_cast<unsigned char*>(file_), file_size_);
  }
}

bool ProgramSymbols::Map() {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat st {};
  void* mapped = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (mapped == MAP_FAILED) {
    return false;
  }
  // Stored before the checks below, so that the destructor unmaps the file even when they fail.
  file_ = static_cast<const unsigned char*>(mapped);
  file_size_ = static_cast<std::size_t>(st.st_size);

  // Every offset and size is checked against the file: a truncated or
  // foreign file names nothing rather than reading outside the mapping.
  const auto* elf = reinterpret_cast<const ElfW(Ehdr)*>(file_);
  // Dividing the remaining bytes by the header size, instead of multiplying the count, keeps the
  // comparison from overflowing.
  if (std::memcmp(elf->e_ident, ELFMAG, SELFMAG) != 0 || elf->e_ident[EI_CLASS] != ELFCLASS64 ||
      elf->e_shentsize != sizeof(ElfW(Shdr)) || elf->e_shoff == 0 || elf->e_shoff > file_size_ ||
      elf->e_shnum > (file_size_ - elf->e_shoff) / sizeof(ElfW(Shdr))) {
    return false;
  }
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file_ + elf->e_shoff);
  // The offset is tested first, so the subtraction cannot wrap below zero.
  auto inside = [&](const ElfW(Shdr) & s) { return s.sh_offset <= file_size_ && s.sh_size <= file_size_ - s.sh_offset; };
  for (std::size_t i = 0; i < elf->e_shnum; ++i) {
    const ElfW(Shdr)& table = sections[i];
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= elf->e_shnum || table.sh_entsize < sizeof(ElfW(Sym))) {
      continue;
    }
    // A symbol table's sh_link is the index of the section with its names. The final NUL required
    // below means that a name starting inside that section also ends there.
    const ElfW(Shdr)& strings = sections[table.sh_link];
    if (!inside(table) || !inside(strings) || strings.sh_size == 0 || file_[strings.sh_offset + strings.sh_size - 1] != 0) {
      return false;
    }
    symbols_ = file_ + table.sh_offset;
    entry_size_ = table.sh_entsize;
    count_ = table.sh_size / table.sh_entsize;
    names_ = reinterpret_cast<const char*>(file_ + strings.sh_offset);
    names_size_ = strings.sh_size;
    return true;
  }
  return false;
}

bool ProgramSymbols::Holds(std::uintptr_t pc) const {
  const auto [headers, count] = ProgramHeaders();
  // An address below the bias wraps to a huge value here.
  const std::uintptr_t at = pc - bias_;
  for (std::size_t i = 0; headers != nullptr && i < count; ++i) {
    const ElfW(Phdr)& h = headers[i];
    if (h.p_type == PT_LOAD && (h.p_flags & PF_X) != 0 && at >= h.p_vaddr && at - h.p_vaddr < h.p_memsz) {
      return true;
    }
  }
  return false;
}

// offset may be null, and is left untouched when nothing is found.
const char* ProgramSymbols::Find(std::uintptr_t pc, std::uintptr_t* offset) const {
  const std::uintptr_t at = pc - bias_;
  auto found = [&](std::uintptr_t start, std::uint32_t name) {
    if (offset != nullptr) {
      *offset = at - start;
    }
    return names_ + name;
  };
  if (!index_.empty()) {
    // Gives the first function that starts after the address, so candidates lie before it. With
    // 0x100 of size 0x40 and 0x120 of size 0, address 0x130 skips the second and matches the first
    // at offset 0x30. At most eight candidates are tried.
    auto it = std::upper_bound(index_.begin(), index_.end(), at,
                               [](std::uintptr_t a, const Entry& e) { return a < e.start; });
    // Among the functions that start at or before the address, the nearest
    // that still holds it (a function of size 0 holds only its own start).
    for (int steps = 0; it != index_.begin() && steps < 8; ++steps) {
      --it;
      if (at - it->start < it->size || at == it->start) {
        return found(it->start, it->name);
      }
    }
    return nullptr;
  }
  // Without an index the first match in table order wins.
  for (std::size_t i = 0; i < count_; ++i) {
    const auto* symbol = Function(i);
    if (symbol != nullptr && at >= symbol->st_value &&
        (at - symbol->st_value < symbol->st_size || at == symbol->st_value)) {
      return found(symbol->st_value, symbol->st_name);
    }
  }
  return nullptr;
}

// i must be below count_. Entries are stepped by the file's own entry size, which may exceed the
// struct's.
const Elf64_Sym* ProgramSymbols::Function(std::size_t i) const {
  const auto* symbol = reinterpret_cast<const ElfW(Sym)*>(symbols_ + i * entry_size_);
  const bool function = ELF64_ST_TYPE(symbol->st_info) == STT_FUNC && symbol->st_shndx != SHN_UNDEF &&
                        symbol->st_value != 0 && symbol->st_name < names_size_;
  return function ? symbol : nullptr;
}

std::size_t FormatFrame(const ProgramSymbols& program, const void* pc, char* out, std::size_t size) {
  Line line(out, size);
  const auto address = reinterpret_cast<std::uintptr_t>(pc);
  const char* file = nullptr;
  const char* symbol = nullptr;
  std::uintptr_t offset = 0;
  // The program is asked first; dladdr sees only addresses outside its executable segments.
  if (program.Holds(address)) {
    file = program_invocation_name;
    symbol = program.Find(address, &offset);
    if (symbol == nullptr) {
      // With no symbol, the offset is the link-time address, the form in which the file's own
      // table lists it.
      offset = address - program.bias();
    }
  } else if (Dl_info info{}; ::dladdr(pc, &info) != 0) {
    file = info.dli_fname;
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
      symbol = info.dli_sname;
      offset = address - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    } else {
      offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
  }
  if (file != nullptr) {
    line.Text(file);
    line.Text("(");
    if (symbol != nullptr) {
      line.Text(symbol);
    }
    line.Text("+");
    line.Hex(offset);
    line.Text(") ");
  }
  line.Text("[");
  line.Hex(address);
  line.Text("]");
  return line.length();
}

std::string Symbolizer::Frame(const void* pc) const {
  // Longer lines are cut to 1023 characters.
  char line[1024];
  const std::size_t n = FormatFrame(program_, pc, line, sizeof line);
  return {line, n};
}

// A program address that no symbol covers gives "" without trying dladdr.
std::string Symbolizer::Function(std::uintptr_t address) const {
  if (program_.Holds(address)) {
    const char* name = program_.Find(address, nullptr);
    return name != nullptr ? name : "";
  }
  Dl_info info{};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the address is only looked up
  if (::dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
    return info.dli_sname;
  }
  return "";
}

std::vector<std::string> FrameLines(void* const* frames, int depth) {
  const Symbolizer names;
  std::vector<std::string> lines;
  // A negative depth would become a huge size once cast; clamped, it yields an empty result.
  lines.reserve(static_cast<std::size_t>(std::max(depth, 0)));
  for (int i = 0; i < depth; ++i) {
    lines.push_back(names.Frame(frames[i]));
  }
  return lines;
}

}  // namespace tarvo::diagnostics
