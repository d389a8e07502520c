#pragma once
// Folders and addresses opened with the desktop's own handlers.

#include <string>

#include "common/result.hpp"

namespace tarno::shell {

// Shows a folder in the file manager: org.freedesktop.FileManager1.ShowFolders on the
// session bus, else the default handler of its file:// address. The error carries the
// handler's text. Waits for the bus (up to 3 s) and for the launch: any thread but the
// main one.
Status open_folder(const std::string& path);

// Opens an address (a link that leaves the app) with the system's handler; a failure is
// dropped.
void open_uri(const char* uri);

}  // namespace tarno::shell
