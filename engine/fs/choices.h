// The choice lists of package fs: log levels, dump flags, the cut-off mode
// and the terminal colour mode.
#pragma once

#include <array>
#include <string_view>

#include "fs/bits.h"
#include "fs/enum.h"

namespace ferrow::fs {

struct logLevelChoices {
  static constexpr std::array<std::string_view, 9> Choices() {
    return {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG", "OFF"};
  }
  static constexpr std::string_view Type() { return "LogLevel"; }
};

// The level of a log line or of the log: lower is more severe.
using LogLevel = Enum<logLevelChoices>;
inline constexpr LogLevel LogLevelEmergency{0};
inline constexpr LogLevel LogLevelAlert{1};
inline constexpr LogLevel LogLevelCritical{2};
inline constexpr LogLevel LogLevelError{3};
inline constexpr LogLevel LogLevelWarning{4};
inline constexpr LogLevel LogLevelNotice{5};
inline constexpr LogLevel LogLevelInfo{6};
inline constexpr LogLevel LogLevelDebug{7};
inline constexpr LogLevel LogLevelOff{8};

struct dumpChoices {
  static constexpr std::array<BitsChoicesInfo, 9> Choices() {
    return {{{1, "headers"},
             {2, "bodies"},
             {4, "requests"},
             {8, "responses"},
             {16, "auth"},
             {32, "filters"},
             {64, "goroutines"},
             {128, "openfiles"},
             {256, "mapper"}}};
  }
  static constexpr std::string_view Type() { return "DumpFlags"; }
};

// What to dump for debugging.
using DumpFlags = Bits<dumpChoices>;
inline constexpr DumpFlags DumpHeaders{1};
inline constexpr DumpFlags DumpBodies{2};
inline constexpr DumpFlags DumpRequests{4};
inline constexpr DumpFlags DumpResponses{8};
inline constexpr DumpFlags DumpAuth{16};
inline constexpr DumpFlags DumpFilters{32};
inline constexpr DumpFlags DumpGoRoutines{64};
inline constexpr DumpFlags DumpOpenFiles{128};
inline constexpr DumpFlags DumpMapper{256};

struct cutoffModeChoices {
  static constexpr std::array<std::string_view, 3> Choices() { return {"HARD", "SOFT", "CAUTIOUS"}; }
};

// How a transfer limit stops a run.
using CutoffMode = Enum<cutoffModeChoices>;
inline constexpr CutoffMode CutoffModeHard{0};
inline constexpr CutoffMode CutoffModeSoft{1};
inline constexpr CutoffMode CutoffModeCautious{2};

struct terminalColorModeChoices {
  static constexpr std::array<std::string_view, 3> Choices() { return {"AUTO", "NEVER", "ALWAYS"}; }
};

// Whether terminal output carries colour codes.
using TerminalColorMode = Enum<terminalColorModeChoices>;
inline constexpr TerminalColorMode TerminalColorModeAuto{0};
inline constexpr TerminalColorMode TerminalColorModeNever{1};
inline constexpr TerminalColorMode TerminalColorModeAlways{2};

}  // namespace ferrow::fs
