#!/usr/bin/env bash
# scripts/check-dialect: the tree itself passes, and in a small tree of its
# own each kind of fault is found at its file and line while the allowed
# forms next to it are not.
#   check_dialect_test.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
check="$source_dir/scripts/check-dialect"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The tree as it stands.
if ! out="$("$check" --root "$source_dir" 2>&1)"; then
  fail "the tree does not pass:"$'\n'"$out"
fi

# The scratch tree is checked by a copy of the check whose lists hold an
# arrow and a site of their own, whatever the tree's lists hold by then: one
# arrow that stands in the scratch tree, one arrow and one site that do not.
listed="$work/check-dialect"
python3 - "$check" "$listed" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
marker = "\ndef is_test_file"
assert marker in text, "the check has no is_test_file"
lists = """
KNOWN = KNOWN | {("corelib/webrtc/peer.h", "internal/webrtc/peer_connection.h"),
                 ("corelib-shared/time/syncer/syncer.cpp", "internal/shared/http/helper.h")}
STILL = {**STILL, "stop-in-dtor": {"internal/shared/embedded-types/sourcer.cpp"}}
KEPT = {"older-face": {"internal/components/int/kept/": "kept", "internal/components/int/moved/": "moved"},
        "backoff-loop": {"internal/shared/widget/timers.cpp": "kept"},
        "float-text": {"internal/shared/widget/gone.cpp": "moved"},
        "raw-thread": {"internal/shared/widget/owned.cpp": "kept"},
        "doubling-wait": {"internal/shared/widget/kept_wait.cpp": "kept"},
        "sleeping-loop": {"internal/shared/widget/kept_poll.cpp": "kept"}}
DEPS_KEPT = {**DEPS_KEPT, ("internal/teltonika/kept/", "internal/flow/types/"): "kept",
             ("internal/shared/moved.cpp", "internal/config/"): "moved"}
"""
open(sys.argv[2], "w", encoding="utf-8").write(text.replace(marker, lists + marker, 1))
PY

put() {  # put PATH LINE... : writes the file under the scratch tree
  local path="$work/tree/$1"
  shift
  mkdir -p "$(dirname "$path")"
  printf '%s\n' "$@" >"$path"
}

dump='  return doc.dump(-1, '"' '"', false, nlohmann::json::error_handler_t::replace);'

# Faults.
put internal/components/int/alpha/alpha.cpp '#include "internal/components/int/alpha/alpha.h"' '' "$dump"
put internal/components/int/alpha/other.h '#pragma once' '#include "internal/components/int/beta/beta.h"'
put internal/components/ext/gamma/gamma.cpp '// a kind outside the tree' '#include "internal/components/int/alpha/alpha.h"'
put corelib/thing/thing.h '#pragma once' '#include "corelib/core/error.h"' '#include "clientkit/common/client.h"'
put corelib/thing/more.cpp '#include "testing/support/temp_dir.h"' '#include "agentkit/dependency/dependency.h"'
put corelib-shared/piece/piece.cpp '#include "corelib/core/error.h"' '#include "internal/shared/http/client.h"'
put corelib-shared/piece/other.cpp '  #  include "clientkit/common/dialer.h"'
put corelib/thing/logs.cpp '#include "corelib/core/error.h"' '#include "corelib-shared/logging/logging.h"'
put internal/shared/widget/widget.h '#pragma once' '#include <gtest/gtest.h>' '#include "testing/support/temp_dir.h"'
put internal/shared/widget/widget.cpp '  return static_cast<char>(std::tolower(c));' \
  '  s = s.substr(s.find_first_not_of(" \t"));' '  EVP_EncodeBlock(out, in, n);' \
  '  EVP_DigestInit_ex(md, EVP_md5(), nullptr);' "  c = static_cast<char>(c - 'A' + 'a');"
put internal/shared/widget/part.cpp 'Part::~Part() {' '  cancel_();' '  StopCalls();' '}' \
  'void Part::OnStop() { StopCalls(); }'
put internal/shared/widget/reader.cpp '  auto doc = nlohmann::json::parse(body);' '  out = doc.dump();' \
  '  auto o = nlohmann::ordered_json::parse(text);'
put internal/shared/widget/double.h '#pragma once' 'class Double final : public Part {' \
  '  ~Double() override { StopCalls(); }' '};'
put internal/components/int/alpha/face.cpp '  AddCallableDefinition("reboot", std::move(imp));' \
  '  c.AddSourceDefinition(topic, schema);'
