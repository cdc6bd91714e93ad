#include "corelib/platform/pages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvo::platform {
namespace {

// What the test looks for in the segments: code, a constant, a constant that
// the loader relocates, and writable data.
[[gnu::noinline]] int CodeOfThisTest(int x) { return x * 3 + 1; }
const char kConstantText[] = "a constant of the program's read-only data";
const char* const kRelocatedPointers[] = {kConstantText, "another"};
int writable_counter = 0;

bool Covered(const std::vector<PageRange>& ranges, const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (const PageRange& range : ranges) {
    if (at >= range.start && at < range.start + range.length) {
      return true;
    }
  }
  return false;
}

TEST(ReadOnlySegmentsTest, HoldTheProgramsCodeAndConstantsButNothingItWrote) {
  const std::vector<PageRange> ranges = ReadOnlySegments();
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (const PageRange& range : ranges) {
    EXPECT_EQ(range.start % page, 0u);
    EXPECT_EQ(range.length % page, 0u);
    EXPECT_GT(range.length, 0u);
  }
  // The program's code and a library's (the C library's).
  EXPECT_TRUE(Covered(ranges, reinterpret_cast<const void*>(&CodeOfThisTest)));
  EXPECT_TRUE(Covered(ranges, reinterpret_cast<const void*>(&::getpid)));
  EXPECT_TRUE(Covered(ranges, kConstantText));

  // Written by the loader or the program: never given back.
  EXPECT_FALSE(Covered(ranges, &kRelocatedPointers[0]));
  EXPECT_FALSE(Covered(ranges, &writable_counter));
  int on_the_stack = CodeOfThisTest(writable_counter);
  EXPECT_FALSE(Covered(ranges, &on_the_stack));
  const std::vector<char> on_the_heap(64);
  EXPECT_FALSE(Covered(ranges, on_the_heap.data()));
}

// The rest of the first line of smaps that starts with key, from the mapping
// that starts at `start` on (every mapping has each key); empty when no
// mapping starts there.
std::string SmapsValue(const void* start, const std::string& key) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%lx-", reinterpret_cast<unsigned long>(start));
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_mapping = false;
  while (std::getline(smaps, line)) {
    if (line.rfind(prefix, 0) == 0) {
      in_mapping = true;
    } else if (in_mapping && line.rfind(key, 0) == 0) {
      return line.substr(key.size());
    }
  }
  return {};
}

// The resident size of the mapping that starts at `start`, from smaps.
long ResidentKiB(const void* start) {
  const std::string value = SmapsValue(start, "Rss:");
  return value.empty() ? -1 : std::stol(value);
}

TEST(GiveBackPagesTest, AFilesPagesLeaveTheProcessAndComeBackUnchangedOnTheirNextUse) {
  // A file on the disk of the build tree (a memory-backed temporary folder
  // would have nowhere to put its pages).
  const std::filesystem::path path =
      std::filesystem::current_path() / ("pages_test." + std::to_string(::getpid()) + ".data");
  constexpr std::size_t kLength = 1 << 20;
  {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < kLength; ++i) {
      out.put(static_cast<char>(i * 7));
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fdatasync(fd), 0);  // clean pages, as a program's are
  void* map = ::mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  std::filesystem::remove(path);
  ASSERT_NE(map, MAP_FAILED);
  const auto* bytes = static_cast<const volatile unsigned char*>(map);
  auto sum = [&] {
    unsigned long total = 0;
    for (std::size_t i = 0; i < kLength; ++i) {
      total += bytes[i];
    }
    return total;
  };
  const unsigned long first = sum();
  EXPECT_EQ(ResidentKiB(map), static_cast<long>(kLength / 1024));

  ASSERT_TRUE(GiveBackPages({reinterpret_cast<std::uintptr_t>(map), kLength}));
  EXPECT_EQ(ResidentKiB(map), 0);
  // What is used again is read back without its neighbours.
  EXPECT_NE(SmapsValue(map, "VmFlags:").find(" rr"), std::string::npos) << SmapsValue(map, "VmFlags:");

  EXPECT_EQ(sum(), first);
  EXPECT_EQ(ResidentKiB(map), static_cast<long>(kLength / 1024));
  ::munmap(map, kLength);
}

TEST(GiveBackPagesTest, ARangeWithNothingMappedIsRefused) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ::munmap(map, page);
  auto st = GiveBackPages({reinterpret_cast<std::uintptr_t>(map), page});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("could not give back"), std::string::npos) << st.error().what();
}

TEST(GiveBackPagesTest, TheWholeProgramGivenBackStillRuns) {
  const GivenBack given = GiveBackReadOnlyPages();
  EXPECT_EQ(given.refused, 0u) << (given.firstRefusal ? given.firstRefusal->what() : "");
  EXPECT_GT(given.ranges, 1u);
  EXPECT_GT(given.bytes, 0u);
  // The code and constants given back are read again on their next use.
  EXPECT_EQ(CodeOfThisTest(2), 7);
  EXPECT_EQ(std::string(kRelocatedPointers[0]), kConstantText);
}

}  // namespace
}  // namespace tarvo::platform
