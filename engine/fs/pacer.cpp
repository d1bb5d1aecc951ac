/*
 * Builds a pacer from the configuration in the context and adds logging at two points. The
 * calculator passed in is wrapped so that changes of the sleep time are logged, and the invoker
 * runs each attempt, logs a requested retry and marks its error.
 */
#include "fs/pacer.h"

#include <algorithm>

#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"

namespace ferrow::fs {

namespace {

// Logs every change of the sleep time the real calculator makes.
class LogCalculator final : public lib::pacer::Calculator {
 public:
  explicit LogCalculator(std::shared_ptr<lib::pacer::Calculator> inner) : inner_(std::move(inner)) {}
  time::Duration Calculate(const lib::pacer::State& state) override {
    time::Duration next = inner_->Calculate(state);
    if (next != state.SleepTime) {
      // The retry count picks the wording: zero or less means the calls are succeeding again.
      if (state.ConsecutiveRetries <= 0) {
        Debugf("pacer", "Reducing sleep to %v", next);
      } else {
        Debugf("pacer", "Rate limited, increasing sleep to %v", next);
      }
    }
    return next;
  }

 private:
  std::shared_ptr<lib::pacer::Calculator> inner_;
};

// An attempt that does not ask for a retry passes through with its error unmarked.
lib::pacer::Attempt PacerInvoker(int try_number, int tries, const lib::pacer::Paced& fn) {
  lib::pacer::Attempt a = fn();
  if (a.retry) {
    Debugf("pacer", "low level retry %d/%d (error %v)", try_number, tries, a.err);
    a.err = fserrors::RetryError(a.err);
  }
  return a;
}

}  // namespace

std::unique_ptr<lib::pacer::Pacer> NewPacer(const Context& ctx, std::shared_ptr<lib::pacer::Calculator> calculator,
                                            time::Clock& clock) {
  auto ci = GetConfig(ctx);
  using namespace lib::pacer;
  // The max keeps a configured count of 0 or below from giving no try at all.
  return std::make_unique<Pacer>(std::vector<lib::pacer::Option>{
      MaxConnectionsOption(ci->MaxConnections), RetriesOption(std::max(1, ci->LowLevelRetries)),
      CalculatorOption(std::make_shared<LogCalculator>(std::move(calculator))), InvokerOption(PacerInvoker),
      ClockOption(clock)});
}

}  // namespace ferrow::fs