put internal/shared/widget/retry.cpp 'Status Dial(const Context& ctx) {' '  core::Backoff backoff(1s, 30s);' \
  '  while (!ctx.wait_for(backoff.Next())) {' '  core::Backoff spacing(1s, 30s);' '  timer.reset(spacing.Next(), fire);' \
  '  if (!core::WaitUntilBackoffComplete(ctx, spacing)) {'
put internal/shared/widget/pacer.h '#pragma once' 'class Pacer {' '  core::Backoff pace_;' '};'
put internal/shared/widget/pacer.cpp '  const auto wait = pace_.Next();'
put internal/shared/widget/numbers.cpp 'std::string Text(double v) {' '  auto r = std::to_chars(buf, buf + sizeof buf, v);' \
  '}' '  auto f = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);' \
  '  auto g = std::to_chars(buf, buf + sizeof buf,' '                       static_cast<double>(n));'
put internal/shared/widget/spawn.cpp '  worker_ = std::jthread([this] { Run(); });' '  std::thread reader_;' \
  '  auto f = std::async(std::launch::async, fn);' '  (void)pthread_create(&t, nullptr, Run, arg);' \
  '  std::vector<std::jthread> tasks;'
# Includes against a folder's rule.
put internal/shared/widget/definition.h '#pragma once' '#include "internal/components/component-manager/factory/factory.h"' \
  '#include "internal/config/helpers/credentials.h"' '#include "internal/instrumentation/hub.h"' \
  '#include "internal/shared/schema/document.h"' '#include "clientkit/common/client.h"'
put mavwire/mission/text.cpp '#include "mavwire/mission/mission.h"' '#include "internal/flow/providers/kinds.h"' \
  '#include "corelib/strings/number_text.h"'
put internal/teltonika/mobile.cpp '#include "internal/components/int/alpha/alpha.h"' '#include "internal/flow/types/value.h"' \
  '#include "internal/maps/common/contracts.h"' '#include "internal/config/helpers/credentials.h"' \
  '#include "internal/shared/http/helper.h"'
put internal/teltonika/kept/conv.cpp '#include "internal/flow/types/value.h"' '#include "internal/flow/engine/runs/runs.h"'
put placemat/gw/loop.h '#include "internal/shared/gateway/strand.h"' '#include "internal/shared/process/process.h"'
put corelib/js/js.h '#include "nodeshim/vm/vm.h"' '#include "roswire/ros/node.h"'
put main/flags.cpp '#include "internal/components/int/alpha/alpha.h"' '#include "testing/agent_harness.h"'
# Back-offs under names without "backoff", declared with auto or in a header
# of another folder that the file includes; waits doubled by hand.
put internal/shared/widget/auto.cpp '  auto pace = core::Backoff(1s, 30s);' '  timer.reset(pace.Next(), fire);' \
  '  auto held = std::make_unique<core::Backoff>(1s, 2s);' '  arm(held->Next());'
put internal/shared/other/spacing.h '#pragma once' 'struct Spacing {' '  core::Backoff between;' '};'
put internal/shared/widget/elsewhere.cpp '#include "internal/shared/other/spacing.h"' '  arm(s.between.Next());'
put internal/shared/widget/doubling.cpp '  delay *= 2;' '  pause = std::min(pause * 2, kMax);' \
  '  const double p = interval * std::pow(2.0, attempt);' '  const auto top = min << n;' \
  '  const auto t = std::exp2(failures);'
put internal/shared/widget/kept_wait.cpp '  delay *= 2;'
# Floating members written with std::to_chars.
put internal/shared/widget/fix.h '#pragma once' 'struct Fix {' '  double latitude = 0;' '  float dop, hdop;' \
  '  int satellites = 0;' '};'
put internal/shared/widget/fix.cpp '#include "internal/shared/widget/fix.h"' \
  '  auto a = std::to_chars(buf, buf + sizeof buf, fix.latitude);' \
  '  auto b = std::to_chars(buf, buf + sizeof buf, p->hdop);' \
  '  auto c = std::to_chars(buf, buf + sizeof buf, fix.satellites);'
# Topics advertised and control handlers set beside the face.
put internal/components/int/alpha/parts.cpp '  Advertise(ctx, "status", producer);' '  camera.Advertise(ctx, "images", produce);' \
  '  SetControlHandler("zoom", handler);' '  face_->Advertise(this, ctx, topic, interval, min, produce);' \
  '  face().Advertise(this, ctx, "status", {}, produce);' 'Status Advertise(Loader& loader, const Service& s) {'
