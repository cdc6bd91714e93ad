#!/usr/bin/env bash
# scripts/check-thread-safety: a scratch file that touches guarded members
# without their mutex gives a finding at each fault's line, and the same
# members used under their locks give none.
#   check_thread_safety_test.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
check="$source_dir/scripts/check-thread-safety"
if ! command -v "${TARVO_CLANG:-clang++-16}" >/dev/null; then
  echo "SKIP: clang++-16 not installed"
  exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cat >"$work/faults.cpp" <<'CPP'
#include <condition_variable>
#include "corelib/core/mutex.h"
class Box {
 public:
  int Read() { return value_; }
  void Write() { value_ = 1; }
  void Wait() { tarvo::core::UniqueLock l(mu_); l.Wait(cv_, [&] { return value_ > 0; }); }
  void AfterUnlock() { tarvo::core::UniqueLock l(mu_); l.Unlock(); value_ = 2; }
  void Call() { Locked(); }
  void WriteShared() { tarvo::core::ReaderLock l(smu_); shared_ = 1; }
  void WriteAssertedShared() { smu_.AssertReaderHeld(); shared_ = 2; }
 private:
  void Locked() TARVO_REQUIRES(mu_) { value_ = 3; }
  tarvo::core::Mutex mu_;
  std::condition_variable cv_;
  int value_ TARVO_GUARDED_BY(mu_) = 0;
  tarvo::core::SharedMutex smu_;
  int shared_ TARVO_GUARDED_BY(smu_) = 0;
};
CPP

cat >"$work/clean.cpp" <<'CPP'
#include <condition_variable>
#include "corelib/core/mutex.h"
class Box {
 public:
  int Read() { tarvo::core::MutexLock l(mu_); return value_; }
  void Write() { tarvo::core::MutexLock l(mu_); value_ = 1; }
  void Wait() { tarvo::core::UniqueLock l(mu_); l.Wait(cv_, [&]() TARVO_REQUIRES(mu_) { return value_ > 0; }); }
  void Relock() { tarvo::core::UniqueLock l(mu_); l.Unlock(); l.Lock(); value_ = 2; }
  void Call() { tarvo::core::MutexLock l(mu_); Locked(); }
  int ReadShared() { tarvo::core::ReaderLock l(smu_); return shared_; }
  void WriteShared() { tarvo::core::WriterLock l(smu_); shared_ = 1; }
  void Asserted() { mu_.AssertHeld(); value_ = 4; }
  int ReadAssertedShared() { smu_.AssertReaderHeld(); return shared_; }
  void WriteAssertedShared() { smu_.AssertHeld(); shared_ = 2; }
 private:
  void Locked() TARVO_REQUIRES(mu_) { value_ = 3; }
  tarvo::core::Mutex mu_;
  std::condition_variable cv_;
  int value_ TARVO_GUARDED_BY(mu_) = 0;
  tarvo::core::SharedMutex smu_;
  int shared_ TARVO_GUARDED_BY(smu_) = 0;
};
CPP

if "$check" --root "$source_dir" "$work/faults.cpp" >"$work/out" 2>&1; then
  fail "the faults passed"
fi
for line in 5 6 7 8 9 10 11; do
  grep -q "faults.cpp:$line:.*thread-safety" "$work/out" || fail "no finding at line $line:"$'\n'"$(cat "$work/out")"
done
findings="$(grep -c 'error: .*-Wthread-safety' "$work/out" || true)"
[[ "$findings" == 7 ]] || fail "want 7 findings, got $findings:"$'\n'"$(cat "$work/out")"

"$check" --root "$source_dir" "$work/clean.cpp" >"$work/out" 2>&1 || fail "the clean file failed:"$'\n'"$(cat "$work/out")"
echo "PASS"
