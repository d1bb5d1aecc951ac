// The app's failures. Every failure is an exception whose message is the
// sentence shown to the user; `displayText` gives the form a screen shows.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace pellumar {

// A state error: an operation asked for at a moment it cannot run.
// Displayed as "Bad state: " + message.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A format error: bad input or bad file content. Displayed as
// "FormatException: " + message; the message never quotes what was read.
class FormatException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The base of the app's named failures, displayed as their message alone.
class NamedFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opening a sealed box with the wrong password or recovery key.
class WrongPasswordException : public NamedFailure {
 public:
  using NamedFailure::NamedFailure;
};

// The text shown for a failure: the forms above; a platform failure (any
// other exception) keeps its own text.
std::string displayText(const std::exception& e);
std::string displayText(std::exception_ptr e);

}  // namespace pellumar
