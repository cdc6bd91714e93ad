// WeakFactory: weak references to an object that has one owner.
//
// A callback that must not keep its object alive, and must not run once the
// object is gone, usually holds a std::weak_ptr, which forces the object
// into shared ownership. An object with a single owner (a unique_ptr, a
// member) holds a WeakFactory instead and hands out WeakRefs:
//
//   class Client {
//    public:
//     ~Client() { weak_.Invalidate(); }   // before anything a use touches goes
//     Handler MakeHandler() {
//       return [weak = weak_.GetWeak()] {
//         if (auto self = weak.lock()) { self->Serve(); }
//       };
//     }
//    private:
//     ...
//     core::WeakFactory<Client> weak_{this};  // last: invalidated first
//   };
//
// lock() pins the object for as long as its result lives: Invalidate (and
// the factory's destructor) lets no new pin through and waits for the pins
// under way, so the object is never destroyed under a use. Pins may nest on
// one thread. A use must not destroy its own object: invalidating from
// inside a pin waits for that pin forever. Thread-safe; handles are cheap
// to copy and outlive the object safely.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "corelib/core/gate.h"

namespace tarvo::core {

template <class T>
class WeakFactory;

template <class T>
class WeakRef {
 public:
  // A use of the object: true while it lives, and it lives until the pin
  // ends.
  class Pin {
   public:
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    explicit operator bool() const { return pass_ && static_cast<bool>(*pass_); }
    T* get() const { return *this ? object_ : nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

   private:
    friend class WeakRef;
    Pin(std::shared_ptr<Gate> gate, T* object) : gate_(std::move(gate)), object_(object) {
      if (gate_) {
        pass_.emplace(*gate_);
      }
    }

    std::shared_ptr<Gate> gate_;  // before the pass, which refers to it
    std::optional<Gate::Pass> pass_;
    T* object_;
  };

  // A reference to nothing.
  WeakRef() = default;

  Pin lock() const { return Pin(gate_, object_); }
  // Whether the object is still there: a hint, stale as soon as it returns.
  bool expired() const { return !lock(); }

 private:
  friend class WeakFactory<T>;
  WeakRef(std::shared_ptr<Gate> gate, T* object) : gate_(std::move(gate)), object_(object) {}

  std::shared_ptr<Gate> gate_;
  T* object_ = nullptr;
};

template <class T>
class WeakFactory {
 public:
  explicit WeakFactory(T* object) : gate_(std::make_shared<Gate>()), object_(object) {}
  ~WeakFactory() { Invalidate(); }
  WeakFactory(const WeakFactory&) = delete;
  WeakFactory& operator=(const WeakFactory&) = delete;

  WeakRef<T> GetWeak() const { return WeakRef<T>(gate_, object_); }

  // From now on every handle is empty; returns once no use is under way.
  void Invalidate() { gate_->Close(); }

 private:
  std::shared_ptr<Gate> gate_;
  T* object_;
};

}  // namespace tarvo::core
