// A small program around the real start-up of logging, for what needs a fresh process: the process-wide logger is
// installed once, the environment is read once and SIGPIPE is a process setting.
//
//   logging_probe startup            log before and after init_logging
//   logging_probe unprivileged       the same, after dropping root to "nobody"
//   logging_probe closed-stdout N    prepare_process, init_logging, then N lines; "alive" on standard error at the end
//   logging_probe no-prepare N       the same without prepare_process
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../support/child_process.hpp"
#include "logging/app_logger.hpp"
#include "logging/log.hpp"
#include "main/process_entry.hpp"

namespace {

void say_on_stderr(const char* text) { (void)!::write(2, text, std::strlen(text)); }

int lines_then_alive(int count) {
  velocanto::log::init_logging();
  for (int i = 0; i < count; ++i) velocanto::log::info("velocanto::app", "line {}", i);
  velocanto::log::logger()->flush();
  say_on_stderr("alive\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace log = velocanto::log;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "startup" || mode == "unprivileged") {
    if (mode == "unprivileged" && !velocanto::testing::drop_root()) return 77;
    log::info(log::kTargetMain, "before init");  // no logger yet: dropped
    log::init_logging();
    log::info("somelib::net", "after init");
    log::debug(log::kTargetMain, "debug line");
    log::trace("somelib::net", "trace line");
    log::warn(log::kTargetIpc, "warn line");
    return 0;
  }
  if (mode == "closed-stdout" || mode == "no-prepare") {
    if (mode == "closed-stdout") velocanto::prepare_process();
    return lines_then_alive(argc > 2 ? std::atoi(argv[2]) : 1);
  }
  return 2;
}
