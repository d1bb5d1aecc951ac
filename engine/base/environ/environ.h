// The process environment, safe to read and change from any thread.
//
// The C library's setenv may free or move the strings a concurrent getenv is
// reading, and libraries we link (the HTTP client, the time-zone code) call
// getenv on their own. So the real environment is never changed: it is read
// once into a snapshot, and every lookup and change goes through one locked
// overlay here. Children started by base/process get Environ(), so values
// set here reach them. Code never calls getenv or setenv directly.
//
// Names are case-sensitive, as on POSIX; on Windows they compare without
// regard to ASCII case, as the system does there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <cstdlib>
#include <vector>

// Some C runtimes (Windows') name their environment table with a macro of
// this namespace's name.
#ifdef environ
#undef environ
#endif

namespace ferrow::environ {

// Init takes the snapshot of the real environment now. Lookups take it at
// first use anyway; calling Init early in main, before other threads run,
// pins the moment to the program's start.
void Init();

// Lookup gives the value of name, or nullopt when it is not set. A variable
// set to the empty text is set.
std::optional<std::string> Lookup(std::string_view name);

// Get gives the value of name, or "" when it is not set.
std::string Get(std::string_view name);

// Set gives name the value, for this process and the children it starts.
void Set(std::string_view name, std::string_view value);

// Unset removes name.
void Unset(std::string_view name);

// AnyWithPrefix tells whether a variable is set whose name begins with
// prefix (on Windows regardless of ASCII case).
bool AnyWithPrefix(std::string_view prefix);

// Environ lists every variable as "KEY=value": those of the real
// environment in its order, then the ones added since, in the order added.
std::vector<std::string> Environ();

// ScopedSet sets (or, given nullopt, unsets) a variable for its lifetime and
// puts back what was there before when it ends. For tests; not meant to be
// nested on the same name from several threads at once.
class ScopedSet {
 public:
  ScopedSet(std::string_view name, std::optional<std::string_view> value);
  ~ScopedSet();
  ScopedSet(const ScopedSet&) = delete;
  ScopedSet& operator=(const ScopedSet&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace ferrow::environ
