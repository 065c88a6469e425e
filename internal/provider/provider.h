// The DNS provider contract every adapter implements, the quota and
// IP-policy classifiers, and the credential envelope.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace provider {

// One record as a provider holds it.
struct Record {
  std::string id;     // the provider's ID; empty on a record still to be created
  std::string name;   // fully qualified, no trailing dot; the apex is the zone name
  std::string type;   // "A" or "AAAA" for what this system writes
  std::string value;  // the address text for A and AAAA
  int64_t ttl = 0;    // seconds; 0 asks for the provider's default
  std::string marker;  // ownership tag (32 lower-case hex) or empty

  friend bool operator==(const Record&, const Record&) = default;
};

// The adapter contract. The zone name is the zone's normalised name (lower
// case, no trailing dot). Errors carry a kind and, for provider replies,
// upstream context.
class Provider {
 public:
  virtual ~Provider() = default;
  // Creates the record and returns it as stored, with the provider's ID.
  virtual errs::Result<Record> CreateRecord(const ctx::Context& ctx, std::string_view zone,
                                            const Record& record) = 0;
  // Deletes the record whose provider ID is given.
  virtual errs::Status DeleteRecord(const ctx::Context& ctx, std::string_view zone,
                                    const Record& record) = 0;
  // Every record of the zone the provider reports.
  virtual errs::Result<std::vector<Record>> ListRecords(const ctx::Context& ctx,
                                                        std::string_view zone) = 0;
  // An authenticated request proving the credentials and the endpoint work.
  virtual errs::Status TestConnection(const ctx::Context& ctx) = 0;
  // Changes the record whose provider ID is given.
  virtual errs::Status UpdateRecord(const ctx::Context& ctx, std::string_view zone,
                                    const Record& record) = 0;
  // The provider ID of the record after UpdateRecord(zone, record)
  // succeeded; record.id is its ID before. Providers whose IDs are made
  // from a record's contents give the new contents' ID; the others keep it.
  virtual std::string UpdatedRecordID(std::string_view /*zone*/, const Record& record) const {
    return record.id;
  }
};

// "DNS record quota exceeded", compared by identity in error chains.
const errs::Error& ErrQuotaExceeded();
// "DNS target IP policy rejected", compared by identity in error chains.
const errs::Error& ErrIPPolicyRejected();

bool IsQuotaExceeded(const errs::Error& err);
bool IsIPPolicyRejected(const errs::Error& err);
// "private_tailscale", "public" or empty.
std::string InferRejectedIPPolicy(const errs::Error& err);

// Overwrites a string's whole buffer with zeros and empties it (for
// decrypted secrets).
void Wipe(std::string& secret);

// The stored form of an account's access ID and secret:
// {"version":1,"access_id":"...","secret":"..."}, access_id left out when
// empty.
errs::Result<std::string> EncodeCredentials(std::string_view access_id, std::string_view secret);

struct DecodedCredentials {
  std::string access_id;
  std::string secret;
  bool envelope = false;  // false: the bytes are a legacy plain secret
  errs::Error err;        // set for an envelope of another version or with an empty secret

  DecodedCredentials() = default;
  DecodedCredentials(const DecodedCredentials&) = delete;
  DecodedCredentials& operator=(const DecodedCredentials&) = delete;
  DecodedCredentials(DecodedCredentials&&) = default;
  DecodedCredentials& operator=(DecodedCredentials&&) = default;
  ~DecodedCredentials() {
    Wipe(access_id);
    Wipe(secret);
  }
};
DecodedCredentials DecodeCredentials(std::string_view bytes);

// The member "id" of a legacy provider configuration; empty bytes give an
// empty ID.
errs::Result<std::string> LegacyAccessIDFromConfig(std::string_view config);

}  // namespace provider
