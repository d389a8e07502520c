#pragma once
// Work handed to the GLib main loop from any thread.

#include <functional>

namespace tarno::shell {

// Runs `fn` on the main thread: at once when called from the running main loop, else at a
// later turn of that loop. It never runs on the calling thread otherwise, also when no
// loop is running (GTK and WebKit may only be touched from the main thread); work handed
// over after the loop has ended for good is dropped with the process.
void on_main(std::function<void()> fn);

}  // namespace tarno::shell
