// Script evaluation in a web page, as the window event handler sees it.
#pragma once

#include <string_view>

namespace velocanto::shell {

class ScriptEvaluator {
 public:
  virtual ~ScriptEvaluator() = default;
  // Evaluates `source` in the top frame; the result and any exception are discarded. Main thread only.
  virtual void evaluate_script(std::string_view source) = 0;
};

}  // namespace velocanto::shell
