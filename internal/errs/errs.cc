/*
 * Builds errors as trees of shared nodes: plain text, a message around one cause, or several
 * errors joined. An Error without a node means success, and the functions here preserve that.
 */
#include "internal/errs/errs.h"

namespace errs {
namespace detail_errs {

class TextNode final : public ErrorNode {
 public:
  explicit TextNode(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrapNode final : public ErrorNode {
 public:
  // Takes the finished text, so Wrap and WrapWithMessage can share this node.
  WrapNode(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override { return {cause_}; }

 private:
  std::string message_;
  Error cause_;
};

class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> members) : members_(std::move(members)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) out += '\n';
      out += members_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return members_; }

 private:
  std::vector<Error> members_;
};

}  // namespace detail_errs

std::vector<Error> ErrorNode::Unwrap() const { return {}; }

std::vector<Error> Error::Unwrap() const {
  if (!node_) return {};
  return node_->Unwrap();
}

Error New(std::string message) {
  return Error(std::make_shared<detail_errs::TextNode>(std::move(message)));
}

Error Wrap(const Error& cause, std::string_view context) {
  // Wrapping success stays success, so a result can be wrapped without testing it first.
  if (!cause) return Error();
  std::string message(context);
  // Context "list zone" around "slow down" reads "list zone: slow down".
  message += ": ";
  message += cause.Message();
  return Error(std::make_shared<detail_errs::WrapNode>(std::move(message), cause));
}

Error WrapWithMessage(const Error& cause, std::string message) {
  if (!cause) return Error();
  return Error(std::make_shared<detail_errs::WrapNode>(std::move(message), cause));
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> members;
  for (Error& e : errors) {
    // Empty errors are dropped, so joining only successes gives success. A single remaining error
    // still gets a join node.
    if (e) members.push_back(std::move(e));
  }
  if (members.empty()) return Error();
  return Error(std::make_shared<detail_errs::JoinNode>(std::move(members)));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty error.
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e == target; }) != nullptr;
}

}  // namespace errs
