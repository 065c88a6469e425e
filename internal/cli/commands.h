// The environment of one command and the command groups.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/client.h"
#include "internal/cli/json.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace cli {

class RunEnv {
 public:
  RunEnv(Client& client, bool json, std::ostream& out, std::ostream& err, std::string version)
      : client_(client), json_(json), out_(out), err_(err), version_(std::move(version)) {}

  Client& client() { return client_; }
  bool json() const { return json_; }
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }
  const std::string& version() const { return version_; }

  // One JSON value, indented, on the standard output.
  errs::Status WriteJSON(const Json& value);
  // The JSON value in JSON mode, otherwise the text.
  errs::Status Emit(const Json& value, std::string_view text);

  // POST /api/v1/reconcile/apply with deletions confirmed; the answer
  // written back sorted.
  errs::Result<Json> ApplySync(const ctx::Context& c, bool sync_sources);
  // The apply after a change: its answer, or (when it failed) the failure,
  // which is also told on one text line.
  Json FollowUpSync(const ctx::Context& c, bool sync_sources, std::string* note);

 private:
  Client& client_;
  bool json_;
  std::ostream& out_;
  std::ostream& err_;
  std::string version_;
};

using Words = std::vector<std::string>;

errs::Status CmdNetwork(RunEnv& e, const ctx::Context& c, const Words& words);
errs::Status CmdNode(RunEnv& e, const ctx::Context& c, const Words& words);
errs::Status CmdDDNS(RunEnv& e, const ctx::Context& c, const Words& words);
errs::Status CmdStatus(RunEnv& e, const ctx::Context& c);
errs::Status CmdDomain(RunEnv& e, const ctx::Context& c, const Words& words);
errs::Status CmdSync(RunEnv& e, const ctx::Context& c, const Words& words, bool preview);
errs::Status CmdAudit(RunEnv& e, const ctx::Context& c, const Words& words);
errs::Status CmdSettings(RunEnv& e, const ctx::Context& c, const Words& words);

// The free-form list member of a GET answer, or null when the call failed
// or the answer holds no such list.
Json OptionalList(RunEnv& e, const ctx::Context& c, std::string_view path,
                  std::string_view member);

// The subcommand word (trimmed, lower case) or def, and the words after it.
std::string SubcommandWord(const Words& words, std::string_view def, Words* rest);

}  // namespace cli
