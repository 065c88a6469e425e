// Helpers shared by the store tests: a migrated database in a temporary
// directory and small statement shortcuts.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"
#include "internal/database/database.h"
#include "internal/timeutil/timeutil.h"

namespace repository::testing_helpers {

inline ctx::Context Bg() { return ctx::Context::Background(); }

class TestDB {
 public:
  TestDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorel-repo-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto db = database::Open(Bg(), (dir_ / "quorel.db").string());
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    if (!db) return;
    db_ = *db;
    auto st = database::Migrate(Bg(), db_.get());
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  ~TestDB() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  const std::shared_ptr<database::DB>& db() const { return db_; }

  void Exec(std::string_view sql, std::initializer_list<database::Arg> args = {}) const {
    auto r = db_->Exec(Bg(), sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  int64_t Count(std::string_view sql, std::initializer_list<database::Arg> args = {}) const {
    int64_t n = -1;
    auto st = db_->QueryRow(Bg(), sql, args).Scan(&n);
    EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
    return n;
  }
  std::vector<std::string> Strings(std::string_view sql, std::initializer_list<database::Arg> args = {}) const {
    std::vector<std::string> out;
    auto rows = db_->Query(Bg(), sql, args);
    EXPECT_TRUE(rows.has_value()) << sql;
    if (!rows) return out;
    while (rows->Next()) {
      std::string s;
      EXPECT_TRUE(rows->Scan(&s).has_value());
      out.push_back(s);
    }
    return out;
  }

  // Fixture rows: a credential, a provider, a zone.
  void AddCredential(std::string_view id) const {
    Exec("INSERT INTO credentials VALUES (?, x'00', 't', 't')", {id});
  }
  void AddProvider(std::string_view id, std::string_view name, bool enabled = true) const {
    AddCredential(std::string("cred-") + std::string(id));
    Exec("INSERT INTO dns_providers (id, name, type, credential_id, enabled) VALUES (?, ?, 'cloudflare', ?, ?)",
         {id, name, std::string("cred-") + std::string(id), enabled});
  }
  void AddZone(std::string_view id, std::string_view provider_id, std::string_view name,
               std::string_view prefix = "", bool enabled = true) const {
    Exec("INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl, enabled, record_prefix) "
         "VALUES (?, ?, ?, 300, ?, ?)",
         {id, provider_id, name, enabled, prefix});
  }
  // A source, a node, and rows that depend on a zone: a publication, a DDNS
  // record, a managed record, a run and an action.
  void AddZoneDependents(std::string_view zone_id, std::string_view suffix) const {
    std::string s(suffix);
    Exec("INSERT OR IGNORE INTO sources (id, name, type) VALUES ('src', 'src', 'wan-ip')");
    Exec("INSERT OR IGNORE INTO nodes (id, source_id, external_id, hostname, display_name, online, tags_json, "
         "first_seen_at, updated_at) VALUES ('node', 'src', 'ext', 'h', 'd', 1, '[]', 't', 't')");
    Exec("INSERT INTO node_publications (id, node_id, zone_id, mode) VALUES (?, 'node', ?, 'automatic')",
         {"np-" + s, zone_id});
    Exec("INSERT INTO ddns_records VALUES (?, 'src', ?, 'a.example.com', 'A', 0, 1, NULL, 't', 't')",
         {"dd-" + s, zone_id});
    Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, "
         "value) VALUES (?, 'ddns_record', ?, ?, ?, 'a.example.com', 'A', '1.1.1.1')",
         {"m-" + s, "dd-" + s, zone_id, "r-" + s});
    Exec("INSERT OR IGNORE INTO reconcile_runs (id, started_at, status) VALUES ('run', 't', 'succeeded')");
    Exec("INSERT INTO reconcile_actions VALUES (?, 'run', ?, NULL, NULL, 'create', 'a', 'A', NULL, NULL, "
         "'succeeded', NULL, 1)",
         {"act-" + s, zone_id});
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<database::DB> db_;
};

// Checks an error's kind and its user-facing text (without the kind).
inline void ExpectKinded(const errs::Error& err, std::string_view kind, std::string_view text) {
  EXPECT_EQ(apperror::KindOf(err), kind) << err.Message();
  const auto* kinded = errs::As<apperror::Error>(err);
  ASSERT_NE(kinded, nullptr) << err.Message();
  EXPECT_EQ(kinded->cause().Message(), text);
}


// A store clock that makes concurrent changes of one row meet where the
// store stamps their write. Once armed for n changes, a change that stamps
// its write outside a transaction waits there until all n have reached
// their writes, so every one of them has read the row before any writes.
// A change that stamps inside its own transaction holds the database, so
// the others cannot have read the row yet: it goes on at once and they
// wait for the database. The order of the stamps is the order of the
// writes. A hook, if set, runs at each stamp before the wait and is told
// whether the change holds its own transaction.
class WriteRendezvous final : public timeutil::Clock {
 public:
  WriteRendezvous(std::shared_ptr<database::DB> db, timeutil::Time now) : db_(std::move(db)), now_(now) {}

  void Arm(int parties) {
    std::lock_guard lock(mu_);
    parties_ = parties;
    arrived_ = 0;
    order_.clear();
  }
  void SetHook(std::function<void(bool in_transaction)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // The threads that stamped a write since Arm, in order.
  std::vector<std::thread::id> Order() const {
    std::lock_guard lock(mu_);
    return order_;
  }

  // Runs two changes on threads of their own, armed to meet here; answers
  // their results and which of them (0 or 1) wrote later, or -1 when not
  // both stamped a write.
  template <typename Change>
  auto RunPair(const Change& first, const Change& second) {
    using Result = std::invoke_result_t<const Change&>;
    struct Outcome {
      std::vector<Result> results;
      int later = -1;
    };
    Arm(2);
    Outcome out;
    std::vector<std::optional<Result>> got(2);
    std::thread::id ids[2];
    {
      std::jthread a([&] {
        ids[0] = std::this_thread::get_id();
        got[0].emplace(first());
      });
      std::jthread b([&] {
        ids[1] = std::this_thread::get_id();
        got[1].emplace(second());
      });
    }
    out.results.push_back(std::move(*got[0]));
    out.results.push_back(std::move(*got[1]));
    const std::vector<std::thread::id> order = Order();
    if (order.size() == 2) out.later = order.back() == ids[0] ? 0 : 1;
    return out;
  }

  timeutil::Time Now() const override {
    std::function<void(bool)> hook;
    {
      std::lock_guard lock(mu_);
      if (parties_ == 0) return now_;
      hook = hook_;
    }
    // A statement on the handle fails at once on the thread that holds an
    // open transaction.
    const bool in_transaction = !db_->Exec(ctx::Context::Background(), "SELECT 1").has_value();
    if (hook) hook(in_transaction);
    std::unique_lock lock(mu_);
    order_.push_back(std::this_thread::get_id());
    if (++arrived_ >= parties_) {
      parties_ = 0;
      cv_.notify_all();
    } else if (!in_transaction) {
      cv_.wait(lock, [&] { return parties_ == 0; });
    }
    return now_;
  }

 private:
  std::shared_ptr<database::DB> db_;
  const timeutil::Time now_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int parties_ = 0;
  mutable int arrived_ = 0;
  mutable std::vector<std::thread::id> order_;
  std::function<void(bool)> hook_;
};

}  // namespace repository::testing_helpers
