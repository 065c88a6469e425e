// The command-line client of a running instance: the decision whether an
// invocation is a client command, the run of one command, and the fixed
// help texts.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/ctx/ctx.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"

namespace cli {

struct RunOptions {
  // The transport of the client; libcurl when unset (tests pass their own).
  std::shared_ptr<httpclient::Transport> transport;
};

// Runs one command. Failures are returned, never printed; the caller
// prints them (FailureText).
errs::Status Run(const ctx::Context& c, const std::vector<std::string>& args,
                 std::string_view version, std::ostream& out, std::ostream& err,
                 const env::Env* env, const RunOptions& options = {});

// What the process prints for a failed command: with "--json" or "-j" among
// the arguments, {"ok":false,"error":...} and a line break for the standard
// output; otherwise "错误: ..." and a line break for the standard error.
struct FailureOutput {
  bool to_stdout = false;
  std::string text;
};
FailureOutput FormatFailure(const std::vector<std::string>& args, const errs::Error& err);

std::string UsageText(std::string_view version);
std::string AgentGuide(std::string_view version);

}  // namespace cli
