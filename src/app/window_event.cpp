#include "app/window_event.hpp"

#include <string>
#include <utility>

namespace velocanto::app {

void handle_window_event(shell::ScriptEvaluator& view, WindowEvent& event, shell::ControlFlow& flow) {
  flow.set_wait();
  if (std::holds_alternative<shell::CloseRequested>(event)) {
    flow.set_exit(0);
  } else if (auto* user = std::get_if<shell::UserEvent<PageScript>>(&event)) {
    // The script is freed once it has been handed to the view.
    PageScript script = std::move(user->value);
    view.evaluate_script(script.source);
  }
}

}  // namespace velocanto::app
