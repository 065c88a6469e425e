// The address sources: one row of sources per Tailscale network or
// WAN-address source. The source's secret lives in the credential store;
// CredentialID names its row.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/errs/errs.h"
#include "internal/repository/repository.h"
#include "internal/timeutil/timeutil.h"

namespace repository {

inline constexpr std::string_view kSourceTypeTailscale = "tailscale";
inline constexpr std::string_view kSourceTypeWANIP = "wan-ip";

// The outcomes RecordSyncResult stores.
inline constexpr std::string_view kSyncStatusSucceeded = "succeeded";
inline constexpr std::string_view kSyncStatusFailed = "failed";

struct Source {
  std::string id;
  std::string name;  // unique over all sources
  // "tailscale" or "wan-ip", compared byte for byte; never changed after
  // creation.
  std::string type;
  std::string credential_id;  // empty: no credential (stored as NULL)
  // The type's configuration document as the caller passed it: for
  // "tailscale" an object with "tailnet" and "auth_mode", for "wan-ip" the
  // WAN probe settings.
  std::string config;
  bool enabled = false;
  timeutil::Time last_sync_at{};  // unset until the first synchronisation
  std::string last_sync_status;   // "succeeded", "failed" or empty
  std::string last_error;         // the last failure's detail; empty after a success

  friend bool operator==(const Source&, const Source&) = default;
};

class SourceStore;
// Refuses a missing handle with "source store database must not be nil".
errs::Result<SourceStore> NewSourceStore(std::shared_ptr<database::DB> db);

class SourceStore {
 public:
  // Checks the source (type, configuration, credential) and inserts it.
  errs::Status Create(const ctx::Context& c, const Source& source) const;
  errs::Status CreateTx(const ctx::Context& c, database::Tx* tx, const Source& source) const;
  // Checks the source against the type given and rewrites name, credential,
  // configuration and enabled flag; the synchronisation columns stay. All
  // four are written from the copy given: a caller that others may race
  // reads the row with GetTx in the same transaction and changes only its
  // own fields (UpdateTx inside Transaction).
  errs::Status Update(const ctx::Context& c, const Source& source) const;
  errs::Status UpdateTx(const ctx::Context& c, database::Tx* tx, const Source& source) const;
  errs::Result<Source> Get(const ctx::Context& c, std::string_view id) const;
  errs::Result<Source> GetTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const;
  // Every source ordered by name, then ID.
  errs::Result<std::vector<Source>> List(const ctx::Context& c) const;
  // Deletes the source row only; rows that still refer to it make this a
  // conflict.
  errs::Status DeleteTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const;
  // Deletes, in this order, the managed DNS records of the source's node
  // publications and DDNS records, those publications, those DDNS records,
  // the source's nodes, and then the source with its address snapshot.
  // Run history, audit events and the credential stay.
  errs::Status DeleteCascadeTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const;
  // Stores the outcome of a synchronisation: "succeeded" without error
  // text, or "failed" with the error's sanitised detail text.
  errs::Status RecordSyncResult(const ctx::Context& c, std::string_view id, const errs::Error& sync_error) const;
  // Runs work in a new transaction; work's error is returned unchanged.
  errs::Status Transaction(const ctx::Context& c, const TxFunc& work) const;

 private:
  friend errs::Result<SourceStore> NewSourceStore(std::shared_ptr<database::DB> db);
  explicit SourceStore(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  std::shared_ptr<database::DB> db_;
};

// Reads a stored synchronisation time: RFC 3339 with an optional fraction,
// or "YYYY-MM-DD HH:MM:SS" with an optional fraction, read as UTC. NULL or
// empty text is the unset time.
errs::Result<timeutil::Time> ParseSourceTime(const std::optional<std::string>& text);

}  // namespace repository
