// Starting programs that the app does not wait for.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pellumar::platform {

// Starts the program on its own, with the arguments in this order: it
// outlives the app, its output goes nowhere and nothing waits for it. Here
// the file first gets its owner's execute bit (a downloaded file has none;
// Windows starts it by its name). Fails with a sentence naming the program.
void startDetached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace pellumar::platform

class QProcess;

namespace pellumar::platform {

// Makes the process start without a console window of its own (Windows
// would open one for a console program started from the app); its pipes
// work as before. Nothing to do elsewhere.
void withoutConsoleWindow(QProcess& process);

// Opens a web address with the desktop's handler for web links (the
// shell's on Windows, "xdg-open" found on the search path here); false when
// there is none or it cannot be started. Nothing is logged: the address
// never reaches the app's output.
bool openWebLink(const std::string& url);

// Shows the folder in the system's file manager ("explorer.exe" with the
// folder on Windows, the desktop's folder handler here); not waited for, a
// failure not reported.
void openFolder(const std::filesystem::path& folder);

}  // namespace pellumar::platform
