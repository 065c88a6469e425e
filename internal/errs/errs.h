// Error values shared by every package.
//
// An Error is a cheap, immutable, nullable handle to an error node. A node
// has a message and zero or more wrapped causes: a wrapping error has one, a
// joined error has several. Search functions walk the chain from the
// outermost node inwards; joined members are visited in order, each one
// depth first.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace errs {

class Error;

// One node of an error chain. Subclass it for errors that carry data
// (kinded errors, upstream context) and find them again with As<T>.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The wrapped causes: empty for a leaf, one for a wrapper, several for a
  // joined error.
  virtual std::vector<Error> Unwrap() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The error's text; empty for no error.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  std::vector<Error> Unwrap() const;
  const ErrorNode* Node() const { return node_.get(); }

  // Identity comparison: two handles are equal when they share one node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with the given text.
Error New(std::string message);

// A plain error with formatted text.
template <typename... Args>
Error Newf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps cause with a context: the text is "<context>: <cause text>" and the
// cause stays reachable by Is and As. No cause gives no error.
Error Wrap(const Error& cause, std::string_view context);

// Wraps cause with a message of your own that already contains the cause's
// text where it belongs (Go's "%w"). The cause stays reachable.
Error WrapWithMessage(const Error& cause, std::string message);

// Joins independent failures. Nil members are dropped; no members give no
// error; the text is the members' texts joined by line feeds.
Error Join(std::vector<Error> errors);

// Whether the chain of err holds target (compared by identity).
bool Is(const Error& err, const Error& target);

// Visits the chain outermost first, joined members in order, depth first.
// The visitor returns true to stop; Walk returns the node where it stopped.
template <typename Visitor>
const ErrorNode* Walk(const Error& err, Visitor&& visit) {
  if (!err) return nullptr;
  if (visit(err)) return err.Node();
  for (const Error& cause : err.Unwrap()) {
    if (const ErrorNode* hit = Walk(cause, visit)) return hit;
  }
  return nullptr;
}

// The first node of dynamic type T in the chain, or null.
template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.Node());
    return found != nullptr;
  });
  return found;
}

// The first Error in the chain whose node has type T (keeps the handle).
template <typename T>
Error FindError(const Error& err) {
  Error found;
  Walk(err, [&](const Error& e) {
    if (dynamic_cast<const T*>(e.Node()) != nullptr) {
      found = e;
      return true;
    }
    return false;
  });
  return found;
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that returns Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The error of a Status, or no error.
inline Error ErrorOf(const Status& status) { return status ? Error() : status.error(); }
template <typename T>
Error ErrorOf(const Result<T>& result) {
  return result ? Error() : result.error();
}

// A Status from a nullable error.
inline Status ToStatus(Error err) {
  if (err) return std::unexpected<Error>(std::move(err));
  return {};
}

}  // namespace errs

template <>
struct fmt::formatter<errs::Error> : fmt::formatter<std::string> {
  auto format(const errs::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(err.Message(), ctx);
  }
};
