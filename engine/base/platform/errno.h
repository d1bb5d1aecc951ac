// The text of a system error number, in the lower-case form messages use
// ("no such file or directory").
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <cerrno>
// The socket errors the engine names that this runtime lacks, as the
// socket library numbers them.
#ifndef EHOSTDOWN
#define EHOSTDOWN 10064
#endif
#ifndef EDQUOT
#define EDQUOT 10069
#endif
#endif

namespace ferrow::platform {

// ErrnoText describes err (an errno value); safe from any thread.
std::string ErrnoText(int err);

// SystemErrorText is the system's own text of err, as it gives it ("No such
// file or directory"); on Windows also of its socket and system codes.
std::string SystemErrorText(int err);

// IsRetriableSystemError reports whether err is one of the system's own
// codes (beyond errno's) of a network or connection failure that a retry
// may mend: on Windows the socket library's connection and resolver
// failures, ERROR_HANDLE_EOF, ERROR_NETNAME_DELETED and ERROR_BROKEN_PIPE;
// elsewhere none.
bool IsRetriableSystemError(int err);

// The system's own code behind an error number. On Windows a failed call
// gives a code of the system's, which the platform layer turns into the
// errno value the engine compares (several codes share one). As errno
// itself, the code of the last failure so turned is kept per thread:
// NoteSystemCode keeps it (the platform layer's side), TakeSystemCode gives
// it when it stands behind errnum, and forgets it; 0 when none does, and
// always on other systems.
void NoteSystemCode(uint32_t code, int errnum);
uint32_t TakeSystemCode(int errnum);

// SystemCodeText is the system's message for one of its own codes, in
// English where the system has it and as it gives it ("Access is
// denied."), without the line end; empty when it has none.
std::string SystemCodeText(uint32_t code);

}  // namespace ferrow::platform
