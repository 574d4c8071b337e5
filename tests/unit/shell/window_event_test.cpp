/*
 * Drives handle_window_event with each kind of event and checks two effects: the control flow it
 * leaves and the scripts it passes to the view. Every flow starts at exit status 9, so a handler
 * that left it alone would be caught.
 */
#include "app/window_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velocanto::app {
namespace {

struct FakeView final : shell::ScriptEvaluator {
  std::vector<std::string> evaluated;
  // Copies the text, because the view of it need not outlive the event.
  void evaluate_script(std::string_view source) override { evaluated.emplace_back(source); }
};

// A flow left at exit by an earlier event: the handler must put it back to wait first, whatever the event.
shell::ControlFlow exiting_flow() {
  shell::ControlFlow flow;
  flow.set_exit(9);
  return flow;
}

TEST(HandleWindowEvent, CloseRequestExitsWithZero) {
  FakeView view;
  WindowEvent event = shell::CloseRequested{};
  auto flow = exiting_flow();
  handle_window_event(view, event, flow);
  EXPECT_EQ(flow.exit_status(), 0);
  EXPECT_TRUE(view.evaluated.empty());
}

TEST(HandleWindowEvent, UserEventEvaluatesItsScriptAndWaits) {
  FakeView view;
  auto flow = exiting_flow();
  // Both events share one flow and one view, so the order of evaluation is checked as well.
  for (const char* source : {"native._resolve(1,true,null)", "native._emit(\"dropout\",{})"}) {
    WindowEvent event = shell::UserEvent<PageScript>{PageScript{source}};
    handle_window_event(view, event, flow);
    EXPECT_TRUE(flow.is_wait());
  }
  EXPECT_EQ(view.evaluated, (std::vector<std::string>{"native._resolve(1,true,null)", "native._emit(\"dropout\",{})"}));
}

TEST(HandleWindowEvent, OtherEventsOnlyLeaveTheFlowAtWait) {
  const WindowEvent others[] = {shell::StartEvent{}, shell::LoopEnding{}};
  for (const auto& other : others) {
    // A fresh view and flow for each event keep one case from hiding another.
    FakeView view;
    WindowEvent event = other;
    auto flow = exiting_flow();
    handle_window_event(view, event, flow);
    EXPECT_TRUE(flow.is_wait()) << "event index " << other.index();
    EXPECT_TRUE(view.evaluated.empty());
  }
}

}  // namespace
}  // namespace velocanto::app
