#pragma once

// Ending the process at once.
namespace launcher::platform {

// Ends the process at once with `code`: no destructors, no flush of stdio
// buffers (a flush to a full pipe could wait forever). For the ends where
// other threads may still run or wait on the network or a stream.
[[noreturn]] void EndProcessNow(int code);

}  // namespace launcher::platform
