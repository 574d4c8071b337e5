/*
 * Wraps the program body: it readies the standard descriptors and signals first, then turns a
 * returned error into a message and exit code 1.
 */
#include "main/process_entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "logging/app_logger.hpp"

namespace velocanto {

void prepare_process() {
  // Runs before the body so that no file or socket opened later can land on 0, 1 or 2 and receive
  // output meant for a standard stream.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

int run_entry(Expected<void, std::string> (*body)()) {
  prepare_process();
  auto result = body();
  if (!result) {
    const std::string line = "Error: " + result.error() + "\n";
    log::write_all(2, line);
    return 1;
  }
  return 0;
}

}  // namespace velocanto
