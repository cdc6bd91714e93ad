#!/usr/bin/env bash
# The Debian package of a release build: packs build/release (the tree
# ./scripts/run and ./scripts/package build) into a temporary directory and
# checks what it holds, what it depends on and its systemd unit.
#   package_test.sh SOURCE_DIR [RELEASE_BUILD_DIR]
# Exits 77 (skipped) when there is no release build to pack: the test
# programs are built with sanitizers and are not what a robot runs.
set -euo pipefail
source_dir="$1"
build="${2:-$source_dir/build/release}"
program="$build/main/tarvo-agent"
if [ ! -x "$program" ] || [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "SKIP: no release build in $build (run ./scripts/run or ./scripts/package first)"
  exit 77
fi
for tool in cpack dpkg-deb dpkg ldd objdump; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
deb="$(ls "$work"/out/tarvo-agent_*.deb)"
[ -f "$deb" ] || fail "no package made"

# The file list: the program, its static resources, the unit, and the
# configuration and cache directories; nothing else, and no configuration
# file (a package must never carry a robot's identity).
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|/$||' | sort >"$work/files"
for want in ./opt/tarvo-agent/bin/tarvo-agent ./opt/tarvo-agent/README.md \
  ./lib/systemd/system/tarvo-agent.service ./etc/opt/tarvo-agent ./var/opt/tarvo-agent; do
  grep -qx -- "$want" "$work/files" || fail "the package lacks $want"
done
while read -r entry; do
  case "$entry" in
    . | ./etc | ./etc/opt | ./etc/opt/tarvo-agent | ./var | ./var/opt | ./var/opt/tarvo-agent | ./lib | \
      ./lib/systemd | ./lib/systemd/system | ./lib/systemd/system/tarvo-agent.service | ./opt | \
      ./opt/tarvo-agent | ./opt/tarvo-agent/README.md | ./opt/tarvo-agent/bin | ./opt/tarvo-agent/bin/tarvo-agent) ;;
    *) fail "unexpected entry in the package: $entry" ;;
  esac
done <"$work/files"
# The configuration directory is root's alone.
dpkg-deb -c "$deb" | grep -E ' \./etc/opt/tarvo-agent/$' | grep -q '^drwx------ root/root' ||
  fail "/etc/opt/tarvo-agent is not root's alone"

# The dependencies: the packages of the libraries the program links. Each
# library the program names itself (its NEEDED entries), found where ldd
# finds it, is in a package the package depends on; and each dependency is
# the package of a library the program loads (ldd, which also lists the
# libraries those libraries need).
dpkg-deb -x "$deb" "$work/root"
installed="$work/root/opt/tarvo-agent/bin/tarvo-agent"
cmp -s "$installed" "$program" || fail "the packaged program is not the built one"
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' | grep -v '^$' | sort -u >"$work/depends"
ldd "$installed" >"$work/ldd" || fail "ldd failed on the program"
owner() {
  local found
  found="$(dpkg -S "$1" 2>/dev/null || dpkg -S "$(readlink -f "$1")" 2>/dev/null || true)"
  [ -n "$found" ] || fail "no Debian package holds $1, which the program loads"
  echo "${found%%:*}" | sed 's/,.*//'
}
: >"$work/loaded"
while read -r lib; do
  owner "$lib" >>"$work/loaded"
done < <(awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' "$work/ldd")
sort -u -o "$work/loaded" "$work/loaded"
needed="$(objdump -p "$installed" | awk '$1 == "NEEDED" {print $2}')"
[ -n "$needed" ] || fail "the program names no libraries"
for name in $needed; do
  path="$(awk -v n="$name" '$1 == n && $2 == "=>" {print $3}' "$work/ldd")"
  [ -n "$path" ] || fail "ldd does not find $name"
  package="$(owner "$path")"
  grep -qx -- "$package" "$work/depends" || fail "$name ($package) is linked but not a dependency"
done
# The packages the configuration names itself (the GStreamer plug-ins the
# agent loads at run time, which no link names) are checked against the
# code's elements below instead.
sed -n 's/^set(CPACK_DEBIAN_PACKAGE_DEPENDS "\(.*\)")$/\1/p' "$build/CPackConfig.cmake" | tr ',' '\n' |
  sed 's/(.*)//; s/[[:space:]]//g' | grep -v '^$' | sort -u >"$work/declared"
while read -r package; do
  grep -qx -- "$package" "$work/loaded" || grep -qx -- "$package" "$work/declared" ||
    fail "the dependency $package holds no library the program loads"
done <"$work/depends"
"$(dirname "$0")/package_runtime_test.sh" "$source_dir" --deb "$deb" || fail "the package's runtime needs"

# The unit, where systemd-analyze can check units here: the copy names the
# unpacked program, since the package is not installed.
if command -v systemd-analyze >/dev/null; then
  unit="$work/tarvo-agent.service"
  sed "s|^ExecStart=/opt/tarvo-agent/bin/tarvo-agent|ExecStart=$installed|; s|^WorkingDirectory=.*|WorkingDirectory=$work|" \
    "$work/root/lib/systemd/system/tarvo-agent.service" >"$unit"
  grep -q "^ExecStart=$installed --daemon$" "$unit" || fail "the unit does not start the program with --daemon"
  if ! out="$(systemd-analyze verify "$unit" 2>&1)"; then
    fail "systemd-analyze verify: $out"
  fi
  # Warnings about this unit (not about other units of the host) fail too.
  if grep -F "$unit" <<<"$out"; then
    fail "systemd-analyze verify warns about the unit"
  fi
else
  echo "systemd-analyze is not installed: the unit is not verified"
fi
echo "package $(basename "$deb"): $(wc -l <"$work/files") entries, $(wc -l <"$work/depends") dependencies, checked"
