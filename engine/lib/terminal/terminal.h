// The console: text with ANSI escape sequences on standard output (colours
// and cursor movement on a console, gone elsewhere), its size, whether a
// descriptor is one, reading a password without echo, the window title and
// hiding the window.
//
//   terminal::Write(terminal::RedFg);
//   terminal::Write(" 1 > local\n");
//   terminal::Write(terminal::Reset);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "fs/choices.h"

namespace ferrow::lib::terminal {

// Escape sequences the engine writes.
inline constexpr std::string_view EraseLine = "\x1b[2K";
inline constexpr std::string_view MoveUp = "\x1b[1A";
inline constexpr std::string_view MoveToStartOfLine = "\x1b[1G";
inline constexpr std::string_view RedFg = "\x1b[91m";
inline constexpr std::string_view GreenFg = "\x1b[92m";
inline constexpr std::string_view Reset = "\x1b[0m";

// Start chooses the writer of standard output once per process, from
// whether it is a console, TERM and the color option; later calls do
// nothing. Safe from any thread.
void Start();

// Write starts, then writes text through the chosen writer. Write errors
// are ignored. Takes no lock: callers whose lines must not interleave hold
// their own.
void Write(std::string_view text);

// Out is Write as a writer, for code that prints through io::Writer.
io::Writer& Out();

// The console's size in character cells.
struct Size {
  int width = 80;
  int height = 25;
  bool operator==(const Size&) const = default;
};

// GetSize gives the size of the console on standard output (GetSizeOf(1)).
Size GetSize();
// GetSizeOf gives the size of the console on fd; 80 by 25 when fd is no
// console or its size cannot be read.
Size GetSizeOf(int fd);

// IsTerminal reports whether fd is a console.
bool IsTerminal(int fd);

// ReadPassword reads one line from the console on fd without echoing it and
// gives it without the line end. The console's mode is restored afterwards,
// also when the read fails. The end of the input before a line end gives
// what was typed so far; nothing typed at all gives io::ErrEOF.
Result<std::string> ReadPassword(int fd);

// WriteTerminalTitle sets the console window's title, writing the title
// sequence to standard output directly. Control characters of title are
// left out, so that a name shown there cannot carry sequences of its own.
void WriteTerminalTitle(std::string_view title);

// HideConsole hides the console window of the process, where there is one.
void HideConsole();

// The writers Start chooses between.
enum class WriterKind {
  kDirect,      // the console understands escape sequences: unchanged
  kTranslator,  // escape sequences carried out by the console layer
  kStripper,    // escape sequences removed
};

// ChooseWriter is Start's decision: for a console, kDirect when TERM is set
// and not empty, else kTranslator unless the mode is NEVER (then
// kStripper); elsewhere kTranslator for ALWAYS, else kStripper.
WriterKind ChooseWriter(bool console, std::string_view term, fs::TerminalColorMode mode);

// NewWriter makes a writer of that kind over out; fd is out's descriptor
// (-1 for none), through which the translator switches the console on.
std::unique_ptr<io::Writer> NewWriter(WriterKind kind, io::Writer& out, int fd);

}  // namespace ferrow::lib::terminal
