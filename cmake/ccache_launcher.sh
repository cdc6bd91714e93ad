#!/usr/bin/env bash
# Runs one compile of the clang test tree through ccache so that a build of
# the same sources in another folder (a fresh clone) finds what an earlier
# build left in the cache. CMake puts it in front of every compile
# (cmake/TarvoBuild.cmake):
#
#   ccache_launcher.sh <source root> <compiler> <argument> ...
#
# Three things differ between clones and would make every lookup miss:
#  - Absolute paths in the arguments. ccache (base_dir at the source root)
#    makes relative those of the options it knows; CMake passes the
#    precompiled header as -Xclang arguments, which it leaves alone, so this
#    script makes every argument that names a file under the source root
#    relative to the step's folder, which is the same in every clone.
#  - CMake's unity batch files, which include their sources by absolute
#    path: a batch is compiled from a copy beside it that includes them by
#    their path relative to it.
#  - The precompiled headers: clang writes the absolute paths of the headers
#    it read into one, and checks them when a unit loads it, so a header
#    cannot be shared between folders. Each tree compiles its own, without
#    the cache, and beside it the script writes <header>.sum, a digest of
#    what the header is made of: the compiler, its arguments less the source
#    root, and the path (under the root) and contents of every file it read,
#    from its dependency file. ccache hashes that digest instead of the
#    header's bytes (pch_external_checksum), so a unit compiled with the
#    same header in another folder is a hit, and any change to what went
#    into the header, a system header's too, is a miss.
# A compile whose arguments name the tree's folder (a test program's helper
# paths, as definitions) still misses, as it must: its object holds them.
set -u
root="$1"
shift
args=()
prev=""
for a in "$@"; do
  case "$a" in
    "$root"/*) a="$(realpath -s --relative-to=. "$a")" ;;
  esac
  # A unity batch (tarvo_unity_batches): the copy is written only when it
  # changes (Ninja reads it as a dependency of the batch's object).
  if [ "$prev" = "-c" ] && [[ "$a" == */Unity/unity_*.cxx ]]; then
    up="$(realpath -s --relative-to="$(dirname "$a")" "$root")"
    relative="${a%.cxx}.relative.cxx"
    sed "s|^#include \"$root/|#include \"$up/|" "$a" >"$relative.tmp"
    if cmp -s "$relative.tmp" "$relative"; then
      rm -f "$relative.tmp"
    else
      mv "$relative.tmp" "$relative"
    fi
    a="$relative"
  fi
  args+=("$a")
  prev="$a"
done

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_PCH_EXTSUM=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Each lookup's outcome, in the build tree (Ninja runs every step from the
# tree's top folder): scripts/ci-cost counts the hits of the tree's builds.
export CCACHE_STATSLOG="$PWD/ccache-stats.log"

pch="" depfile="" emit=0 prev=""
for a in "$@"; do
  case "$prev" in
    -o) pch="$a" ;;
    -MF) depfile="$a" ;;
  esac
  [ "$a" = "-emit-pch" ] && emit=1
  prev="$a"
done
if [ "$emit" = 0 ]; then
  exec ccache "${args[@]}"
fi

# A precompiled header: compiled here, then described.
rm -f "$pch.sum"
"${args[@]}" || exit
{
  printf '%s\n' "${args[@]}" | sed "s|$root||g"
  stat -L -c '%s %Y' "$1"
  # The dependency file: "<target>: <file> <file> \" lines.
  sed -e 's/^[^:]*://' -e 's/\\$//' "$depfile" | tr ' ' '\n' | sed '/^$/d' | xargs sha256sum |
    sed "s|  $root/|  |"
} | sha256sum | cut -d' ' -f1 >"$pch.sum.tmp" && mv "$pch.sum.tmp" "$pch.sum"
