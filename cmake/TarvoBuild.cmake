# Build conventions shared by every directory of the tree:
#  - tarvo_library(NAME ... SOURCES ... DEPS ...): one library target per directory;
#  - tarvo_tests(AREA ... SOURCES ... DEPS ...): test sources beside the code, gathered
#    into one test executable per area ("tarvo_<area>_tests") so that the tree links
#    few test programs;
#  - tarvo_component_kind(NAME ... SOURCES ... TESTS ...): one component kind's folder;
#  - warnings, sanitizers, ccache, lld and precompiled headers in one place.

include_guard(GLOBAL)

find_program(TARVO_CCACHE ccache)
if(TARVO_CCACHE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The test build (clang): cmake/ccache_launcher.sh makes the paths of a
  # compile relative to the source tree and lets a unit compiled with a
  # precompiled header hit the cache from another folder too, so that a
  # fresh clone is served by what an earlier build of the same sources left.
  set(_tarvo_launcher ${CMAKE_CURRENT_LIST_DIR}/ccache_launcher.sh ${CMAKE_SOURCE_DIR})
  set(CMAKE_C_COMPILER_LAUNCHER ${_tarvo_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_tarvo_launcher})
elseif(TARVO_CCACHE)
  # Paths relative to the source tree let fresh clones share the cache;
  # precompiled headers need these sloppiness settings to be cacheable. The
  # base is the tree's root, not the project's: the API folders' checks
  # configure projects of their own (spotapi/api-dir-check and the like)
  # whose generated sources lie in the test tree, outside those projects'
  # folders, and compiled in every fresh clone they missed the cache (about
  # 80 CPU s of a CI run).
  get_filename_component(_tarvo_cache_base ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(_tarvo_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${_tarvo_cache_base} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${TARVO_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_tarvo_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_tarvo_launcher})
endif()

# TARVO_CPU_LOG=<file>: each compile, link and generator step appends the
# CPU time it used to <file> (cmake/cpu_time_launcher.sh), which
# scripts/ci-cost sums; wall times in .ninja_log say little on a loaded
# machine. The launcher wraps ccache too, so a cache hit costs what it costs.
set(TARVO_CPU_LOG "" CACHE FILEPATH "Log the CPU time of every build step to this file (scripts/ci-cost reads it)")
if(TARVO_CPU_LOG)
  set(_tarvo_cpu_launcher "${CMAKE_CURRENT_LIST_DIR}/cpu_time_launcher.sh ${TARVO_CPU_LOG}")
  set_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE "${_tarvo_cpu_launcher} compile <OBJECT> --")
  set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "${_tarvo_cpu_launcher} link <TARGET> --")
  set_property(GLOBAL PROPERTY RULE_LAUNCH_CUSTOM "${_tarvo_cpu_launcher} generate <OUTPUT> --")
endif()

find_program(TARVO_LLD ld.lld)
if(TARVO_LLD)
  add_link_options(-fuse-ld=lld)
  # Keep the compiler's start-up, hot and unlikely code in sections of their
  # own, as GNU ld does. lld otherwise interleaves every unit's static
  # initialiser and cold paths with its other code, so that the start alone
  # faults in most of the program's text (about 9 MiB of the agent's resident
  # memory).
  add_link_options(LINKER:-z,keep-text-section-prefix)
endif()

add_compile_options(-Wall -Wextra -Wpedantic)
# clang (the test build's compiler, and the fuzz build's) with GCC 12's
# standard library: the library declares std::expected only when the
# compiler announces C++20 concepts (__cpp_concepts >= 202002L), which clang
# 16 implements but does not announce, so the value is set by hand. Under
# clang every file also gets the thread-safety analysis: a member declared
# TARVO_GUARDED_BY (corelib/core/thread_annotations.h) and used without its
# mutex held is a warning, and with TARVO_WERROR an error. GCC ignores the
# annotations.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L;-Wno-builtin-macro-redefined;-Wno-macro-redefined;-Wthread-safety>")
endif()
# Everything compiles with -pthread: gRPC's link interface adds it (it defines
# _REENTRANT), and a precompiled header is only valid for targets compiled with
# the same flags, so the shared one must have it too.
add_compile_options(-pthread)
if(TARVO_WERROR)
  add_compile_options(-Werror)
endif()

