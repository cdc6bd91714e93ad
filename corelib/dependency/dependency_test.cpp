/*
 * Pins down how a registry carried in a Context stores values by type and scope, how Inherit and
 * Share pass it on, and what a missing entry does. A Store ties one registry to a logger and a
 * context; tests register values on the registry and look them up through the context.
 * GetFromRegistry answers a miss with null and an error line, while Get ends the process, so the
 * death tests run such calls in a child process. The last test mixes registrations, lookups and
 * inherits on several threads.
 */
#include "corelib/dependency/dependency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corelib/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::dependency {
namespace {

// Two unrelated entry types and a derived one: each type is its own key.
struct Name {
  std::string text;
};
struct Base {
  virtual ~Base() = default;
  int id = 0;
};
struct Derived : Base {};

std::shared_ptr<Name> MakeName(std::string text) { return std::make_shared<Name>(Name{std::move(text)}); }

// A store whose error lines are kept in memory, and the context carrying it.
struct Store {
  // The members are built in this order and each uses the one before: the logger writes to out,
  // the registry holds the logger, and ctx carries the registry. Reordering them would read a
  // member before it is constructed.
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<logging::Logger> log =
      std::make_shared<logging::Logger>(logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
  std::shared_ptr<Registry> registry = std::make_shared<Registry>(log);
  Context ctx = WithRegistry(Context::Background(), registry);

  std::vector<nlohmann::json> lines() const { return tarvo::testing::LogEntries(*out); }
};

std::string NameIn(const Context& ctx) {
  auto registry = FromContext(ctx);
  auto name = GetFromRegistry<Name>(*registry);
  return name == nullptr ? "<none>" : name->text;
}

TEST(DependencyRegistry, LookupPrefersComponentScope) {
  struct Case {
    const char* what;
    const char* tenant;     // null: not registered
    const char* component;  // null: not registered
    const char* want;
  };
  const std::vector<Case> cases = {
      {"both scopes", "tenant", "component", "component"},
      {"tenant only", "tenant", nullptr, "tenant"},
      {"component only", nullptr, "component", "component"},
      {"neither", nullptr, nullptr, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store for each case keeps the registrations of one row out of the next.
    Store s;
    if (c.tenant != nullptr) {
      Register(*s.registry, MakeName(c.tenant), TenantScope);
    }
    if (c.component != nullptr) {
      Register(*s.registry, MakeName(c.component), ComponentScope);
    }
    EXPECT_EQ(NameIn(s.ctx), c.want);
  }
}

TEST(DependencyRegistry, SiblingSeesTenantValueNotComponentValue) {
  Store s;
  Register(*s.registry, MakeName("tenant"), TenantScope);
  Context a = Inherit(s.ctx);
  Context b = Inherit(s.ctx);
  // Only a's own component scope is written. b was inherited from the same parent and falls back
  // to the tenant value, as does the parent itself.
  Register(*FromContext(a), MakeName("a"), ComponentScope);
  EXPECT_EQ(NameIn(a), "a");
  EXPECT_EQ(NameIn(b), "tenant");
  EXPECT_EQ(NameIn(s.ctx), "tenant");
}

TEST(DependencyRegistry, SecondRegistrationReplacesFirst) {
  Store s;
  auto first = MakeName("first");
  Register(*s.registry, first, TenantScope);
  // This shared pointer keeps the first object alive after the registry has let it go, so the
  // checks below can still read it.
  auto before = Get<Name>(s.ctx);
  Register(*s.registry, MakeName("second"), TenantScope);
  EXPECT_EQ(Get<Name>(s.ctx)->text, "second");
  // What an earlier lookup returned is unchanged.
  EXPECT_EQ(before, first);
  EXPECT_EQ(before->text, "first");
}

TEST(DependencyRegistry, EachTypeIsItsOwnKey) {
  Store s;
  auto derived = std::make_shared<Derived>();
  derived->id = 2;
  Register<Derived>(*s.registry, derived, TenantScope);
  // Lookup goes by the exact registered type, not by conversion: a Derived is present, yet asking
  // for Base finds nothing. Get could not be used here, as it would end the process on the miss.
  EXPECT_EQ(GetFromRegistry<Base>(*s.registry), nullptr);
  auto base = std::make_shared<Base>();
  base->id = 1;
  Register<Base>(*s.registry, base, TenantScope);
  EXPECT_EQ(Get<Base>(s.ctx)->id, 1);
  EXPECT_EQ(Get<Derived>(s.ctx)->id, 2);
  // A derived object registered under its base type is found under the base.
  Register<Base>(*s.registry, derived, ComponentScope);
  // Both scopes now hold a Base: id 1 in the tenant scope and id 2 in the component scope. The
  // component one wins, hence 2.
  EXPECT_EQ(Get<Base>(s.ctx)->id, 2);
}

TEST(DependencyRegistry, OtherScopeValuesAndNullValuesStoreNothing) {
  Store s;
  Register(*s.registry, MakeName("tenant"), TenantScope);
  Register(*s.registry, MakeName("component"), ComponentScope);
  // The casts make Scope values that are neither tenant nor component. Registering with them must
  // leave both real scopes as they were.
  Register(*s.registry, MakeName("scope 2"), static_cast<Scope>(2));
  Register(*s.registry, MakeName("scope -1"), static_cast<Scope>(-1));
  EXPECT_EQ(NameIn(s.ctx), "component");
  EXPECT_EQ(NameIn(Inherit(s.ctx)), "component");
  // Values are never null: a null registration keeps the held value.
  Register(*s.registry, std::shared_ptr<Name>(), ComponentScope);
  EXPECT_EQ(NameIn(s.ctx), "component");
  // Neither the ignored registrations nor the lookups, which all found a value, wrote an error
  // line.
  EXPECT_TRUE(s.out->lines().empty());
}

TEST(DependencyRegistry, InheritCopiesComponentScopeAndSharesTenantScope) {
  Store s;
  Register(*s.registry, MakeName("root"), ComponentScope);
  Context child = Inherit(s.ctx);
  auto child_registry = FromContext(child);
  // Inherit makes a registry of its own for the child. The later checks on separate component
  // scopes mean something only if the two differ, so the test stops here otherwise.
  ASSERT_NE(child_registry, s.registry);
  // The copy made at the time of the call.
  EXPECT_EQ(NameIn(child), "root");

  // Later component values of the parent are not seen by the child.
  Register(*s.registry, MakeName("parent later"), ComponentScope);
  EXPECT_EQ(NameIn(child), "root");

  // Component values of the child are not seen by the parent.
  Register(*child_registry, std::make_shared<Base>(), ComponentScope);
  EXPECT_EQ(GetFromRegistry<Base>(*s.registry), nullptr);
  EXPECT_NE(GetFromRegistry<Base>(*child_registry), nullptr);

  // Tenant values registered after the child was made reach it, from either side.
  auto derived = std::make_shared<Derived>();
  Register<Derived>(*s.registry, derived, TenantScope);
  // The child sees the tenant value without a new Inherit, because both registries use one tenant
  // scope rather than a copy of it.
  EXPECT_EQ(Get<Derived>(child), derived);
  auto replaced = std::make_shared<Derived>();
  Register<Derived>(*child_registry, replaced, TenantScope);
  EXPECT_EQ(Get<Derived>(s.ctx), replaced);

  // A grandchild copies the child's component scope.
  Context grandchild = Inherit(child);
  EXPECT_EQ(NameIn(grandchild), "root");
  EXPECT_NE(GetFromRegistry<Base>(*FromContext(grandchild)), nullptr);

  // Children write their error lines on the parent's logger.
  const auto before = s.out->lines().size();
  // No test step registers an int, so this lookup misses and writes exactly one line. That line
  // lands in s.out although the registry is two Inherit calls away from the root.
  EXPECT_EQ(GetFromRegistry<int>(*FromContext(grandchild)), nullptr);
  EXPECT_EQ(s.out->lines().size(), before + 1);
}

TEST(DependencyRegistry, ShareCarriesTheSameStore) {
  Store s;
  // The first argument of Share is a cancellable context without a registry, so the test can tell
  // which side gives the store and which side gives the cancellation.
  auto [work, cancel] = WithCancel(Context::Background());
  Context shared = Share(work, s.ctx);
  EXPECT_EQ(FromContext(shared), s.registry);
  Register(*FromContext(shared), MakeName("through share"), ComponentScope);
  EXPECT_EQ(NameIn(s.ctx), "through share");
  // The result derives from the first argument.
  cancel();
  EXPECT_TRUE(shared.done());
  // The store's context hangs off Background, not off work, so cancelling work leaves it running.
  EXPECT_FALSE(s.ctx.done());
}

TEST(DependencyRegistry, ContextsDerivedFromTheStoreContextCarryIt) {
  Store s;
  // An hour is far longer than the test runs, so the timeout plays no part; only the carrying of
  // the registry through a derived context is tested.
  auto [child, cancel] = WithTimeout(s.ctx, std::chrono::hours(1));
  EXPECT_EQ(FromContext(child), s.registry);
  EXPECT_EQ(FromContext(Context::Background()), nullptr);
  cancel();
}

TEST(DependencyRegistry, MissingEntryLogsAndReturnsNull) {
  Store s;
  EXPECT_EQ(GetFromRegistry<Name>(*s.registry), nullptr);
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["msg"], "item not in registry");
  // The logged type is the full demangled name, including the anonymous namespace. Moving or
  // renaming the Name struct changes this string.
  EXPECT_EQ(lines[0]["type"], "tarvo::dependency::(anonymous namespace)::Name");
}

TEST(DependencyRegistry, TypeNamesAreReadable) {
  EXPECT_EQ(TypeName<int>(), "int");
  // This is the spelling of std::string under libstdc++ with its newer string ABI; another
  // standard library would give a different name.
  EXPECT_EQ(TypeName<std::string>(), "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >");
  EXPECT_EQ(TypeName<logging::Logger>(), "tarvo::logging::Logger");
}

TEST(DependencyRegistry, LoggerIsHeldByReference) {
  Store s;
  // Overwriting the Logger object behind s.log, not the pointer, must redirect the registry's
  // later lines. A registry that had copied the logger would still write to s.out.
  auto later = std::make_shared<logging::MemoryOutput>();
  *s.log = logging::Nop().with_output(later).with_level(logging::Severity::kTrace);
  EXPECT_EQ(GetFromRegistry<Name>(*s.registry), nullptr);
  EXPECT_TRUE(s.out->lines().empty());
  EXPECT_EQ(later->lines().size(), 1u);
}

TEST(DependencyRegistry, NullLoggerWritesNothing) {
  Registry registry(nullptr);
  EXPECT_EQ(GetFromRegistry<Name>(registry), nullptr);
  // Log() must give a usable logger even when the registry was built from null; that logger has
  // even the error level switched off.
  EXPECT_FALSE(registry.Log().enabled(logging::Severity::kError));
}

TEST(DependencyRegistry, GetFuncLooksUpAtEachCall) {
  Store s;
  auto accessor = GetFunc<Name>(s.ctx);
  // Nothing was looked up yet: no error line for the missing entry.
  EXPECT_TRUE(s.out->lines().empty());
  Register(*s.registry, MakeName("one"), TenantScope);
  // One accessor returns "one" and then "two", so it keeps the context and repeats the lookup
  // instead of storing a result.
  EXPECT_EQ(accessor()->text, "one");
  Register(*s.registry, MakeName("two"), TenantScope);
  EXPECT_EQ(accessor()->text, "two");
}

// A logger output that writes each line to standard error, where a death
// test can see it.
class StderrOutput : public logging::Output {
 public:
  void write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushed at once so the line is out before the process dies, and ahead of the final message
    // that the death test expects after it.
    std::fflush(stderr);
  }
};

TEST(DependencyRegistryDeathTest, WiringFaultsEndTheProcess) {
  // The threadsafe style runs the test binary again for each death check instead of continuing in
  // a plain fork, which is sturdier when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Get<Name>(Context::Background()), "^unable to access item in dependency registry\n");
  EXPECT_DEATH(GetFunc<Name>(Context::Background())(), "^unable to access item in dependency registry\n");
  EXPECT_DEATH(Inherit(Context::Background()), "unable to inherit from non-existent registry");
  Store s;
  EXPECT_DEATH(Share(s.ctx, Context::Background()), "unable to share from non-existent registry");
}

TEST(DependencyRegistryDeathTest, GetOfMissingEntryLogsOnceThenFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto log = std::make_shared<logging::Logger>(
      logging::Nop().with_output(std::make_shared<StderrOutput>()).with_level(logging::Severity::kTrace));
  Context ctx = WithRegistry(Context::Background(), std::make_shared<Registry>(log));
  // The caret and the adjoining lines make the pattern strict: one JSON error line first, then the
  // fatal message directly after it. A second log line between them would fail the match.
  EXPECT_DEATH(Get<Name>(ctx),
               "^\\{\"level\":\"error\",\"type\":\"[^\"]*Name\",\"msg\":\"item not in registry\"\\}\n"
               "unable to access item in dependency registry\n");
}

TEST(DependencyRegistry, ConcurrentRegistrationsLookupsAndInherits) {
  Store s;
  // With a tenant Name in place before the threads start, no lookup of Name may ever miss,
  // whatever the interleaving.
  Register(*s.registry, MakeName("start"), TenantScope);
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<int> misses{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while earlier threads are still
      // running; everything else outlives the threads and is captured by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Adding t staggers the threads: at i = 0 thread 0 registers while thread 1 inherits.
          // Over 2000 rounds each thread takes each branch 500 times.
          switch ((t + i) % 4) {
            case 0:
              Register(*s.registry, MakeName(std::to_string(t)), TenantScope);
              break;
            case 1: {
              Context child = Inherit(s.ctx);
              Register(*FromContext(child), MakeName("child"), ComponentScope);
              if (Get<Name>(child)->text != "child") {
                misses.fetch_add(1);
              }
              break;
            }
            case 2:
              // Registers a Base, not a Name, so the root's component scope changes under the
              // Inherit copies while Name lookups on s.ctx still reach the tenant value.
              Register(*s.registry, std::make_shared<Base>(), ComponentScope);
              break;
            default:
              if (Get<Name>(s.ctx) == nullptr) {
                misses.fetch_add(1);
              }
          }
        }
      });
    }
  }
  // The jthreads were joined when the inner block ended, so the count is final here.
  EXPECT_EQ(misses.load(), 0);
  EXPECT_TRUE(s.out->lines().empty());
}

}  // namespace
}  // namespace tarvo::dependency
