// Whether a name from outside (a server's answer) can be used as the name of
// one file directly inside a folder of ours, the same on every system.
#pragma once

#include <string_view>

namespace pellumar::platform {

// True for a non-empty UTF-8 name that Windows, too, takes as one plain
// file in the folder it is joined to: none of < > : " / \ | ? *, no control
// character, no blank or dot at its end, and not a device name (CON, PRN,
// AUX, NUL, COM0 to COM9, LPT0 to LPT9 and their superscript forms,
// CONIN$, CONOUT$) in any letter case, alone or before a dot ("NUL.exe").
// So no drive ("D:setup.exe"), no stream ("setup.exe:x"), no folder.
bool isPlainFileName(std::string_view name);

}  // namespace pellumar::platform
