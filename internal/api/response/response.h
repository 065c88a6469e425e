// JSON replies and the single error body of the local API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/apperror/apperror.h"
#include "internal/errs/errs.h"
#include "internal/httpserver/httpserver.h"

namespace api::response {

// How an error kind is answered.
struct KindReply {
  int status;
  std::string code;
  std::string message;
  bool detail_always;  // false: detail only when the chain has an upstream part
};
KindReply ReplyForKind(std::string_view kind);

// Sets Content-Type to "application/json; charset=utf-8", the status, and
// the body to the compact JSON value followed by one newline.
void WriteJSON(httpserver::Response& w, int status, const nlohmann::ordered_json& value);
void WriteJSON(httpserver::Response& w, int status, const nlohmann::json& value);

// {"error":{"code","message","request_id"}} without detail.
void WriteError(httpserver::Response& w, int status, std::string_view code,
                std::string_view message, std::string_view request_id);

// Maps the error's kind to its status, code and message; adds the detail
// when include_detail is set and the kind table allows it.
void WriteApplicationErrorWithDetail(httpserver::Response& w, const errs::Error& err,
                                     std::string_view request_id, bool include_detail);

std::optional<apperror::Detail> BuildDetail(std::string_view kind, const errs::Error& err);

}  // namespace api::response
