#pragma once

// The exception that ends the worker's run at a stop point once a stop was
// requested.
namespace launcher {

// Thrown on the worker thread at a stop point once a stop has been requested
// (the player closed the window, or the system asked the program to end). Only
// the worker's thread procedure catches it; every other `catch (...)` rethrows
// it, so every owner on the way out releases its file. Transfers pass it
// through from their callbacks untouched.
struct StopRequested {};

}  // namespace launcher
