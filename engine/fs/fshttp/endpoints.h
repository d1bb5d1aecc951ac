// The endpoints of a backend in force: the values the program was built
// with until a test replaces them in the process, or a test variable roots
// them at one loopback address so that runs of the program can reach a
// fake service.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/environ/environ.h"

namespace ferrow::fs::fshttp {

// RefuseTestEndpoint logs the one ERROR line of a test variable whose
// value is not a loopback address.
void RefuseTestEndpoint(std::string_view variable);

template <class E>
class EndpointsInForce {
 public:
  explicit EndpointsInForce(E built) : inForce_(std::move(built)) {}

  E Get() const {
    std::lock_guard lock(mu_);
    return inForce_;
  }
  void Set(E e) {
    std::lock_guard lock(mu_);
    inForce_ = std::move(e);
  }

  // ApplyTestVariable reads the variable once: a value that under gives
  // endpoints for replaces the values in force; any other value is ignored
  // with one ERROR line.
  template <class Under>
  void ApplyTestVariable(std::string_view variable, Under under) {
    std::call_once(applied_, [&] {
      auto value = environ::Lookup(variable);
      if (!value) return;
      if (std::optional<E> e = under(*value)) {
        Set(std::move(*e));
        return;
      }
      RefuseTestEndpoint(variable);
    });
  }

 private:
  mutable std::mutex mu_;
  E inForce_;
  std::once_flag applied_;
};

}  // namespace ferrow::fs::fshttp
