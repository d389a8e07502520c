#pragma once
// The dialog plugin's file and folder choosers.

#include <gtk/gtk.h>

#include "plugin_args.hpp"
#include "reply.hpp"

namespace tarno::shell {

// Opens the native chooser over `parent` with the page's options (`directory`,
// `multiple`, `title`, `defaultPath`) and answers null when cancelled, else one path or,
// with `multiple`, a list of paths. Main thread; returns at once.
void open_file_dialog(GtkWindow* parent, const Json& args, Reply reply);

}  // namespace tarno::shell
