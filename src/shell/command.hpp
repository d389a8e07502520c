#pragma once

#include <functional>
#include <string>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace tarno {

// One call of a back-end command from the page.
struct CommandCall {
  std::string name;
  std::string args_json;  // the JSON object of named arguments
  ShellHandle shell;
  // Replies exactly once, from any thread: the JSON text of the result, or an error
  // whose text is the plain message the page receives.
  std::function<void(Result<std::string>)> reply;
};

}  // namespace tarno
