// What runs around main: standard descriptors and SIGPIPE before it, the fatal error after it.
#pragma once

#include <string>

#include "runtime/expected.hpp"

namespace velocanto {

// Opens standard input, output and error on /dev/null when they are not open, and ignores SIGPIPE.
void prepare_process();

// Runs `body`; when it returns an error, writes "Error: <description>" and a line break to standard error and
// returns 1. `body` does not return on success (the event loop ends the process).
int run_entry(Expected<void, std::string> (*body)());

}  // namespace velocanto
