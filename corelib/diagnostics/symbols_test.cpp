#include "corelib/diagnostics/symbols.h"

#include <execinfo.h>
#include <gnu/libc-version.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvo::diagnostics {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Functions of the test program itself: the program exports no symbols, and
// these are local to this file besides, so only the program's own symbol
// table can name them.
[[gnu::noinline]] std::vector<std::string> CapturedInsideSymbolsMarker() {
  std::array<void*, 16> frames{};
  const int depth = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  asm volatile("" ::: "memory");  // not a tail call: this frame stays on the stack
  return FrameLines(frames.data(), depth);
}

[[gnu::noinline]] int SecondSymbolsMarker(int x) {
  asm volatile("" ::: "memory");
  return x * 3 + 1;
}

std::uintptr_t Address(auto* fn) { return reinterpret_cast<std::uintptr_t>(fn); }

TEST(Symbols, AStackNamesTheProgramsOwnLocalFunctionsAndTheLibrariesExportedOnes) {
  const std::vector<std::string> lines = CapturedInsideSymbolsMarker();
  // The marker's frame (after the sanitizer's own, which intercepts
  // backtrace in instrumented builds), at a positive offset.
  const auto marker = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("CapturedInsideSymbolsMarker") != std::string::npos;
  });
  ASSERT_NE(marker, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_LE(marker - lines.begin(), 1);
  EXPECT_THAT(*marker, MatchesRegex(".*\\(.*CapturedInsideSymbolsMarker.*\\+0x[0-9a-f]+\\) \\[0x[0-9a-f]+\\]"));
  EXPECT_THAT(*marker, StartsWith(std::string(program_invocation_name) + "("));
  // The outermost frames are the C library's start of the program, named by
  // the library's own exports.
  bool libc = false;
  for (const std::string& line : lines) {
    libc = libc || line.find("libc.so") != std::string::npos;
  }
  EXPECT_TRUE(libc) << ::testing::PrintToString(lines);
}

TEST(Symbols, FunctionNamesAnAddressAnywhereInsideTheFunctionAndNothingOutsideAnyObject) {
  const Symbolizer names;
  const std::uintptr_t marker = Address(&SecondSymbolsMarker);
  EXPECT_THAT(names.Function(marker), HasSubstr("SecondSymbolsMarker"));
  EXPECT_THAT(names.Function(marker + 2), HasSubstr("SecondSymbolsMarker"));
  EXPECT_EQ(names.Function(Address(&::gnu_get_libc_version)), "gnu_get_libc_version");
  EXPECT_EQ(names.Function(0x10), "");
  EXPECT_EQ(names.Frame(reinterpret_cast<const void*>(0x10)), "[0x10]");
  EXPECT_EQ(SecondSymbolsMarker(1), 4);
}

TEST(Symbols, TheIndexedAndTheScanningLookupAgree) {
  const ProgramSymbols scan(false);
  const ProgramSymbols indexed(true);
  const std::uintptr_t marker = Address(&SecondSymbolsMarker);
  const std::uintptr_t captured = Address(&CapturedInsideSymbolsMarker);
  ASSERT_TRUE(scan.Holds(marker));
  EXPECT_FALSE(scan.Holds(Address(&::gnu_get_libc_version)));
  const std::pair<std::uintptr_t, std::uintptr_t> cases[] = {
      {marker, marker}, {marker + 1, marker}, {captured, captured}, {captured + 5, captured}};
  for (const auto& [pc, start] : cases) {
    std::uintptr_t at_scan = 99;
    std::uintptr_t at_indexed = 77;
    const char* a = scan.Find(pc, &at_scan);
    const char* b = indexed.Find(pc, &at_indexed);
    ASSERT_NE(a, nullptr) << pc;
    ASSERT_NE(b, nullptr) << pc;
    EXPECT_STREQ(a, b);
    EXPECT_EQ(at_scan, at_indexed);
    EXPECT_EQ(at_scan, pc - start);
  }
}

TEST(Symbols, AFrameCutToASmallBufferStaysTerminated) {
  const ProgramSymbols program;
  const auto* pc = reinterpret_cast<const void*>(Address(&SecondSymbolsMarker));
  std::array<char, 12> out{};
  out.fill('x');
  const std::size_t n = FormatFrame(program, pc, out.data(), out.size());
  EXPECT_EQ(n, out.size() - 1);
  EXPECT_EQ(out.back(), '\0');
  EXPECT_EQ(std::string(out.data()), Symbolizer().Frame(pc).substr(0, n));
}

}  // namespace
}  // namespace tarvo::diagnostics
