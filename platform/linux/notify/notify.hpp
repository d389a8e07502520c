#pragma once
// Desktop notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus), sent without waiting for its
// answer so that the main loop never stalls on a slow or absent daemon.

#include <string>

#include "common/result.hpp"

namespace tarno::notify {

// Whether a notification service is running on the session bus or can be started by it.
// Permission to notify on Linux is "granted" exactly when this holds.
bool available();

// Sends one notification from "Tarno". Fails at once when there is no session bus or no
// notification service; an error the service reports later is dropped. Text that is not
// valid UTF-8 is repaired rather than refused. Callable from any thread.
Status show(std::string title, std::string body);

}  // namespace tarno::notify
