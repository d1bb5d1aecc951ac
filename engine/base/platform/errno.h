// The text of a system error number, in the lower-case form messages use
// ("no such file or directory").
#pragma once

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

}  // namespace ferrow::platform
