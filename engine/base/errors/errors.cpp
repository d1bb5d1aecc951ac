/*
 * Searches error chains and builds the errors that join or carry plain text. Is runs Walk over the
 * chain and puts two questions to each error: is it the target's own node, and does its node count
 * itself as the target. Join puts its errors under one JoinNode, whose Cause hands them to Walk
 * one by one.
 */
#include "base/errors/errors.h"

namespace ferrow {

const Error* ErrorNode::Cause(std::size_t) const { return nullptr; }

bool ErrorNode::Is(const Error&) const { return false; }

std::string Error::Message() const { return node_ ? node_->Message() : "<nil>"; }

bool Is(const Error& err, const Error& target) {
  // Walk never calls back for an empty err, so "no error matches only no error" is settled here.
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e == target || e.Node()->Is(target); });
}

namespace errors {

namespace {

class JoinNode : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (std::size_t i = 0; i < errs_.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += errs_[i].Message();
    }
    return out;
  }
  const Error* Cause(std::size_t i) const override { return i < errs_.size() ? &errs_[i] : nullptr; }
  std::string_view TypeName() const override { return "*errors.joinError"; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error Sentinel(std::string_view text) { return Text(text); }

Error Text(std::string_view text) { return Error(std::make_shared<const TextNode>(std::string(text))); }

Error Unwrap(const Error& err) {
  if (!err) return {};
  const Error* c = err.Node()->Cause(0);
  return c ? *c : Error{};
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    // A nil kept here would show as a "<nil>" line in the joined text.
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Error(std::make_shared<const JoinNode>(std::move(kept)));
}

}  // namespace errors
}  // namespace ferrow
