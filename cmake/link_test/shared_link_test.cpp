// The test build links every library of the tree as a shared library whose
// own functions, vtables and type information bind inside it while its data
// stays preemptible (cmake/shared_link_launcher.sh). Two libraries and this
// program each compile their own copy of what cmake/link_test/probe.h
// defines: every variable must still be one in the process, and a type made
// or thrown in one library must be the same type in the others.
#include <gtest/gtest.h>

#include <thread>
#include <typeinfo>

#include "cmake/link_test/probe_a.h"
#include "cmake/link_test/probe_b.h"

namespace tarvo::link_probe {
namespace {

Addresses SeenHere() {
  return {&FreeCounter(), &Registry::Counter(), &Holder<int>::value, &shared_value, &thread_value};
}

struct Seen {
  Addresses a, b, here;
};

Seen SeenByAll() { return {side_a::Seen(), side_b::Seen(), SeenHere()}; }

TEST(SharedLink, EveryVariableIsOneInTheProcess) {
  const Seen seen = SeenByAll();
  const struct {
    const char* name;
    int* Addresses::*member;
  } cases[] = {
      {"a free inline function's static local", &Addresses::free_counter},
      {"an inline member function's static local", &Addresses::member_counter},
      {"a template's static member", &Addresses::holder},
      {"an inline variable", &Addresses::shared},
      {"a thread-local inline variable", &Addresses::thread},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seen.a.*c.member, seen.here.*c.member);
    EXPECT_EQ(seen.b.*c.member, seen.here.*c.member);
  }
  // Written by this program, read by both libraries' code.
  ++FreeCounter();
  ++Registry::Counter();
  EXPECT_EQ(*side_a::Seen().free_counter, FreeCounter());
  EXPECT_EQ(*side_b::Seen().member_counter, Registry::Counter());
}

TEST(SharedLink, AThreadLocalIsOnePerThreadInEveryLibrary) {
  const Seen main_thread = SeenByAll();
  Seen other{};
  std::thread([&] { other = SeenByAll(); }).join();
  EXPECT_EQ(other.a.thread, other.here.thread);
  EXPECT_EQ(other.b.thread, other.here.thread);
  EXPECT_NE(other.here.thread, main_thread.here.thread);
}

TEST(SharedLink, ATypeMadeInOneLibraryIsTheSameTypeInTheOthers) {
  const auto from_a = side_a::MakeCircle();
  const auto from_b = side_b::MakeCircle();
  EXPECT_TRUE(side_b::IsCircle(*from_a));
  EXPECT_TRUE(side_a::IsCircle(*from_b));
  EXPECT_NE(dynamic_cast<const Circle*>(from_a.get()), nullptr);
  const Shape& shape_a = *from_a;
  const Shape& shape_b = *from_b;
  EXPECT_EQ(typeid(shape_a), typeid(Circle));
  EXPECT_EQ(typeid(shape_a), typeid(shape_b));
  EXPECT_EQ(from_a->Name(), "circle");
  const Shape plain;
  EXPECT_FALSE(side_a::IsCircle(plain));
}

TEST(SharedLink, AnExceptionThrownInOneLibraryIsCaughtByItsTypeInTheOthers) {
  EXPECT_TRUE(side_b::CatchesProbeError(side_a::Throw));
  EXPECT_TRUE(side_a::CatchesProbeError(side_b::Throw));
  EXPECT_THROW(side_a::Throw(), ProbeError);
  EXPECT_FALSE(side_a::CatchesProbeError([] { throw std::runtime_error("another type"); }));
}

}  // namespace
}  // namespace tarvo::link_probe