if(TARVO_SANITIZE AND TARVO_TSAN)
  message(FATAL_ERROR "TARVO_SANITIZE and TARVO_TSAN cannot be combined")
endif()
if(TARVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(TARVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(TARVO_ROOT ${CMAKE_SOURCE_DIR})

# TARVO_SHARED_LIBS: every library of the tree (tarvo_library, the schema
# libraries) is a shared library. The test build uses it: a test program then
# links the libraries it uses instead of copying the whole agent into itself,
# so its link takes a second, not half a minute, and the test tree holds the
# agent once instead of once per program. The release build keeps static
# libraries and one self-contained program.
#  - Everything compiles with -fPIC, the programs too: a precompiled header is
#    only valid for code compiled with the same position-independence setting
#    as the header, and the shared headers serve libraries and programs alike.
#  - The libraries go to one folder (<build>/lib), so that a program's run
#    path holds one folder and the loader does not search a hundred.
#  - --no-as-needed: a program keeps every library it names even where it
#    calls nothing in it directly, as a static link of an object that only
#    registers something at start-up would not.
#  - A library's functions and its type information bind inside it; its
#    data stays preemptible (cmake/shared_link_launcher.sh, which lists the
#    data of each library as it is linked). Every class, template and lambda
#    used with RTTI (shared pointers, std::function, exceptions, the
#    sanitizer's checks) gives each library that uses it a weak copy of its
#    type information, and every reference to one was a symbol the loader
#    looked up through the process's 400 libraries at each start: 60 % of the
#    agent's 600,000 lookups, about 0.7 s of CPU for every test program and
#    child process that loads it. The standard library compares type
#    information by its name when the addresses differ, so casts, exceptions
#    and type indexes work across libraries as before. A library's
#    references to its own functions (its calls, its vtables, the template
#    instances it compiles) were then half of a test program's remaining
#    120,000 lookups at start and most of those it made as each function was
#    first called; data keeps its one definition in the process.
#  - -fvisibility-inlines-hidden: the inline member functions every library
#    instantiates of the headers it uses (the standard library's, the JSON
#    library's, gRPC's) stay inside it instead of being exported and looked
#    up at each start: with the type information, the agent's start went
#    from 600,000 lookups (1.6 s of CPU) to 100,000 (0.4 s). Their static
#    local variables keep one definition in the process; no code of the tree
#    compares the addresses of inline functions across libraries.
if(TARVO_SHARED_LIBS)
  set(TARVO_LIBRARY_TYPE SHARED)
  add_compile_options(-fPIC $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  add_link_options(LINKER:--no-as-needed)
  find_program(TARVO_NM NAMES llvm-nm-16 llvm-nm nm REQUIRED)
  set(_tarvo_shared_link ${CMAKE_CURRENT_LIST_DIR}/shared_link_launcher.sh ${TARVO_NM})
  set(CMAKE_C_LINKER_LAUNCHER ${_tarvo_shared_link})
  set(CMAKE_CXX_LINKER_LAUNCHER ${_tarvo_shared_link})
  # The test tree's size on disk (a fresh clone's took 9.3 GB). The line
  # tables are compressed in the objects and again in what links them (the
  # sanitizer's symbolizer reads them so, and a report keeps its file and
  # line), and the programs are not position-independent: a position-
  # independent program of this tree carried about 360,000 relative
  # relocations, a sixth of its bytes, that the loader applied at each start.
  # Together a fifth less for the programs, a tenth for the libraries and a
  # twentieth for the objects.
  add_compile_options(-gz=zlib)
  add_link_options(LINKER:--compress-debug-sections=zlib)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
else()
  set(TARVO_LIBRARY_TYPE STATIC)
endif()

set(_tarvo_pch_headers
  <algorithm> <atomic> <chrono> <condition_variable> <deque> <expected> <functional>
  <map> <memory> <mutex> <optional> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector> <fmt/core.h> <fmt/format.h>)

# The JSON library's common instantiations (cmake/json_instances.h), compiled
# once: every test program links them, and in the shared-library build so
# does every library that names nlohmann_json among its dependencies. Such a
# library's sources compile with a second precompiled header,
# tarvo_json_pch: the shared one plus the JSON library and the declarations
# that its instantiations are compiled elsewhere, so they neither parse the
# JSON library nor compile its common members again (a tenth to a fifth of
# such a source's compile time). The release and fuzz builds (static
# libraries) compile as before.
function(tarvo_pch_target)
  add_library(tarvo_pch STATIC ${TARVO_ROOT}/cmake/pch.cpp)
  target_link_libraries(tarvo_pch PUBLIC fmt::fmt Threads::Threads)
  target_precompile_headers(tarvo_pch PRIVATE ${_tarvo_pch_headers})
  add_library(tarvo_json_instances ${TARVO_LIBRARY_TYPE} EXCLUDE_FROM_ALL ${TARVO_ROOT}/cmake/json_instances.cpp)
  target_include_directories(tarvo_json_instances PRIVATE ${TARVO_ROOT})
  target_link_libraries(tarvo_json_instances PUBLIC nlohmann_json::nlohmann_json)
  if(TARVO_SHARED_LIBS)
    add_library(tarvo_json_pch STATIC ${TARVO_ROOT}/cmake/pch.cpp)
    target_link_libraries(tarvo_json_pch PUBLIC fmt::fmt Threads::Threads nlohmann_json::nlohmann_json)
    # The header by its name under the source root rather than its absolute
    # path, which would make the precompiled header's source differ between
    # clones (cmake/ccache_launcher.sh).
    target_include_directories(tarvo_json_pch PRIVATE ${TARVO_ROOT})
    target_precompile_headers(tarvo_json_pch PRIVATE ${_tarvo_pch_headers} <nlohmann/json.hpp>
      <cmake/json_instances.h>)
  endif()
endfunction()

# tarvo_subdirs(<dir> ...): adds each listed directory that has a CMakeLists.txt.
macro(tarvo_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()

# tarvo_tree_paths(<target> <INTERFACE|PUBLIC|PRIVATE> <NAME> <path> [<NAME> <path> ...])
# Compile definitions naming files of the checkout or of the build tree
# (test data, peer scripts, helper programs): each NAME expands to the
# file's absolute path at run time, a const char* (cmake/tree_path.h). A
# path is absolute, under TARVO_ROOT or CMAKE_BINARY_DIR, or a
# $<TARGET_FILE:...> expression. The definitions hold only the part under
# the root, so the sources that use them compile the same in every clone and
# a fresh clone finds them in the compiler cache; scripts/check-dialect
# refuses a compile definition that holds a tree's path itself.
function(tarvo_tree_paths target scope)
  if(NOT TARGET tarvo_tree_path)
    configure_file(${TARVO_ROOT}/cmake/tree_path.cpp.in ${CMAKE_BINARY_DIR}/gen/tree_path.cpp @ONLY)
    add_library(tarvo_tree_path STATIC ${CMAKE_BINARY_DIR}/gen/tree_path.cpp)
    target_include_directories(tarvo_tree_path PRIVATE ${TARVO_ROOT})
    set_target_properties(tarvo_tree_path PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  set(_args ${ARGN})
  set(_defs)
  while(_args)
    list(POP_FRONT _args _name _path)
    if(_path MATCHES "^\\$<")
      list(APPEND _defs "${_name}=tarvo_tree_path(1,\"$<PATH:RELATIVE_PATH,${_path},${CMAKE_BINARY_DIR}>\")")
    else()
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${_path}" NORMALIZE _in_build)
      cmake_path(IS_PREFIX TARVO_ROOT "${_path}" NORMALIZE _in_source)
      if(_in_build)
        file(RELATIVE_PATH _rel ${CMAKE_BINARY_DIR} ${_path})
        list(APPEND _defs "${_name}=tarvo_tree_path(1,\"${_rel}\")")
      elseif(_in_source)
        file(RELATIVE_PATH _rel ${TARVO_ROOT} ${_path})
        list(APPEND _defs "${_name}=tarvo_tree_path(0,\"${_rel}\")")
      else()
        message(FATAL_ERROR "tarvo_tree_paths: ${_name} names ${_path}, outside the source and build trees")
      endif()
    endif()
  endwhile()
  target_compile_definitions(${target} ${scope} ${_defs})
  target_compile_options(${target} ${scope} "SHELL:-include ${TARVO_ROOT}/cmake/tree_path.h")
  target_link_libraries(${target} ${scope} tarvo_tree_path)
endfunction()

# tarvo_library(NAME <target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
function(tarvo_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${A_NAME} ${TARVO_LIBRARY_TYPE} ${A_SOURCES})
    target_include_directories(${A_NAME} PUBLIC ${TARVO_ROOT})
    # fmt and Threads always: the shared precompiled header is only valid for
    # targets compiled with the same flags as tarvo_pch.
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} fmt::fmt Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
    if(TARVO_SHARED_LIBS AND ("nlohmann_json::nlohmann_json" IN_LIST A_DEPS
                              OR "nlohmann_json::nlohmann_json" IN_LIST A_PRIVATE_DEPS))
      target_precompile_headers(${A_NAME} REUSE_FROM tarvo_json_pch)
      target_link_libraries(${A_NAME} PRIVATE tarvo_json_instances)
    else()
      target_precompile_headers(${A_NAME} REUSE_FROM tarvo_pch)
    endif()
    if(TARVO_UNITY_LIBRARIES GREATER 1)
      tarvo_unity_batches(${A_NAME} ${TARVO_UNITY_LIBRARIES} ${A_SOURCES})
    endif()
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${TARVO_ROOT})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
endfunction()

# tarvo_tests(AREA <area> SOURCES ... [DEPS ...] [SHARDS <n>]): adds test
# sources to the area's test program.
# SHARDS runs the program as <n> ctest entries, tarvo_<area>_tests/0 to
# /<n-1>, each a process running every n-th case (GoogleTest's own sharding:
# every case runs in exactly one of them). A slow area of many files is one
# program, compiled in batches like any other, instead of a program per file
# that parses the same fixtures again; its entries still run side by side
# and none holds the end of a two-core run. The largest SHARDS given for an
# area counts.
function(tarvo_tests)
  cmake_parse_arguments(A "" "AREA;SHARDS" "SOURCES;DEPS" ${ARGN})
  if(A_SHARDS)
    get_property(_shards GLOBAL PROPERTY TARVO_TESTS_${A_AREA}_SHARDS)
    if(NOT _shards OR A_SHARDS GREATER _shards)
      set_property(GLOBAL PROPERTY TARVO_TESTS_${A_AREA}_SHARDS ${A_SHARDS})
    endif()
  endif()
  if(NOT TARVO_BUILD_TESTS OR NOT A_SOURCES)
    return()
  endif()
  set(_srcs)
  foreach(s IN LISTS A_SOURCES)
    list(APPEND _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TARVO_TEST_AREAS ${A_AREA})
  set_property(GLOBAL APPEND PROPERTY TARVO_TESTS_${A_AREA}_SOURCES ${_srcs})
  set_property(GLOBAL APPEND PROPERTY TARVO_TESTS_${A_AREA}_DEPS ${A_DEPS})
endfunction()

# tarvo_component_kind(NAME <kind> [SOURCES ...] [DEPS ...] [TESTS ...] [TEST_DEPS ...] [TEST_ONLY]
#                      [SHARDS <n>])
# The whole build of one component kind, called from the kind's own folder,
# which is named as the kind ("http-v2" lives in int/http-v2 or ext/http-v2):
#  - the library tarvo_kind_<kind> (hyphens as underscores) of its sources,
#    with the factory and the embedded parts it builds on;
#  - linked into the kind table's library, tarvo_agent_components, unless
#    TEST_ONLY (a kind that tests run through the harness, never the agent);
#  - its tests in a test program of their own, tarvo_kind_<kind>_tests, so
#    that editing one kind rebuilds and relinks that kind's tests only (run
#    as <n> ctest entries with SHARDS, as tarvo_tests does).
# The folder is found without any list naming it (internal/components globs
# int/*/ and ext/*/); the kind joins the agent through its one line in
# component-manager/agent-components/kind_table.txt.
function(tarvo_component_kind)
  cmake_parse_arguments(A "TEST_ONLY" "NAME;SHARDS" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT A_NAME STREQUAL _folder)
    message(FATAL_ERROR "component kind '${A_NAME}' must live in a folder of its name, not '${_folder}'")
  endif()
  if(NOT A_SOURCES)
    message(FATAL_ERROR "component kind '${A_NAME}' has no SOURCES")
  endif()
  string(REPLACE "-" "_" _id ${A_NAME})
  set(_lib tarvo_kind_${_id})
  tarvo_library(NAME ${_lib} SOURCES ${A_SOURCES}
    DEPS tarvo_core tarvo_types tarvo_logging tarvo_component_factory tarvo_embedded_types ${A_DEPS})
  if(NOT A_TEST_ONLY)
    if(NOT TARGET tarvo_agent_components)
      message(FATAL_ERROR "component kind '${A_NAME}' is added before the kind table")
    endif()
    target_link_libraries(tarvo_agent_components PRIVATE ${_lib})
  endif()
  if(A_TESTS)
    set(_shards)
    if(A_SHARDS)
      set(_shards SHARDS ${A_SHARDS})
    endif()
    tarvo_tests(AREA kind_${_id} ${_shards} SOURCES ${A_TESTS} DEPS ${_lib} tarvo_test_support ${A_TEST_DEPS})
  endif()
endfunction()

# tarvo_unity_batches(<target> <size> [ACROSS_FOLDERS] <sources>...):
# compiles the target's sources in batches of at most <size> files, each
# batch from one folder (with ACROSS_FOLDERS, from the whole target: see
# below).
# Headers are then parsed, and the templates and inline functions they bring
# (the test frameworks', the JSON library's, fmt's) compiled and instrumented,
# once per batch instead of once per file; files of one folder share most of
# their headers, and a batch never mixes folders, so editing a file rebuilds
# its own folder's batch only (at most <size> files), never files from
# elsewhere that happened to sort next to it. A folder's files are spread
# evenly over its batches (five files in batches of four: three and two); a
# folder's only file, and generated sources (in the build tree), compile on
# their own. A batched source is included into the batch's file, so GCC takes
# a class of that source whose members use its anonymous namespace for one
# defined in a header (-Wsubobject-linkage); the warning is off for batched
# targets and stays on in builds without batches, where it means what it says.
# A test program batches across folders (ACROSS_FOLDERS): its files, sorted
# by path, fill batches of at most <size> whatever folder they are in. Many
# test programs gather one test file from each of several folders, and each
# such file compiled alone brought its own copy of the test framework's and
# the standard library's instances: batched, the 52 programs with files in
# several folders took about 30 % less compile CPU and their objects 0.4 GB
# less disk. Editing a test file rebuilds its batch, in its own program only. The
# files of a batch share one translation unit, so helpers in their anonymous
# namespaces need names of their own across the program's folders too.
function(tarvo_unity_batches target size)
  cmake_parse_arguments(PARSE_ARGV 2 A "ACROSS_FOLDERS" "" "")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  set(_ids)
  set(_sources ${A_UNPARSED_ARGUMENTS})
  if(A_ACROSS_FOLDERS)
    list(SORT _sources)
  endif()
  foreach(src IN LISTS _sources)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${src} NORMALIZE _generated)
    if(_generated)
      continue()
    endif()
    if(A_ACROSS_FOLDERS)
      string(MAKE_C_IDENTIFIER "${target}" _id)
    else()
      get_filename_component(_dir ${src} DIRECTORY)
      file(RELATIVE_PATH _rel ${TARVO_ROOT} ${_dir})
      string(MAKE_C_IDENTIFIER "${_rel}" _id)
    endif()
    list(APPEND _ids ${_id})
    list(APPEND _files_${_id} ${src})
  endforeach()
  list(REMOVE_DUPLICATES _ids)
  foreach(_id IN LISTS _ids)
    list(LENGTH _files_${_id} _n)
    if(_n LESS 2)
      continue()
    endif()
    math(EXPR _batches "(${_n} + ${size} - 1) / ${size}")
    set(_i 0)
    foreach(src IN LISTS _files_${_id})
      math(EXPR _batch "${_i} * ${_batches} / ${_n}")
      math(EXPR _i "${_i} + 1")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${_id}_${_batch}")
    endforeach()
  endforeach()
endfunction()

# tarvo_test_costs(): gives the tests added so far in the calling folder the
# start order of cmake/test_costs.txt (ctest's COST): ctest starts the
# costliest first, so that on a fresh tree, which has no timing data of an
# earlier run, a long entry does not start last and hold the end of the run.
# The test programs get theirs in tarvo_finish_tests; a folder that adds
# tests of its own with add_test (scripts, CMake checks) calls this after
# them.
function(tarvo_test_costs)
  file(STRINGS ${TARVO_ROOT}/cmake/test_costs.txt _cost_lines REGEX "^tarvo_")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARVO_ROOT}/cmake/test_costs.txt)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_line IN LISTS _cost_lines)
    if(_line MATCHES "^([^ ]+) +([0-9.]+)$" AND CMAKE_MATCH_1 IN_LIST _tests)
      set_tests_properties(${CMAKE_MATCH_1} PROPERTIES COST ${CMAKE_MATCH_2})
    endif()
  endforeach()
