// Error values: the engine's one way of reporting failure.
//
// An Error is a cheap, immutable handle to an error node. The empty Error is
// "no error" and is falsy. Nodes form a chain through their wrapped causes;
// sentinels are compared by identity along the chain (Is), and error classes
// are found along it by type (As).
//
//   Error err = errors::New("failed to open %q: %w", path, cause);
//   if (err) return err;
//   if (Is(err, ErrorObjectMissing)) ...
//   if (auto* r = As<RetryAfter>(err)) ...
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrow {

class Error;

// The polymorphic payload of an Error. Error classes derive from it.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of the error, causes included where the node shows them.
  virtual std::string Message() const = 0;
  // The i-th wrapped cause, or nullptr past the last one.
  virtual const Error* Cause(std::size_t i) const;
  // An extra identity test: true when this node counts as target.
  virtual bool Is(const Error& target) const;
  // The type name shown by %T.
  virtual std::string_view TypeName() const { return "*errors.errorString"; }
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: lets functions `return nullptr;`
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The error's text; "<nil>" for no error.
  std::string Message() const;
  std::string_view TypeName() const { return node_ ? node_->TypeName() : "<nil>"; }

  const ErrorNode* Node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& NodePtr() const { return node_; }

  // Identity: the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Unexpected wraps an Error for returning from a function that gives a Result.
inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }

// Is reports whether err or any error in its chain is target.
bool Is(const Error& err, const Error& target);

// As finds the first node in the chain of type T.
template <class T>
const T* As(const Error& err);

// Walk calls fn on err and every error of its chain, depth first, until fn
// returns true; it returns whether fn did.
template <class Fn>
bool Walk(const Error& err, Fn&& fn);

namespace errors {

// A node with a fixed text and optional causes.
class TextNode : public ErrorNode {
 public:
  explicit TextNode(std::string text, std::vector<Error> causes = {})
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  const Error* Cause(std::size_t i) const override { return i < causes_.size() ? &causes_[i] : nullptr; }
  std::string_view TypeName() const override {
    return causes_.empty() ? "*errors.errorString" : "*fmt.wrapError";
  }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// Sentinel makes a process-wide error value with a fixed text, to be tested
// by identity with Is, never by text.
Error Sentinel(std::string_view text);

// Text makes an error with a fixed text (no formatting).
Error Text(std::string_view text);

// Make builds an error from a node type of its own.
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Unwrap gives the first wrapped cause, or no error.
Error Unwrap(const Error& err);

// Join combines errors into one whose text is their texts on separate lines
// and whose chain holds each of them; nil errors are dropped, and no error
// at all gives no error.
Error Join(std::vector<Error> errs);

}  // namespace errors

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.Node());
    return found != nullptr;
  });
  return found;
}

template <class Fn>
bool Walk(const Error& err, Fn&& fn) {
  if (!err) return false;
  if (fn(err)) return true;
  for (std::size_t i = 0;; ++i) {
    const Error* c = err.Node()->Cause(i);
    if (c == nullptr) break;
    if (Walk(*c, fn)) return true;
  }
  return false;
}

}  // namespace ferrow

// errors::New, which formats like strfmt::Sprintf and keeps the %w causes.
#include "base/errors/new.h"
