// The DNS zones: one row of dns_zones per dnszone::Zone.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/dnszone/dnszone.h"
#include "internal/errs/errs.h"
#include "internal/repository/repository.h"

namespace repository {

// What a zone's provider account is at one moment. A check of the zone at
// the provider holds only while these stay the same: its adapter is built
// from them.
struct ZoneProviderState {
  bool enabled = false;
  std::string credential_id;
  std::string config;

  friend bool operator==(const ZoneProviderState&, const ZoneProviderState&) = default;
};

class ZoneStore;
// Refuses a missing handle with "zone store database must not be nil".
errs::Result<ZoneStore> NewZoneStore(std::shared_ptr<database::DB> db);

// Validates zones before writing them but does not normalise them: the
// zone service normalises name and prefix first.
class ZoneStore {
 public:
  errs::Status Create(const ctx::Context& c, const dnszone::Zone& zone) const;
  errs::Status CreateTx(const ctx::Context& c, database::Tx* tx, const dnszone::Zone& zone) const;
  // Every zone, ordered by name, then ID.
  errs::Result<std::vector<dnszone::Zone>> List(const ctx::Context& c) const;
  // The enabled zones whose provider is enabled, ordered by name, then ID.
  errs::Result<std::vector<dnszone::Zone>> ListReconcilable(const ctx::Context& c) const;
  errs::Result<dnszone::Zone> Get(const ctx::Context& c, std::string_view id) const;
  errs::Result<dnszone::Zone> GetTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const;
  // Whether the zone's provider is enabled; false for an unknown zone.
  errs::Result<bool> ProviderEnabled(const ctx::Context& c, std::string_view id) const;
  // The state of the zone's provider account; not_found "DNS zone not
  // found" for an unknown zone.
  errs::Result<ZoneProviderState> ProviderState(const ctx::Context& c, std::string_view id) const;
  errs::Result<ZoneProviderState> ProviderStateTx(const ctx::Context& c, database::Tx* tx,
                                                  std::string_view id) const;
  // Sets prefix, default TTL and enabled flag from the zone given and, when
  // the prefix differs from the stored one, renames the custom node
  // publications and DDNS records that follow the zone's record base from
  // the stored prefix to the new one. Every one of the three columns is
  // written from the zone given: a caller that others may race reads the
  // zone with GetTx in the same transaction and changes only its own
  // fields (UpdateTx inside Transaction). Update runs in a transaction of
  // its own.
  errs::Status Update(const ctx::Context& c, const dnszone::Zone& zone) const;
  errs::Status UpdateTx(const ctx::Context& c, database::Tx* tx, const dnszone::Zone& zone) const;
  // In a transaction of its own: deletes the zone's managed records,
  // reconcile actions, node publications and DDNS records, then the zone.
  errs::Status Delete(const ctx::Context& c, std::string_view id) const;
  // Runs work in a new transaction; work's error is returned unchanged.
  errs::Status Transaction(const ctx::Context& c, const TxFunc& work) const;

 private:
  friend errs::Result<ZoneStore> NewZoneStore(std::shared_ptr<database::DB> db);
  explicit ZoneStore(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  errs::Result<std::vector<dnszone::Zone>> ListQuery(const ctx::Context& c, std::string_view sql) const;

  std::shared_ptr<database::DB> db_;
};

}  // namespace repository