# Threads parked on a period inside a loop.
put internal/shared/widget/poll.cpp 'while (!ctx.done()) {' '  Poll();' '  ctx.wait_for(1s);' '}' 'for (;;)' \
  '  std::this_thread::sleep_for(5ms);' 'ctx.wait_for(1s);' 'while (cv.wait_for(lock, 1s) == std::cv_status::timeout) {' \
  '}' 'while (ctx.wait_for(kPeriod)) {' '  Publish();' '}' 'do {' '  (void)ctx->wait_until(next);' '} while (more);'
put internal/shared/widget/kept_poll.cpp 'while (true) {' '  ctx.wait_for(kPoll);' '}'
# Floats written with fmt's float formats.
put internal/shared/widget/texts.cpp '  return fmt::format("{:.2f} Mbps", v);' '  return fmt::format("{:>8} {}", name, n);' \
  '  Queued q{std::move(item), size};' '  out = fmt::format("{0:e} and {1}", v, n);  // "{:g}" in a comment' \
  '  return fmt::format("{:%H:%M}", t);'
put corelib/strings/fixed.cpp '  return fmt::format("{:.3f}", v);'
# Allowed forms.
put internal/shared/widget/threads.cpp '  const std::thread::id owner = std::this_thread::get_id();' \
  '  core::Reap(std::jthread(), end, keep);' '  if (auto started = group.spawn(fn); !started) {' \
  '  // not std::thread t(fn) of its own'
put internal/shared/widget/owned.cpp '  thread_ = std::thread([this] { Loop(); });'
put corelib/core/task.cpp '  slot.thread = std::jthread(std::move(run));'
put internal/shared/integration/sourcer_face.cpp '  sourcer_.AddCallableDefinition(name, std::move(imp));'
put internal/shared/embedded-types/callable.cpp 'void DefaultCallable::AddCallableDefinition(const std::string& name) {'
put internal/components/int/kept/kept.cpp '  AddSourceDefinition(topic, schema);'
put internal/shared/widget/timers.cpp '  arm(retry.Next());  // retry is a core::Backoff' 'core::Backoff retry(1s, 2s);'
put internal/shared/widget/forms.cpp '  encoding_->AddSourceDefinitions(*this);  // not AddCallableDefinition(x)' \
  '  auto token = tokens_.Next();' '  int count = 0;' '  auto r = std::to_chars(buf, buf + sizeof buf, count);' \
  '  return core::Retry(ctx, backoff, attempt, report);' '  auto text = strings::PlainNumberText(value);'
put corelib/core/backoff.cpp '  if (ctx.wait_for(backoff.Next())) {'
put corelib/strings/float_text.cpp '  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);'
put corelib/logging/json_encoding.cpp 'void Append(double v) {' '  const auto res = std::to_chars(buf, buf + sizeof buf, v);'
put corelib/canonical-json/number.cpp '  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);'
put internal/shared/widget/widget_test.cpp '  ctx.wait_for(backoff.Next());' '  std::to_chars(buf, end, 0.5);' \
  '  AddCallableDefinition("x", imp);' '  std::thread peer([] {});'
put corelib/canonical-json/canonical_json.cpp "$dump"
put internal/components/int/alpha/alpha_test.cpp '#include "internal/components/int/beta/beta.h"'
put internal/components/int/alpha/alpha_test_util.h '#include "internal/components/int/beta/beta.h"'
put internal/components/int/alpha/sub/part.cpp '#include "internal/components/int/alpha/alpha.h"' \
  '#include "internal/shared/http/client.h"'
put corelib/thing/thing_test.cpp '#include "testing/support/temp_dir.h"'
put corelib-shared/piece/piece_fuzz.cpp '#include "internal/components/int/alpha/alpha.h"'
put corelib-shared/piece/uses_core.cpp '#include "corelib/core/error.h"' '// includes "internal/x.h" only in a comment'
put corelib/webrtc/peer.h '#include "internal/webrtc/peer_connection.h"'
put corelib/canonical-json/reader.cpp '  return nlohmann::json::parse(text);' '  return value.dump();'
put internal/shared/widget/indent.cpp '  return doc.dump(2);  // not json::parse(x) nor .dump() of its own' \
  '  auto doc = canonical_json::Parse(text);'
