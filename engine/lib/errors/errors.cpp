#include "lib/errors/errors.h"

#include <typeinfo>

namespace ferrow::lib::errors {

namespace {

// Whether next is the same error as cur: the same node, or a node of the
// same kind with the same text and the very same causes (a value copy of an
// error that names itself as its own cause).
bool SameError(const Error& cur, const Error& next) {
  if (cur == next) return true;
  const ErrorNode& a = *cur.Node();
  const ErrorNode& b = *next.Node();
  if (typeid(a) != typeid(b) || a.Message() != b.Message()) return false;
  for (std::size_t i = 0;; ++i) {
    const Error* ca = a.Cause(i);
    const Error* cb = b.Cause(i);
    if (ca == nullptr || cb == nullptr) return ca == cb;
    if (!(*ca == *cb)) return false;
  }
}

}  // namespace

void Walk(const Error& err, const WalkFunc& fn) {
  Error cur = err;
  while (cur) {
    if (fn(cur)) return;
    const ErrorNode* node = cur.Node();
    const Error* first = node->Cause(0);
    if (first == nullptr) return;
    if (node->Cause(1) != nullptr) {
      for (std::size_t i = 0; const Error* branch = node->Cause(i); ++i) Walk(*branch, fn);
      return;
    }
    if (!*first || SameError(cur, *first)) return;
    cur = *first;
  }
}

}  // namespace ferrow::lib::errors
