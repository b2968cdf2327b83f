#pragma once
// This process's own standard input and output. Called first thing in main, before any thread
// runs or any child starts: the descriptors are swapped under everything else in the process.

#include "common/result.h"
#include "platform/fd.h"

namespace tillhost::platform {

// Points descriptors 0 and 1 at the null device, as a program that has no console has them: the
// shell never reads its input or writes its output, and nothing it starts, itself or through a
// library, reads the terminal or writes into it. Standard error, the log, stays.
[[nodiscard]] common::Result<void> detach_standard_streams();

// Input and output kept for this process alone, for a tool whose output is its answers.
struct OwnStandardStreams {
  Fd input;   // what descriptor 0 was
  Fd output;  // what descriptor 1 was
};

// Moves standard input and output to descriptors of their own (close-on-exec, so no child
// inherits them), then points descriptor 0 at the null device and descriptor 1 at standard error.
// From then on a stray print, a library or a child writes into the log, never into the output,
// and nothing reads the input but the caller. Fails with the OS text when descriptor 0 or 1 is not
// open, or the null device cannot be opened.
[[nodiscard]] common::Result<OwnStandardStreams> take_standard_streams();

}  // namespace tillhost::platform