put corelib/strings/case.cpp '  return static_cast<char>(std::tolower(c));'
put internal/shared/widget/lower.cpp '  return strings::ToLower(s);  // not std::tolower(c) of its own' \
  'Part::~Part() = default;' 'void Part::Stop() { StopCalls(); }'
put internal/shared/widget/widget_test_util.h '#include <gtest/gtest.h>' '#include "testing/support/temp_dir.h"' \
  '  return nlohmann::json::parse(text).dump();'
put internal/shared/widget/testdata/walk.h '#include <gtest/gtest.h>'
put testing/support/helper.h '#include <gmock/gmock.h>' '  StopCalls();'
put bench/widget_session.h '#include "testing/support/temp_dir.h"'

want="$work/want"
cat >"$want" <<'EOF'
corelib-shared/piece/other.cpp:1: layering: corelib-shared includes clientkit/common/dialer.h
corelib-shared/piece/piece.cpp:2: layering: corelib-shared includes internal/shared/http/client.h
corelib/js/js.h:2: layering: corelib includes roswire/ros/node.h
corelib/thing/logs.cpp:2: layering: corelib includes corelib-shared/logging/logging.h
corelib/thing/more.cpp:1: layering: corelib includes testing/support/temp_dir.h
corelib/thing/more.cpp:2: layering: corelib includes agentkit/dependency/dependency.h
corelib/thing/thing.h:3: layering: corelib includes clientkit/common/client.h
internal/components/ext/gamma/gamma.cpp:2: kind-include: ext/gamma includes internal/components/int/alpha/alpha.h
internal/components/int/alpha/alpha.cpp:3: lenient-dump: use canonical_json::LenientDump
internal/components/int/alpha/face.cpp:1: older-face: define through integration::SourcerFace
internal/components/int/alpha/face.cpp:2: older-face: define through integration::SourcerFace
internal/components/int/alpha/other.h:2: kind-include: int/alpha includes internal/components/int/beta/beta.h
internal/components/int/alpha/parts.cpp:1: older-face: define through integration::SourcerFace
internal/components/int/alpha/parts.cpp:2: older-face: define through integration::SourcerFace
internal/components/int/alpha/parts.cpp:3: older-face: define through integration::SourcerFace
internal/shared/widget/auto.cpp:2: backoff-loop: retry through core::Retry or core::RetryTimer
internal/shared/widget/auto.cpp:4: backoff-loop: retry through core::Retry or core::RetryTimer
internal/shared/widget/definition.h:2: layering: internal/shared includes internal/components/component-manager/factory/factory.h
internal/shared/widget/definition.h:3: layering: internal/shared includes internal/config/helpers/credentials.h
internal/shared/widget/double.h:3: stop-in-dtor: StopCalls() in a destructor
internal/shared/widget/doubling.cpp:1: doubling-wait: take the waits from core::Backoff
internal/shared/widget/doubling.cpp:2: doubling-wait: take the waits from core::Backoff
internal/shared/widget/doubling.cpp:3: doubling-wait: take the waits from core::Backoff
internal/shared/widget/doubling.cpp:4: doubling-wait: take the waits from core::Backoff
internal/shared/widget/doubling.cpp:5: doubling-wait: take the waits from core::Backoff
internal/shared/widget/elsewhere.cpp:2: backoff-loop: retry through core::Retry or core::RetryTimer
internal/shared/widget/fix.cpp:2: float-text: write the number with corelib/strings
internal/shared/widget/fix.cpp:3: float-text: write the number with corelib/strings
internal/shared/widget/numbers.cpp:2: float-text: write the number with corelib/strings
internal/shared/widget/numbers.cpp:4: float-text: write the number with corelib/strings
internal/shared/widget/numbers.cpp:5: float-text: write the number with corelib/strings
internal/shared/widget/pacer.cpp:1: backoff-loop: retry through core::Retry or core::RetryTimer
internal/shared/widget/part.cpp:3: stop-in-dtor: StopCalls() in a destructor
internal/shared/widget/poll.cpp:10: sleeping-loop: wait on a timer, a channel or core::Retry
internal/shared/widget/poll.cpp:14: sleeping-loop: wait on a timer, a channel or core::Retry
internal/shared/widget/poll.cpp:3: sleeping-loop: wait on a timer, a channel or core::Retry
internal/shared/widget/poll.cpp:6: sleeping-loop: wait on a timer, a channel or core::Retry
internal/shared/widget/reader.cpp:1: json-parse: read outside text with canonical_json::Parse
internal/shared/widget/reader.cpp:2: plain-dump: write with canonical_json Encode or LenientDump
internal/shared/widget/reader.cpp:3: json-parse: read outside text with canonical_json::Parse
internal/shared/widget/retry.cpp:3: backoff-loop: retry through core::Retry or core::RetryTimer
internal/shared/widget/retry.cpp:3: sleeping-loop: wait on a timer, a channel or core::Retry
internal/shared/widget/retry.cpp:5: backoff-loop: retry through core::Retry or core::RetryTimer
internal/shared/widget/retry.cpp:6: backoff-loop: retry through core::Retry or core::RetryTimer
internal/shared/widget/spawn.cpp:1: raw-thread: start the thread through core::TaskGroup, Task or Pool
internal/shared/widget/spawn.cpp:2: raw-thread: start the thread through core::TaskGroup, Task or Pool
internal/shared/widget/spawn.cpp:3: raw-thread: start the thread through core::TaskGroup, Task or Pool
internal/shared/widget/spawn.cpp:4: raw-thread: start the thread through core::TaskGroup, Task or Pool
internal/shared/widget/spawn.cpp:5: raw-thread: start the thread through core::TaskGroup, Task or Pool
internal/shared/widget/texts.cpp:1: float-text: a fmt float format; write the number with corelib/strings
internal/shared/widget/texts.cpp:4: float-text: a fmt float format; write the number with corelib/strings
internal/shared/widget/widget.cpp:1: own-text: case written here: use corelib/strings
internal/shared/widget/widget.cpp:2: own-text: trim written here: use corelib/strings
internal/shared/widget/widget.cpp:3: own-text: base64 written here: use corelib/strings
internal/shared/widget/widget.cpp:4: own-text: md5 written here: use corelib/strings
internal/shared/widget/widget.cpp:5: own-text: case written here: use corelib/strings
internal/shared/widget/widget.h:2: test-include: a product header includes gtest/gtest.h
internal/shared/widget/widget.h:3: layering: internal/shared includes testing/support/temp_dir.h
internal/shared/widget/widget.h:3: test-include: a product header includes testing/support/temp_dir.h
internal/teltonika/kept/conv.cpp:2: layering: internal/teltonika includes internal/flow/engine/runs/runs.h
internal/teltonika/mobile.cpp:1: layering: internal/teltonika includes internal/components/int/alpha/alpha.h
internal/teltonika/mobile.cpp:2: layering: internal/teltonika includes internal/flow/types/value.h
internal/teltonika/mobile.cpp:3: layering: internal/teltonika includes internal/maps/common/contracts.h
main/flags.cpp:2: layering: main includes testing/agent_harness.h
mavwire/mission/text.cpp:2: layering: mavwire includes internal/flow/providers/kinds.h
placemat/gw/loop.h:2: layering: placemat includes internal/shared/process/process.h
EOF

