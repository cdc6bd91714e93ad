// What two libraries of the tree both define for themselves, each its own
// copy, from this one header: the kinds of names whose binding the shared
// libraries' link settles (cmake/shared_link_launcher.sh). Each library
// hands out the addresses its own code sees, so a test can tell whether
// the two copies became one.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvo::link_probe {

// A free inline function's static local.
inline int& FreeCounter() {
  static int count = 0;
  return count;
}

// An inline member function's static local: the member itself is hidden in
// each library (-fvisibility-inlines-hidden), its variable must not be.
struct Registry {
  static int& Counter() {
    static int count = 0;
    return count;
  }
};

// A static member of a template, an inline variable, and a thread-local
// inline variable.
template <typename T>
struct Holder {
  static int value;
};
template <typename T>
int Holder<T>::value = 0;

inline int shared_value = 0;
inline thread_local int thread_value = 0;

// A class whose vtable and type information every library that uses it
// emits for itself (no member is defined out of line).
struct Shape {
  virtual ~Shape() = default;
  virtual std::string Name() const { return "shape"; }
};
struct Circle : Shape {
  std::string Name() const override { return "circle"; }
};

// An exception type of the same kind.
struct ProbeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The addresses one library's code sees.
struct Addresses {
  int* free_counter;
  int* member_counter;
  int* holder;
  int* shared;
  int* thread;
};

}  // namespace tarvo::link_probe
