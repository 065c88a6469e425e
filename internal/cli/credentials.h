// The runtime credentials file "cli.json": written by a running backend
// beside its database, read by the client to find the instance's address
// and command-line token.
#pragma once

#include <string>
#include <string_view>

#include "internal/env/env.h"
#include "internal/timeutil/timeutil.h"

namespace cli {

inline constexpr std::string_view kRuntimeCredentialsFile = "cli.json";
inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:8080";

struct RuntimeCredentials {
  std::string endpoint;
  std::string token;
  std::string updated_at;
};

// The file's text: endpoint, token, updated_at (left out when empty),
// indented by two blanks, no line break after the closing brace.
std::string EncodeRuntimeCredentials(const RuntimeCredentials& creds);

// The endpoint a client uses for a listen (or bound) address; the default
// address when it cannot be derived.
std::string EndpointForListen(std::string_view listen);

// Writes "cli.json" in the database's directory through a temporary file
// with mode 0600 and a rename. Directories it has to create get mode 0700;
// an existing one keeps its mode. Nothing happens for a blank database
// path or token; failures are ignored. Returns the endpoint written, or
// empty when nothing was written. The file is never removed: after the
// instance stops it still names the stopped instance's address.
std::string SaveRuntimeCredentials(std::string_view database_path, std::string_view listen,
                                   std::string_view token, timeutil::Time now);

// Where the client looks for the file, in order.
std::vector<std::string> RuntimeCredentialCandidates(const env::Env* env);

// The first readable candidate with an endpoint; the default address
// without a token when there is none.
RuntimeCredentials DiscoverRuntimeCredentials(const env::Env* env);

// Reads one file; false when it cannot be read or parsed or has a blank
// endpoint.
bool ReadRuntimeCredentials(const std::string& path, RuntimeCredentials* out);

}  // namespace cli