# Given paths: only those files, and no stale-exception report.
paths=()
while IFS= read -r p; do paths+=("${p#"$work/tree/"}"); done < <(find "$work/tree" -type f | sort)
if python3 "$listed" --root "$work/tree" "${paths[@]}" >"$work/got" 2>"$work/err"; then
  fail "the faults passed"
fi
sort -o "$work/got" "$work/got"
diff -u "$want" "$work/got" || fail "findings differ (want, got)"
grep -q '^check-dialect: 66 finding(s)$' "$work/err" || fail "no count on stderr: $(cat "$work/err")"

# One clean file alone passes.
python3 "$listed" --root "$work/tree" corelib/thing/thing_test.cpp >"$work/got" || fail "a clean file failed: $(cat "$work/got")"

# A fuzz target needs a seed folder with a file (whole-tree runs only).
put fuzz/CMakeLists.txt 'tarvo_fuzz_target(seeded_fuzz a.cpp lib)' 'tarvo_fuzz_target(bare_fuzz b.cpp lib)'
put fuzz/corpus/seeded_fuzz/one 'seed'
# A compile definition holding the tree's path, and the form that does not.
put internal/widget/CMakeLists.txt 'target_compile_definitions(w INTERFACE W_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")' \
  'tarvo_tree_paths(w INTERFACE W_PEER "${TARVO_ROOT}/testing/peer.js")' 'target_compile_definitions(w PRIVATE W_NAME="w")' \
  'tarvo_library(NAME tarvo_widget SOURCES w.cpp DEPS tarvo_piece tarvo_thing)'
