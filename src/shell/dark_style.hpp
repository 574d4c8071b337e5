// Internal to the shell: follows the desktop portal's colour-scheme setting and applies it to GTK's
// prefer-dark-theme setting. All work is asynchronous GDBus on the main context; without a portal nothing happens.
#pragma once

#include <memory>

namespace velocanto::shell {

class DarkStyleFollower {
 public:
  // Starts reading the setting and subscribing to its changes on the session bus. Main thread only.
  DarkStyleFollower();
  ~DarkStyleFollower();
  DarkStyleFollower(const DarkStyleFollower&) = delete;
  DarkStyleFollower& operator=(const DarkStyleFollower&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velocanto::shell
