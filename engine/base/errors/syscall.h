// System errors and the two questions the retry logic asks of any error.
//
// An error node can say that it is a time-out or a temporary failure by
// also deriving from Timeouter or Temporarier; the engine's retry decisions
// rely only on those answers. Errno is the error of a failed system call,
// compared by its number whatever layer reports it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::errors {

// Implemented by errors that know whether they are a time-out.
class Timeouter {
 public:
  virtual ~Timeouter() = default;
  virtual bool Timeout() const = 0;
};

// Implemented by errors that know whether they are a temporary failure.
class Temporarier {
 public:
  virtual ~Temporarier() = default;
  virtual bool Temporary() const = 0;
};

// The error number of a failed system call (errno on POSIX, the system or
// socket error code on Windows). On Windows a failed call also carries the
// system's own code behind the number, and the message is the system's
// for that code.
class Errno : public ErrorNode, public Timeouter, public Temporarier {
 public:
  explicit Errno(int number, uint32_t systemCode = 0) : number_(number), systemCode_(systemCode) {}
  int Number() const { return number_; }
  // The system's own code (Windows), or 0.
  uint32_t SystemCode() const { return systemCode_; }
  // The system's description: for a code of the system's own its text as
  // the system gives it ("Access is denied."), else with a lower-case first
  // letter ("connection reset by peer").
  std::string Message() const override;
  // Two Errno errors are the same error when their numbers are equal.
  bool Is(const Error& target) const override;
  std::string_view TypeName() const override { return "syscall.Errno"; }
  // EAGAIN, EWOULDBLOCK and ETIMEDOUT are time-outs.
  bool Timeout() const override;
  // Time-outs, EINTR, EMFILE, ENFILE, ECONNRESET and ECONNABORTED.
  bool Temporary() const override;

 private:
  int number_;
  uint32_t systemCode_;
};

// FromErrno gives the error of a system error number; 0 gives no error.
// The system's code behind it is taken along when the platform layer has
// just turned it into that number on this thread (platform/errno.h).
Error FromErrno(int number);

// ErrnoOf gives the number of the first Errno along err's chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace ferrow::errors
