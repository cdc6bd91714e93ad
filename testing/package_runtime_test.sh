#!/usr/bin/env bash
# What the agent needs at run time beyond the libraries it links: every
# GStreamer element and program the code names is provided by a package
# that the agent's package names, the elements of every WebRTC session in
# its Depends and the rest in its Depends or Recommends.
#
#   package_runtime_test.sh SOURCE_DIR --deb PACKAGE.deb
#   package_runtime_test.sh SOURCE_DIR --cpack BUILD_DIR
#
# With --deb the fields are the package's own control fields; with --cpack
# they are the ones the build tree's CPack configuration gives the package
# (what scripts/package would write), and the packages of the libraries the
# tree's program loads count as Depends, as dpkg-shlibdeps adds them.
# An element is found in its plug-in file with gst-inspect-1.0 and the file's
# package with dpkg -S; exits 77 (skipped) without those tools.
set -euo pipefail
source_dir="$1"
mode="$2"
where="$3"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in gst-inspect-1.0 dpkg python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
field() {  # the packages of a comma-separated field, one a line, versions left out
  tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' | { grep -v '^$' || true; } | sort -u
}
case "$mode" in
  --deb)
    dpkg-deb -f "$where" Depends | field >"$work/depends"
    dpkg-deb -f "$where" Recommends | field >"$work/recommends"
    ;;
  --cpack)
    config="$where/CPackConfig.cmake"
    [ -f "$config" ] || fail "no CPack configuration in $where"
    sed -n 's/^set(CPACK_DEBIAN_PACKAGE_DEPENDS "\(.*\)")$/\1/p' "$config" | field >"$work/depends"
    sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "\(.*\)")$/\1/p' "$config" | field >"$work/recommends"
    # The program links GStreamer's core library, whose package therefore
    # comes into Depends (with the core elements, "queue" among them), and
    # whatever else the tree's program loads, when it is built.
    libs="$(ldconfig -p | awk '$1 == "libgstreamer-1.0.so.0" {print $NF}')"
    program="$where/main/tarvo-agent"
    if [ -x "$program" ] && command -v ldd >/dev/null; then
      libs="$libs $(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $3}')"
    fi
    # One dpkg -S for all of them (each call reads the whole package
    # database), by the path as found and as resolved; the tree's own
    # libraries are in no package.
    for lib in $libs; do
      case "$lib" in /usr/* | /lib*) echo "$lib" && readlink -f "$lib" ;; esac
    done | sort -u >"$work/libs"
    { xargs -r dpkg -S <"$work/libs" 2>/dev/null || true; } | grep -v '^diversion' | sed 's/:.*//; s/,.*//' \
      >>"$work/depends"
    sort -u -o "$work/depends" "$work/depends"
    ;;
  *) fail "usage: package_runtime_test.sh SOURCE_DIR --deb PACKAGE | --cpack BUILD_DIR" ;;
esac
[ -s "$work/depends" ] || fail "the package names no Depends"

# The elements and programs the agent's own code names (tests, test doubles
# and benchmarks left out): the session's elements (kStackElements), every
# element made by name, every element of a pipeline text the code writes
# itself (adjacent string literals joined, as the compiler joins them), and
# every GStreamer program it runs.
python3 - "$source_dir" "$work" <<'PY'
import os, re, sys

root, work = sys.argv[1], sys.argv[2]
session, elements, programs = set(), set(), set()
literal = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
for top in ("internal", "main", "corelib", "corelib-shared", "clientkit", "placemat", "tusker", "quoits",
            "marmalade", "nodeshim", "lacework", "pipeline"):
    for folder, _, files in os.walk(os.path.join(root, top)):
        for name in files:
            if not name.endswith((".cpp", ".h")) or re.search(r"_(test|fuzz|testprog|test_util)\.", name):
                continue
            text = open(os.path.join(folder, name), errors="replace").read()
            # Comments name elements as examples, not as needs.
            code = re.sub(r"//[^\n]*", "", text)
            for m in re.finditer(r"kStackElements[^=;]*=\s*\{([^}]*)\}", code):
                session.update(literal.findall(m.group(1)))
            elements.update(re.findall(r'gst_element_factory_make\("([a-z0-9_]+)"', code))
            for m in re.finditer(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+', code):
                joined = "".join(literal.findall(m.group(0)))
                if re.fullmatch(r"gst-[a-z-]+-1\.0", joined):
                    programs.add(joined)
                if " ! " not in joined:
                    continue
                for part in joined.split("!"):
                    words = part.split()
                    if words and re.fullmatch(r"[a-z][a-z0-9]+", words[0]):
                        elements.add(words[0])
# What an operator's video command is made of: the fixed RTP ending carries
# H.264, so a camera's command reads V4L2 and encodes H.264.
elements.update({"v4l2src", "x264enc"})
elements -= session
if not session or not programs:
    sys.exit("the code's session elements or programs were not found: the patterns above are stale")
with open(os.path.join(work, "session"), "w") as f:
    f.write("\n".join(sorted(session)) + "\n")
with open(os.path.join(work, "elements"), "w") as f:
    f.write("\n".join(sorted(elements)) + "\n")
with open(os.path.join(work, "programs"), "w") as f:
    f.write("\n".join(sorted(programs)) + "\n")
PY

# The package of an element's plug-in file.
element_package() {
  local file
  file="$(gst-inspect-1.0 "$1" 2>/dev/null | sed -n 's/^ *Filename *//p' | head -n 1)"
  [ -n "$file" ] || fail "the element $1, which the code names, is not installed on this machine"
  local found
  found="$(dpkg -S "$file" 2>/dev/null || dpkg -S "$(readlink -f "$file")" 2>/dev/null || true)"
  [ -n "$found" ] || fail "no Debian package holds $file (the element $1)"
  echo "${found%%:*}" | sed 's/,.*//'
}
checked=0
while read -r element; do
  package="$(element_package "$element")"
  grep -qx -- "$package" "$work/depends" ||
    fail "$element, which every WebRTC session needs, is in $package, which is not in Depends"
  checked=$((checked + 1))
done <"$work/session"
cat "$work/depends" "$work/recommends" | sort -u >"$work/named"
while read -r element; do
  package="$(element_package "$element")"
  grep -qx -- "$package" "$work/named" || fail "$element is in $package, which is in neither Depends nor Recommends"
  checked=$((checked + 1))
done <"$work/elements"
while read -r program; do
  path="$(command -v "$program" || true)"
  [ -n "$path" ] || fail "the program $program, which the code runs, is not installed on this machine"
  found="$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || true)"
  [ -n "$found" ] || fail "no Debian package holds $path"
  package="$(echo "${found%%:*}" | sed 's/,.*//')"
  grep -qx -- "$package" "$work/named" || fail "$program is in $package, which is in neither Depends nor Recommends"
  checked=$((checked + 1))
done <"$work/programs"
echo "runtime needs: $checked elements and programs, each in a package the agent's package names:" \
  "$(cat "$work/session" "$work/elements" "$work/programs" | tr '\n' ' ')"
