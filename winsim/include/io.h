/**
 * @file winsim/include/io.h
 * @brief The C runtime's link between file descriptors and Windows handles.
 */
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

// The descriptor of a stream (fileno).
int _fileno(std::FILE *stream);

// A handle standing for the descriptor, not owned by the caller, usable as a
// standard handle of a new process; -1 for a descriptor that is not open.
std::intptr_t _get_osfhandle(int fd);
}
