#!/usr/bin/env bash
# Links one shared library of the test build so that its own functions bind
# inside it, while its data and all the rest stay preemptible. CMake puts it
# in front of every link (the linker launcher, cmake/TarvoBuild.cmake,
# TARVO_SHARED_LIBS); a link that is not of a shared library runs unchanged.
#
#   shared_link_launcher.sh <nm> <compiler> <argument> ...
#
# The loader looks up every preemptible symbol a library refers to through
# the libraries loaded before it, and most of a test program's lookups were a
# library's references to functions it defines itself: its calls, the
# virtual functions in its vtables, the template instances every library
# compiles for itself. Given a dynamic list, the linker keeps preemptible
# only the names it lists and binds every other name the library defines to
# the library's own definition. The list is made here, for this link, of
# every name the library's objects and archives define that is not a
# function, a vtable or type information:
#  - data stays preemptible, so each variable has one definition in the
#    process: the static locals of inline functions, the static members of
#    templates, inline variables and guard variables that several libraries
#    each define;
#  - vtables (_ZTV*), type information (_ZTI*) and the names in it (_ZTS*)
#    are left out: they bind inside the library. They are never written, and
#    the standard library (and the sanitizer's check of dynamic types)
#    compares type information by its name where the addresses differ, so
#    virtual calls, casts, exceptions and type indexes work across libraries
#    as before;
#  - a function defined in several libraries (a template instance) now has
#    one copy per library, each with its own address, as the inline member
#    functions already had (-fvisibility-inlines-hidden). What a library
#    does not define (another library's function, or one the program
#    defines in place of a system library's, as the agent does for gRPC) is
#    looked up as before.
# The dynamic list replaces -Bsymbolic-functions, which would leave vtables
# and type information preemptible: the linker applies one or the other.
# Binding at start (LD_BIND_NOW) instead of at each function's first call
# cost a program that loads the agent's libraries a quarter more CPU at
# start, so the libraries keep lazy binding.
set -euo pipefail
nm="$1"
shift

shared=0
inputs=()
add_input() {
  case "$1" in
    *.o | *.a) inputs+=("$1") ;;
    -shared) shared=1 ;;
  esac
}
for arg in "$@"; do
  if [[ "$arg" == @* && -f "${arg#@}" ]]; then
    # A response file: its words are arguments too.
    read -r -d '' -a words <"${arg#@}" || true
    for word in "${words[@]}"; do
      add_input "$word"
    done
  else
    add_input "$arg"
  fi
done
if [ "$shared" -eq 0 ]; then
  exec "$@"
fi

list="$(mktemp "${TMPDIR:-/tmp}/tarvo-dynamic-list.XXXXXX")"
trap 'rm -f "$list"' EXIT
{
  echo '{'
  if [ "${#inputs[@]}" -gt 0 ]; then
    # System V format: name|value|class|type|size|line|section. Every type
    # but the functions' (FUNC, GNU_IFUNC) is listed: OBJECT, TLS, COMMON
    # and untyped names.
    "$nm" --defined-only --extern-only --no-sort -f sysv "${inputs[@]}" |
      awk -F'|' 'NF >= 7 {
        type = $4; gsub(/ /, "", type)
        name = $1; gsub(/ /, "", name)
        if (type !~ /FUNC/ && name !~ /^_ZT[ISV]/) print "  \"" name "\";"
      }' | sort -u
  fi
  echo '};'
} >"$list"
"$@" "-Wl,--dynamic-list=$list"
