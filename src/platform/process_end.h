#pragma once
// The end of this process, for a main that has finished its work.

namespace tillhost::platform {

// Writes out the log and the buffers of the standard streams, then ends the process with
// `status` at once, without running exit handlers or destroying static objects. A start-up
// sequence runs on a thread that nobody waits for; it ends with the process here, and never finds
// the logger, the credential store or anything else it uses torn down under it.
[[noreturn]] void end_process(int status);

}  // namespace tillhost::platform
