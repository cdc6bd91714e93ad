// The absolute path of a file of this checkout or of its build tree, for the
// tests and tools that find their data, peer scripts and helper programs at
// run time.
//
// The two roots are compiled into one small generated source of the build
// tree (tarvo_tree_path, cmake/tree_path.cpp.in), not into the sources that
// name such a file: a compile definition holding an absolute path makes each
// clone's compile of those sources differ, so a fresh clone missed the
// compiler cache for every one of them. A definition made with
// tarvo_tree_paths() (cmake/TarvoBuild.cmake) reads
//   TARVO_X=tarvo_tree_path(0,"internal/webrtc/testpeers")
// and the sources that use it see this header through -include.
//
// root 0 is the source tree, 1 the build tree; relative is under it ("" for
// the root itself). The text returned lives as long as the process.
#pragma once

extern "C" const char* tarvo_tree_path(int root, const char* relative);
