// URL parsing, escaping and query encoding for outbound requests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"

namespace httpclient {

// Query members in order; a name may occur more than once.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// An absolute or relative URL split into its parts. Path, query and
// fragment keep their escaped (wire) form.
struct URL {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string userinfo;  // escaped "user[:password]", empty when absent
  std::string host;      // "host[:port]" as written, IPv6 in brackets
  std::string path;      // escaped path
  std::string raw_query; // without the "?"
  std::string fragment;  // without the "#"
  bool has_authority = false;
  bool force_query = false;  // a "?" with an empty query

  // The host name without port and brackets.
  std::string Hostname() const;
  // The port text, empty when none.
  std::string Port() const;
  // The full text.
  std::string String() const;
  // The text without user information and with the query shown as "?...":
  // safe for error messages and logs.
  std::string Redacted() const;
};

// Parses a URL reference. Fails on control characters, spaces, a bad
// scheme, a bad port or a malformed IPv6 literal.
errs::Result<URL> ParseURL(std::string_view text);

// The address a reference (a redirect's Location) names, seen from the
// absolute address base: an absolute reference as it stands, otherwise the
// base with the reference's authority, path, query and fragment put in.
errs::Result<std::string> ResolveReference(std::string_view base, std::string_view reference);

// The redacted form of a URL text (see URL::Redacted); text that does not
// parse is cut at its "?".
std::string RedactURL(std::string_view text);

// Escapes s so it can be placed as one path segment: everything but
// unreserved characters and "$&+=:@" is percent-encoded; a segment made
// only of dots is fully encoded so that it cannot climb the path.
std::string PathEscape(std::string_view s);
// Escapes s for a query member: unreserved characters stay, space becomes
// "+", everything else is percent-encoded.
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape ("+" is a space); fails on a bad escape.
errs::Result<std::string> QueryUnescape(std::string_view s);

// Parses "a=1&b=2" into members (keys and values unescaped). Malformed
// pieces are skipped; the first failure is returned with what parsed.
QueryValues ParseQuery(std::string_view raw);
// Sorts the members by key (stable, so repeated keys keep their order) and
// writes them as "k=v&k2=v2".
std::string EncodeQuery(QueryValues values);
// Replaces every member named key by one member.
void SetQuery(QueryValues& values, std::string key, std::string value);

// base with each segment appended to its path as one escaped segment.
URL JoinPath(URL base, const std::vector<std::string>& segments);
// base with the members set into its query (existing query kept, members
// of the same names replaced), written in key order.
URL WithQuery(URL base, const QueryValues& members);

}  // namespace httpclient
