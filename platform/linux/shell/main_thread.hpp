#pragma once
// Work handed to the GLib main loop from any thread.

#include <functional>

namespace tarno::shell {

// Runs `fn` on the main loop: at once when already on it, else at the next turn.
void on_main(std::function<void()> fn);

}  // namespace tarno::shell
