/*
 * Builds chains of immutable shared nodes, so that Is can compare node addresses and two errors
 * with equal text stay distinct.
 */
#include "base/error.h"

namespace quorvex::base {

namespace {
// Gives message() something with static lifetime to return a reference to when there is no node.
const std::string& emptyText() {
  static const std::string s;
  return s;
}
}  // namespace

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, {}})) {}

Error::Error(std::string message, Error cause, std::any detail)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::move(cause.node_), std::move(detail)})) {}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::move(message), std::move(cause), {});
}

const std::string& Error::message() const { return node_ ? node_->message : emptyText(); }

Error Error::cause() const {
  Error e;
  if (node_) e.node_ = node_->cause;
  return e;
}

bool Error::Is(const Error& target) const {
  // An ok target matches only an ok error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace quorvex::base