endfunction()

function(tarvo_finish_tests)
  get_property(_areas GLOBAL PROPERTY TARVO_TEST_AREAS)
  list(REMOVE_DUPLICATES _areas)
  # One precompiled header for every test program (the test frameworks and
  # the JSON library): the programs are compiled with the same flags, so one
  # header serves them all instead of one per program (about 14 s each
  # under the sanitizers). Definitions a program adds for itself (its helper
  # programs' paths, cpp-httplib's features) are not used by these headers,
  # so the header stays valid for them.
  # The header also declares the JSON library's common instantiations as
  # compiled elsewhere (cmake/json_instances.h): they are compiled once, in
  # tarvo_json_instances, which every test program links, instead of once in
  # every test file that uses JSON (a fifth to a third of such a file's
  # compile time).
  add_library(tarvo_test_pch STATIC ${TARVO_ROOT}/cmake/pch.cpp)
  target_link_libraries(tarvo_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json fmt::fmt
    Threads::Threads)
  target_include_directories(tarvo_test_pch PRIVATE ${TARVO_ROOT})
  target_precompile_headers(tarvo_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <cmake/json_instances.h>
    <chrono> <memory> <string> <thread> <vector> <fmt/core.h>)
  # Every test program's main: after its cases it waits for the libraries'
  # pool threads to settle, runs the leak check and leaves without the
  # libraries' exit handlers (the file says why).
  add_library(tarvo_test_process OBJECT ${TARVO_ROOT}/testing/support/test_main.cpp)
  target_link_libraries(tarvo_test_process PRIVATE GTest::gmock GTest::gtest PUBLIC OpenSSL::Crypto)
  foreach(area IN LISTS _areas)
    get_property(_srcs GLOBAL PROPERTY TARVO_TESTS_${area}_SOURCES)
    get_property(_deps GLOBAL PROPERTY TARVO_TESTS_${area}_DEPS)
    list(REMOVE_DUPLICATES _deps)
    set(exe tarvo_${area}_tests)
    add_executable(${exe} ${_srcs})
    target_link_libraries(${exe} PRIVATE ${_deps} GTest::gmock GTest::gtest tarvo_json_instances tarvo_test_process)
    if(TARVO_UNITY_TESTS GREATER 1)
      tarvo_unity_batches(${exe} ${TARVO_UNITY_TESTS} ACROSS_FOLDERS ${_srcs})
    endif()
    target_precompile_headers(${exe} REUSE_FROM tarvo_test_pch)
    # One ctest entry per test program: each program runs all its cases in one
    # process (a case that needs a process of its own forks one, as death
    # tests do). Starting a sanitized program costs about half a second, so a
    # process per case would spend more time starting than testing. One case
    # is run with the program itself: tarvo_<area>_tests --gtest_filter=...
    # A sharded program (tarvo_tests SHARDS) is one entry per shard.
    get_property(_shards GLOBAL PROPERTY TARVO_TESTS_${area}_SHARDS)
    set(_entries)
    if(_shards GREATER 1)
      math(EXPR _last "${_shards} - 1")
      foreach(_i RANGE ${_last})
        list(APPEND _entries "${exe}/${_i}")
      endforeach()
    else()
      set(_entries ${exe})
    endif()
    foreach(_entry IN LISTS _entries)
      add_test(NAME ${_entry} COMMAND ${exe})
      set(_env "TZ=UTC;LSAN_OPTIONS=suppressions=${TARVO_ROOT}/scripts/lsan.supp")
      if(_entry MATCHES "/([0-9]+)$")
        list(APPEND _env "GTEST_TOTAL_SHARDS=${_shards}" "GTEST_SHARD_INDEX=${CMAKE_MATCH_1}")
      endif()
      set_tests_properties(${_entry} PROPERTIES TIMEOUT 900 ENVIRONMENT "${_env}")
    endforeach()
  endforeach()
  tarvo_test_costs()
endfunction()
