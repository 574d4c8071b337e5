// The window event loop's handler: evaluates page scripts in the web view and ends the loop on a close request.
#pragma once

#include "app/page_emitter.hpp"
#include "shell/event_loop.hpp"
#include "shell/script_evaluator.hpp"

namespace velocanto::app {

using WindowEvent = shell::Event<PageScript>;

// Main thread. Every event first leaves the flow at wait; a close request exits with status 0; a user event's script
// is evaluated in `view`; every other event does nothing more.
void handle_window_event(shell::ScriptEvaluator& view, WindowEvent& event, shell::ControlFlow& flow);

}  // namespace velocanto::app