# Libraries linking against the layers, and the links that go with them.
put corelib/thing/CMakeLists.txt '# tarvo_library(NAME tarvo_old DEPS tarvo_piece)' 'tarvo_library(NAME tarvo_thing' \
  '  SOURCES thing.cpp more.cpp' '  DEPS tarvo_core tarvo_piece)'
put corelib-shared/piece/CMakeLists.txt 'tarvo_library(NAME tarvo_piece SOURCES piece.cpp DEPS tarvo_thing' \
  '  PRIVATE_DEPS tarvo_widget)'
# A shared library linking a kind's, and the fixtures only its tests link.
put internal/components/int/alpha/CMakeLists.txt 'tarvo_library(NAME tarvo_kind_alpha SOURCES alpha.cpp)'
put internal/shared/widget/CMakeLists.txt 'tarvo_library(NAME tarvo_shared_widget SOURCES widget.cpp' \
  '  PRIVATE_DEPS tarvo_kind_alpha)' 'tarvo_library(NAME tarvo_shared_widget_testing DEPS tarvo_kind_alpha)'

# The whole scratch tree: the same faults, every still-to-clean arrow but the
# one whose file is here reported as stale, and the sites that are gone named
# on standard error.
python3 "$listed" --root "$work/tree" >"$work/got" 2>"$work/notes" && fail "the scratch tree passed"
grep -q '^internal/components/int/alpha/alpha.cpp:3: lenient-dump' "$work/got" || fail "whole-tree run missed a fault"
grep -q '^fuzz/CMakeLists.txt:2: fuzz-seeds: bare_fuzz has no seeds' "$work/got" || fail "a fuzz target without seeds passed"
if grep -q 'fuzz-seeds: seeded_fuzz' "$work/got"; then
  fail "a fuzz target with seeds was reported"
fi
grep -q '^internal/widget/CMakeLists.txt:1: tree-path' "$work/got" || fail "a definition with the tree's path passed"
if grep -q '^internal/widget/CMakeLists.txt:[234]: ' "$work/got"; then
  fail "tarvo_tree_paths, a plain definition or a library outside the layers was reported"
fi
grep -q '^corelib/thing/CMakeLists.txt:2: layer-link: tarvo_thing of corelib links tarvo_piece of corelib-shared/piece$' \
  "$work/got" || fail "a core library linking a shared one passed"
grep -q '^corelib-shared/piece/CMakeLists.txt:1: layer-link: tarvo_piece of corelib-shared links tarvo_widget of internal/widget$' \
  "$work/got" || fail "a shared library linking an internal one passed"
grep -q '^internal/shared/widget/CMakeLists.txt:1: layer-link: tarvo_shared_widget of internal/shared links tarvo_kind_alpha of internal/components/int/alpha$' \
  "$work/got" || fail "a shared library linking a kind's passed"
if [[ "$(grep -c 'layer-link' "$work/got")" != 3 ]]; then
  fail "a link along the layers or in a comment was reported: $(grep layer-link "$work/got")"
fi
grep -q '^corelib-shared/time/syncer/syncer.cpp: stale exception' "$work/got" || fail "no stale exception reported"
grep -q '^internal/shared/embedded-types/sourcer.cpp: stale exception: no stop-in-dtor finding left' "$work/notes" ||
  fail "no stale site reported"
grep -q '^corelib/graph/internal.cpp: stale exception: no json-parse finding left; drop it from TRUSTED' "$work/notes" ||
  fail "no stale trusted reader reported"
grep -q '^internal/components/int/moved/: stale exception: no older-face finding left; drop it from KEPT$' "$work/got" ||
  fail "a kept folder whose sites moved passed"
grep -q '^internal/shared/moved.cpp: stale exception: includes nothing of internal/config/ any more; drop it from DEPS_KEPT$' \
  "$work/got" || fail "a kept include that is gone passed"
if grep -q -e '^internal/teltonika/kept/: stale' -e '^placemat/: stale' "$work/got"; then
  fail "a kept include that still stands was reported"
fi
grep -q '^internal/shared/widget/gone.cpp: stale exception: no float-text finding left; drop it from KEPT$' "$work/got" ||
  fail "a kept file whose site moved passed"
if grep -q -e '^internal/components/int/kept/' -e '^internal/shared/widget/timers.cpp' "$work/got"; then
  fail "a kept site that still stands was reported"
fi
if grep -q '^corelib/webrtc/peer.h: stale exception: no longer includes internal/' "$work/got"; then
  fail "an exception that still stands was reported"
fi
echo "PASS"
