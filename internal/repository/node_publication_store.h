// The node publications: one row of node_publications per
// nodepublication::NodePublication.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/errs/errs.h"
#include "internal/nodepublication/nodepublication.h"
#include "internal/repository/owner_rows.h"
#include "internal/repository/repository.h"
#include "internal/timeutil/timeutil.h"

namespace repository {

class NodePublicationStore;
// Refuses a missing handle with "node publication store database must not
// be nil". The clock is the system clock.
errs::Result<NodePublicationStore> NewNodePublicationStore(std::shared_ptr<database::DB> db);

// Validates publications before writing them but does not normalise them:
// the publication service normalises them and chooses IDs and times.
class NodePublicationStore {
 public:
  // Inserts the publication; zero creation and update times take the
  // store's time (the update time then equals the creation time).
  errs::Status Create(const ctx::Context& c, const nodepublication::NodePublication& publication) const;
  errs::Status CreateTx(const ctx::Context& c, database::Tx* tx,
                        const nodepublication::NodePublication& publication) const;
  // Reads the row whose ID equals id byte for byte.
  errs::Result<nodepublication::NodePublication> Get(const ctx::Context& c, std::string_view id) const;
  errs::Result<nodepublication::NodePublication> GetTx(const ctx::Context& c, database::Tx* tx,
                                                       std::string_view id) const;
  // Every publication ordered by node ID, zone ID, then ID.
  errs::Result<std::vector<nodepublication::NodePublication>> List(const ctx::Context& c) const;
  errs::Result<std::vector<nodepublication::NodePublication>> ListTx(const ctx::Context& c, database::Tx* tx) const;
  // Rewrites mode, record name and type, TTL and enabled flag of the row
  // with the publication's ID, node and zone, clears a retirement and
  // stamps the update time. Node and zone never change.
  errs::Status Update(const ctx::Context& c, const nodepublication::NodePublication& publication) const;
  errs::Status UpdateTx(const ctx::Context& c, database::Tx* tx,
                        const nodepublication::NodePublication& publication) const;
  // Disables the publication and marks it retired; retiring twice keeps
  // the first retirement time.
  errs::Status Retire(const ctx::Context& c, std::string_view id) const;
  // Clears a retirement, enables the publication and sets its mode; a
  // publication that is not retired stays as it is.
  errs::Status Restore(const ctx::Context& c, std::string_view id, const nodepublication::Mode& mode) const;
  errs::Status RestoreTx(const ctx::Context& c, database::Tx* tx, std::string_view id,
                         const nodepublication::Mode& mode) const;
  // The managed DNS records the publication owns.
  errs::Result<repository::ManagedState> ManagedState(const ctx::Context& c, std::string_view id) const;
  errs::Status Delete(const ctx::Context& c, std::string_view id) const;
  // Runs work in one transaction: a change that reads the publication (and
  // what it is checked against) and writes it back stores nothing another
  // change wrote in between over.
  errs::Status Transaction(const ctx::Context& c, const TxFunc& work) const;

  // Fixes the stamps to another clock; null restores the system clock.
  void SetClock(std::shared_ptr<const timeutil::Clock> clock) { clock_ = std::move(clock); }

 private:
  friend errs::Result<NodePublicationStore> NewNodePublicationStore(std::shared_ptr<database::DB> db);
  explicit NodePublicationStore(std::shared_ptr<database::DB> db);

  timeutil::Time currentTime() const;
  errs::Status create(const ctx::Context& c, database::Executor& ex,
                      const nodepublication::NodePublication& publication) const;
  errs::Status update(const ctx::Context& c, database::Executor& ex,
                      const nodepublication::NodePublication& publication) const;

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<const timeutil::Clock> clock_;
};

}  // namespace repository
