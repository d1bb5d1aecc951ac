#include "src/core/failure.h"

#include <QtCore/QException>

namespace pellumar {

std::string displayText(const std::exception& e) {
  if (dynamic_cast<const StateError*>(&e)) return std::string("Bad state: ") + e.what();
  if (dynamic_cast<const FormatException*>(&e)) return std::string("FormatException: ") + e.what();
  // A failure of a worker that reached a future without its own type.
  if (auto* wrapped = dynamic_cast<const QUnhandledException*>(&e); wrapped && wrapped->exception())
    return displayText(wrapped->exception());
  return e.what();
}

std::string displayText(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return displayText(x);
  } catch (...) {
    return "Unknown error.";
  }
}

}  // namespace pellumar
