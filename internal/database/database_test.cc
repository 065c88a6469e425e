/*
 * Runs the database handle, its transactions and its migrations against real SQLite files in
 * throwaway directories, so connection settings, locking and the write-ahead log behave as they do
 * in use. The helpers at the top open a file, run statements through either a DB or a Tx, and turn
 * SQLite's own schema tables into short strings that can be compared with expected lists. The
 * tests then go from opening and migrating to transactions, scanning, kept statements and closing.
 * The last ones run many threads or contexts that end midway, and compare what calls reported with
 * what the file holds.
 */
#include "internal/database/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace database {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Owns a fresh directory and removes it with all its contents on destruction. The tests declare it
// before the database handles, so the handles are destroyed, and their files closed, before the
// directory goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique suffix over the trailing X characters in place, so the template
    // must be a writable string that outlives the call, not a temporary or a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorel-db-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The context for statements whose cancellation is not under test.
ctx::Context Bg() { return ctx::Context::Background(); }

// A failed open is recorded but does not end the test: the caller gets nullptr. The error is read
// only on failure, because gtest evaluates the streamed operands only when the check fails; the
// same holds for the helpers below.
std::shared_ptr<DB> OpenOrDie(const std::filesystem::path& path) {
  auto db = Open(Bg(), path.string());
  EXPECT_TRUE(db.has_value()) << db.error().Message();
  return db ? *db : nullptr;
}

// If the open failed, Migrate gets a null handle and answers with an error instead of
// dereferencing it, which RefusalTexts pins down. The caller then receives the null handle.
std::shared_ptr<DB> OpenMigrated(const std::filesystem::path& path) {
  auto db = OpenOrDie(path);
  auto st = Migrate(Bg(), db.get());
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return db;
}

// ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper: the
// calling test goes on. Taking an Executor lets the same helper run on the handle and inside a
// transaction.
void MustExec(Executor& ex, std::string_view sql, std::initializer_list<Arg> args = {}) {
  auto r = ex.Exec(Bg(), sql, args);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
}

int64_t Count(Executor& ex, std::string_view sql, std::initializer_list<Arg> args = {}) {
  int64_t n = -1;
  auto st = ex.QueryRow(Bg(), sql, args).Scan(&n);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
  return n;
}

// Collects a one-column result as text, in the order of the query. Integers arrive converted, so a
// stored 3 becomes "3", while a NULL fails the scan because the destination is a plain string.
std::vector<std::string> Strings(Executor& ex, std::string_view sql) {
  std::vector<std::string> out;
  auto rows = ex.Query(Bg(), sql);
  EXPECT_TRUE(rows.has_value()) << rows.error().Message();
  if (!rows) return out;
  while (rows->Next()) {
    std::string s;
    EXPECT_TRUE(rows->Scan(&s).has_value());
    out.push_back(s);
  }
  return out;
}

// "name type notnull default pk" per column, in physical order.
std::vector<std::string> Columns(Executor& ex, const std::string& table) {
  std::vector<std::string> out;
  auto rows = ex.Query(Bg(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                       {table});
  EXPECT_TRUE(rows.has_value());
  while (rows->Next()) {
    std::string name, type;
    int64_t notnull = 0, pk = 0;
    // A column without a default reports NULL here, and only an optional can take that.
    std::optional<std::string> dflt;
    EXPECT_TRUE(rows->Scan(&name, &type, &notnull, &dflt, &pk).has_value());
    // A row of ttl, INTEGER, 1, "0", 0 becomes "ttl INTEGER NOT NULL DEFAULT 0". The default is
    // the SQL text of the expression, so string defaults keep their quotes. The pk value is the
    // column's position within the primary key, starting at 1, so any nonzero value counts as a
    // key column.
    out.push_back(fmt::format("{} {}{}{}{}", name, type, notnull ? " NOT NULL" : "",
                              dflt ? " DEFAULT " + *dflt : "", pk ? " PK" : ""));
  }
  return out;
}

// "from -> table(to) ON DELETE action" per foreign key.
std::vector<std::string> ForeignKeys(Executor& ex, const std::string& table) {
  std::vector<std::string> out;
  // Sorting by the referencing column gives a fixed order that the expected lists can rely on. The
  // quoted names are SQL keywords.
  auto rows = ex.Query(Bg(),
                       "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) "
                       "ORDER BY \"from\"",
                       {table});
  EXPECT_TRUE(rows.has_value());
  while (rows->Next()) {
    std::string from, target, to, on_delete;
    EXPECT_TRUE(rows->Scan(&from, &target, &to, &on_delete).has_value());
    out.push_back(fmt::format("{} -> {}({}) ON DELETE {}", from, target, to, on_delete));
  }
  return out;
}

// "unique-flag origin: columns" per index, sorted.
std::vector<std::string> Indexes(Executor& ex, const std::string& table) {
  std::vector<std::string> out;
  // The origin tells how an index came to be: "c" from CREATE INDEX, "u" from a UNIQUE constraint,
  // "pk" from a PRIMARY KEY.
  auto rows = ex.Query(Bg(), "SELECT name, \"unique\", origin FROM pragma_index_list(?)", {table});
  EXPECT_TRUE(rows.has_value());
  std::vector<std::tuple<std::string, int64_t, std::string>> list;
  while (rows->Next()) {
    std::string name, origin;
    int64_t unique = 0;
    EXPECT_TRUE(rows->Scan(&name, &unique, &origin).has_value());
    list.emplace_back(name, unique, origin);
  }
  for (const auto& [name, unique, origin] : list) {
    std::vector<std::string> cols;
    // The column order is part of what an index can serve, so it is kept: an index on
    // (occurred_at,id) must not compare equal to one on (id,occurred_at).
    auto info = ex.Query(Bg(), "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {name});
    EXPECT_TRUE(info.has_value());
    while (info->Next()) {
      std::string col;
      EXPECT_TRUE(info->Scan(&col).has_value());
      cols.push_back(col);
    }
    // Indexes that SQLite makes for constraints carry generated names, so they are labelled by
    // origin instead. Only an index from CREATE INDEX shows its own name.
    std::string label = origin == "c" ? name : origin;
    std::string joined;
    for (const auto& c : cols) joined += (joined.empty() ? "" : ",") + c;
    // A UNIQUE constraint over two columns gives "u UNIQUE (provider_id,zone_name)"; a plain
    // created index gives "dns_zones_provider_id_idx (provider_id)".
    out.push_back(fmt::format("{}{}({})", label, unique ? " UNIQUE " : " ", joined));
  }
  // The expected lists must be in byte order too. For example "pk UNIQUE (source_id)" comes before
  // "public_address_snapshots_captured_at_idx (captured_at)", since 'k' sorts before 'u'.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OpenTest, CreatesDirectoryAndPrivateFileAndRunsEveryScript) {
  TempDir tmp;
  // Two directory levels are missing, so Open has to create the whole chain and not just the last
  // directory.
  auto path = tmp.path() / "data" / "nested" / "quorel.db";
  auto db = OpenMigrated(path);
  ASSERT_NE(db, nullptr);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((tmp.path() / "data").c_str(), &st), 0);
  // The mask 0077 & ~0050 is 0027: group write and every right for others. A directory of mode
  // 0750 gives 0, and so does a stricter one, so a tighter umask does not break the test.
  EXPECT_EQ(st.st_mode & 0077 & ~0050, 0);  // no rights for others, at most r-x for group
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The number of embedded scripts. Adding one means changing this count, the names below and the
  // counts in SecondRunChangesNothing and UpgradesDatabaseOfTheFirstFifteenScripts.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM schema_migrations"), 22);
  std::vector<std::string> versions = Strings(*db, "SELECT version FROM schema_migrations ORDER BY version");
  std::vector<std::string> names;
  for (const auto& f : EmbeddedMigrations()) names.emplace_back(f.name);
  // The stored versions come back sorted while the names keep the order of the embedded array, so
  // equality also proves that the array is in byte order.
  EXPECT_EQ(versions, names);
  EXPECT_EQ(versions.front(), "0001_initial.sql");
  EXPECT_EQ(versions[18], "0019_zone_record_prefix.sql");
  EXPECT_EQ(versions[19], "0020_cleanup_paranoia.sql");
  EXPECT_EQ(versions[20], "0021_audit_indexes.sql");
  EXPECT_EQ(versions.back(), "0022_ended_sessions.sql");
  std::string applied;
  ASSERT_TRUE(db->QueryRow(Bg(), "SELECT applied_at FROM schema_migrations LIMIT 1").Scan(&applied));
  // Ten characters of date, one separator and eight of time make 19, which puts the separator at
  // index 10. A "T" there or a trailing zone would fail these two checks.
  EXPECT_EQ(applied.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(applied[10], ' ');
}

TEST(OpenTest, PathWithoutDirectoryCreatesOnlyTheFile) {
  TempDir tmp;
  // The working directory belongs to the whole process, so it is put back before other tests run
  // and before the temporary directory is removed.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  {
    // The inner block closes the database while the relative path still resolves to the temporary
    // directory.
    auto db = Open(Bg(), "quorel.db");
    ASSERT_TRUE(db.has_value()) << db.error().Message();
  }
  std::filesystem::current_path(old);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    // Only directories count here. SQLite may put files of its own next to the database, and those
    // are not what this test forbids.
    if (e.is_directory()) entries.push_back(e.path().filename().string());
  }
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "quorel.db"));
}

TEST(OpenTest, ConnectionSettings) {
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() / "q.db");
  // Foreign key enforcement, the synchronous level and the busy timeout belong to a connection and
  // not to the file, so Open must set them each time. The write-ahead journal mode is stored in
  // the file.
  EXPECT_EQ(Count(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(Strings(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Level 1 is NORMAL.
  EXPECT_EQ(Count(*db, "PRAGMA synchronous"), 1);
  EXPECT_EQ(Count(*db, "PRAGMA busy_timeout"), 5000);
}

TEST(OpenTest, Failures) {
  TempDir tmp;
  // The directory part is a regular file.
  auto blocker = tmp.path() / "file";
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); std::fputs("x", f); std::fclose(f); }
  // A directory cannot be made below a regular file, whatever rights the process has, so this
  // fails for root as well.
  auto bad_dir = Open(Bg(), (blocker / "sub" / "q.db").string());
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_THAT(bad_dir.error().Message(), StartsWith("create database directory: "));

  // A file that is not a database fails at the ping.
  auto junk = tmp.path() / "junk.db";
  {
    std::FILE* f = std::fopen(junk.c_str(), "w");
    // SQLite does not read a file's header when it opens it. These bytes are rejected only at the
    // first real read, which is why the error carries the prefix of the ping and not of the open.
    std::string noise(4096, 'z');
    std::fputs(noise.c_str(), f);
    std::fclose(f);
  }
  auto not_db = Open(Bg(), junk.string());
  ASSERT_FALSE(not_db.has_value());
  EXPECT_THAT(not_db.error().Message(), StartsWith("ping database: file is not a database"));

  // A file that cannot be opened is named: a directory, and a file that
  // cannot be made in its folder (not even by root).
  for (const std::string& path : {tmp.path().string(), std::string("/proc/quorel-test.db")}) {
    auto cannot = Open(Bg(), path);
    ASSERT_FALSE(cannot.has_value()) << path;
    // The whole text is compared, so the path must appear in it exactly as the caller gave it.
    EXPECT_EQ(cannot.error().Message(), "open database " + path + ": unable to open database file");
  }
}

// What one table must look like, in the text forms that Columns, ForeignKeys and Indexes produce:
// columns in physical order, foreign keys sorted by referencing column, indexes sorted by their
// text.
struct TableSchema {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> foreign_keys;
  std::vector<std::string> indexes;
};

TEST(MigrateTest, FinalSchemaIsExact) {
  TempDir tmp;
  auto db = OpenMigrated(tmp.path() / "q.db");
  // SQLite wants parentheses around an expression used as a default and reports the text without
  // them, so none appear here. The leading space lets the string be appended straight after "NOT
  // NULL".
  const std::string now_default = " DEFAULT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
  // The tables stand in name order because their names are compared with a query sorted by name. A
  // migration that adds a table, column or index needs its entry here, in its sorted or physical
  // place.
  const std::vector<TableSchema> expected = {
      {"application_metadata",
       {"key TEXT NOT NULL PK", "value TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {},
       {"pk UNIQUE (key)"}},
      {"audit_events",
       {"id TEXT NOT NULL PK", "occurred_at TEXT NOT NULL", "action TEXT NOT NULL",
        "resource TEXT NOT NULL", "resource_id TEXT", "result TEXT NOT NULL", "detail TEXT",
        "actor TEXT", "metadata TEXT", "run_id TEXT", "action_id TEXT"},
       {},
       {"audit_events_occurred_at_idx (occurred_at,id)", "pk UNIQUE (id)"}},
      {"credentials",
       {"id TEXT NOT NULL PK", "encrypted_secret BLOB NOT NULL", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"},
       {},
       {"pk UNIQUE (id)"}},
      {"ddns_records",
       {"id TEXT NOT NULL PK", "source_id TEXT NOT NULL", "zone_id TEXT NOT NULL",
        "record_name TEXT NOT NULL", "record_type TEXT NOT NULL",
        "ttl INTEGER NOT NULL DEFAULT 0", "enabled INTEGER NOT NULL DEFAULT 1", "retired_at TEXT",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {"source_id -> sources(id) ON DELETE RESTRICT", "zone_id -> dns_zones(id) ON DELETE RESTRICT"},
       {"ddns_records_source_id_idx (source_id)", "ddns_records_zone_id_idx (zone_id)",
        "pk UNIQUE (id)"}},
      {"dns_providers",
       {"id TEXT NOT NULL PK", "name TEXT NOT NULL", "type TEXT NOT NULL", "credential_id TEXT",
        "config TEXT NOT NULL DEFAULT '{}'", "enabled INTEGER NOT NULL DEFAULT 1"},
       {"credential_id -> credentials(id) ON DELETE RESTRICT"},
       {"pk UNIQUE (id)", "u UNIQUE (name)"}},
      {"dns_zones",
       {"id TEXT NOT NULL PK", "provider_id TEXT NOT NULL", "zone_name TEXT NOT NULL",
        "default_ttl INTEGER NOT NULL", "enabled INTEGER NOT NULL DEFAULT 1",
        "record_prefix TEXT NOT NULL DEFAULT ''"},
       {"provider_id -> dns_providers(id) ON DELETE RESTRICT"},
       {"dns_zones_provider_id_idx (provider_id)", "pk UNIQUE (id)",
        "u UNIQUE (provider_id,zone_name)"}},
      {"ended_sessions",
       {"token_digest TEXT NOT NULL PK", "expires_at INTEGER NOT NULL"},
       {},
       {"ended_sessions_expires_at_idx (expires_at)", "pk UNIQUE (token_digest)"}},
      {"managed_dns_records",
       {"id TEXT NOT NULL PK", "owner_kind TEXT NOT NULL", "owner_id TEXT NOT NULL",
        "zone_id TEXT NOT NULL", "provider_record_id TEXT NOT NULL", "name TEXT NOT NULL",
        "type TEXT NOT NULL", "value TEXT NOT NULL", "last_applied_at TEXT", "last_seen_at TEXT",
        "stale_at TEXT", "pending_delete_at TEXT"},
       {"zone_id -> dns_zones(id) ON DELETE RESTRICT"},
       {"managed_dns_records_owner_idx (owner_kind,owner_id)", "pk UNIQUE (id)",
        "u UNIQUE (owner_kind,owner_id,type)", "u UNIQUE (zone_id,provider_record_id)"}},
      {"node_publications",
       {"id TEXT NOT NULL PK", "node_id TEXT NOT NULL", "zone_id TEXT NOT NULL",
        "mode TEXT NOT NULL", "record_name TEXT NOT NULL DEFAULT ''",
        "record_type TEXT NOT NULL DEFAULT 'auto'", "ttl INTEGER NOT NULL DEFAULT 0",
        "enabled INTEGER NOT NULL DEFAULT 1", "retired_at TEXT",
        "created_at TEXT NOT NULL" + now_default, "updated_at TEXT NOT NULL" + now_default},
       {"node_id -> nodes(id) ON DELETE RESTRICT", "zone_id -> dns_zones(id) ON DELETE RESTRICT"},
       {"node_publications_node_id_idx (node_id)", "node_publications_zone_id_idx (zone_id)",
        "pk UNIQUE (id)"}},
      {"nodes",
       {"id TEXT NOT NULL PK", "source_id TEXT NOT NULL", "external_id TEXT NOT NULL",
        "hostname TEXT NOT NULL", "display_name TEXT NOT NULL", "ipv4 TEXT", "ipv6 TEXT",
        "online INTEGER NOT NULL", "active INTEGER NOT NULL DEFAULT 1", "tags_json TEXT NOT NULL",
        "last_seen TEXT", "missing_since TEXT", "first_seen_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL"},
       {"source_id -> sources(id) ON DELETE RESTRICT"},
       {"nodes_source_active_idx (source_id,active)", "nodes_source_id_idx (source_id)",
        "pk UNIQUE (id)", "u UNIQUE (source_id,external_id)"}},
      {"public_address_snapshots",
       {"source_id TEXT NOT NULL PK", "ipv4 TEXT", "ipv6 TEXT", "captured_at TEXT NOT NULL"},
       {"source_id -> sources(id) ON DELETE CASCADE"},
       {"pk UNIQUE (source_id)", "public_address_snapshots_captured_at_idx (captured_at)"}},
      {"reconcile_actions",
       {"id TEXT NOT NULL PK", "run_id TEXT NOT NULL", "zone_id TEXT NOT NULL", "owner_kind TEXT",
        "owner_id TEXT", "action TEXT NOT NULL", "record_name TEXT NOT NULL",
        "record_type TEXT NOT NULL", "record_value TEXT", "provider_record_id TEXT",
        "result TEXT NOT NULL", "error TEXT", "duration_ms INTEGER NOT NULL"},
       {"run_id -> reconcile_runs(id) ON DELETE RESTRICT",
        "zone_id -> dns_zones(id) ON DELETE RESTRICT"},
       {"pk UNIQUE (id)", "reconcile_actions_run_id_idx (run_id)"}},
      {"reconcile_runs",
       {"id TEXT NOT NULL PK", "started_at TEXT NOT NULL", "lease_until TEXT", "finished_at TEXT",
        "status TEXT NOT NULL", "created_count INTEGER NOT NULL DEFAULT 0",
        "updated_count INTEGER NOT NULL DEFAULT 0", "deleted_count INTEGER NOT NULL DEFAULT 0",
        "noop_count INTEGER NOT NULL DEFAULT 0", "conflict_count INTEGER NOT NULL DEFAULT 0",
        "error_count INTEGER NOT NULL DEFAULT 0"},
       {},
       {"pk UNIQUE (id)"}},
      {"schema_migrations",
       {"version TEXT NOT NULL PK", "applied_at TEXT NOT NULL"},
       {},
       {"pk UNIQUE (version)"}},
      {"sources",
       {"id TEXT NOT NULL PK", "name TEXT NOT NULL", "type TEXT NOT NULL", "credential_id TEXT",
        "config TEXT NOT NULL DEFAULT '{}'", "enabled INTEGER NOT NULL DEFAULT 1",
        "last_sync_at TEXT", "last_sync_status TEXT", "last_error TEXT"},
       {"credential_id -> credentials(id) ON DELETE RESTRICT"},
       {"pk UNIQUE (id)", "u UNIQUE (name)"}},
  };

  // The full list of names is compared first. The loop below looks only at expected tables and
  // would not notice an extra one.
  std::vector<std::string> want_tables;
  for (const auto& t : expected) want_tables.push_back(t.table);
  EXPECT_EQ(Strings(*db,
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                    "ORDER BY name"),
            want_tables);
  for (const auto& t : expected) {
    // Adds the table name to the message of any check that fails in this round.
    SCOPED_TRACE(t.table);
    EXPECT_THAT(Columns(*db, t.table), ElementsAreArray(t.columns));
    EXPECT_THAT(ForeignKeys(*db, t.table), ElementsAreArray(t.foreign_keys));
    EXPECT_THAT(Indexes(*db, t.table), ElementsAreArray(t.indexes));
  }
  for (const char* gone : {"auth_sessions", "administrators", "mutation_terminal_failures",
                           "reconcile_previews", "reconcile_mutations"}) {
    // Matching on tbl_name rather than name also counts the indexes and triggers that belong to a
    // dropped table.
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM sqlite_master WHERE tbl_name = ?", {gone}), 0) << gone;
  }
  // No index outlives its table.
  EXPECT_EQ(Count(*db,
                  "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                  "('auth_sessions_expires_at_idx', 'reconcile_mutations_status_idx', "
                  "'reconcile_mutations_active_owner_slot_idx', "
                  "'mutation_terminal_failures_owner_idx', 'idx_reconcile_previews_owner')"),
            0);
}

// Rows that the schema's constraints accept or refuse.
TEST(MigrateTest, ConstraintsOfTheSchema) {
  TempDir tmp;
  auto db = OpenMigrated(tmp.path() / "q.db");
  // Two sources with different fates: s1 gets a node, whose RESTRICT key must block its deletion,
  // while s2 gets only an address snapshot, whose CASCADE key must let it go.
  MustExec(*db, "INSERT INTO sources (id, name, type) VALUES ('s1', 'one', 'wan-ip')");
  MustExec(*db, "INSERT INTO sources (id, name, type) VALUES ('s2', 'two', 'wan-ip')");
  // Without a column list the values must match the table's columns in number and order, so a
  // migration that changes such a table breaks these statements.
  MustExec(*db, "INSERT INTO credentials VALUES ('c1', x'00', 't', 't')");
  MustExec(*db,
           "INSERT INTO nodes (id, source_id, external_id, hostname, display_name, online, "
           "tags_json, first_seen_at, updated_at) VALUES ('n1', 's1', 'e1', 'h', 'd', 1, '[]', 't', 't')");
  MustExec(*db, "INSERT INTO public_address_snapshots VALUES ('s2', '1.2.3.4', NULL, 't')");
  // A config whose id is a string and a config without an id are both accepted. That leaves the
  // type of the id as the point of the refused provider below, whose id is the number 5.
  MustExec(*db, "INSERT INTO dns_providers (id, name, type, config) VALUES ('p1', 'a', 'x', '{\"id\":\"a1\"}')");
  MustExec(*db, "INSERT INTO dns_providers (id, name, type, config) VALUES ('p2', 'b', 'x', '{}')");
  MustExec(*db, "INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl) VALUES ('z1', 'p1', 'ex.com', 0)");
  // The row that the two duplicates below collide with: m2 repeats its owner and type with a new
  // provider record, m3 repeats its zone and provider record with a new owner.
  MustExec(*db,
           "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, "
           "name, type, value) VALUES ('m1', 'ddns_record', 'o1', 'z1', 'r1', 'a.ex.com', 'A', '1.1.1.1')");

  struct Refused {
    const char* name;
    const char* sql;
  };
  // Covers CHECK, UNIQUE and FOREIGN KEY rules. The zone entry uses 2147483648, which is 2^31 and
  // one more than the largest signed 32-bit value. The digest entry is only three characters long.
  const Refused refused[] = {
      {"source config array", "INSERT INTO sources (id, name, type, config) VALUES ('s3', 'x', 't', '[]')"},
      {"node tags object",
       "INSERT INTO nodes (id, source_id, external_id, hostname, display_name, online, tags_json, "
       "first_seen_at, updated_at) VALUES ('n2', 's1', 'e2', 'h', 'd', 1, '{}', 't', 't')"},
      {"snapshot without addresses", "INSERT INTO public_address_snapshots VALUES ('s1', NULL, NULL, 't')"},
      {"provider config id number",
       "INSERT INTO dns_providers (id, name, type, config) VALUES ('p3', 'c', 'x', '{\"id\":5}')"},
      {"same owner and type",
       "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, "
       "type, value) VALUES ('m2', 'ddns_record', 'o1', 'z1', 'r2', 'b.ex.com', 'A', '1.1.1.1')"},
      {"same provider record in zone",
       "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, "
       "type, value) VALUES ('m3', 'ddns_record', 'o2', 'z1', 'r1', 'b.ex.com', 'A', '1.1.1.1')"},
      {"delete referenced source", "DELETE FROM sources WHERE id = 's1'"},
      {"delete referenced credential via provider",
       "UPDATE dns_providers SET credential_id = 'missing' WHERE id = 'p2'"},
      {"zone ttl too large",
       "INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl) VALUES ('z2', 'p1', 'b.com', 2147483648)"},
      {"ended session digest too short", "INSERT INTO ended_sessions VALUES ('abc', 1)"},
  };
  for (const auto& r : refused) {
    auto res = db->Exec(Bg(), r.sql);
    EXPECT_FALSE(res.has_value()) << r.name;
    // The error exists only when the statement failed. Checking its kind keeps a misspelled table
    // or column, which also fails, from passing as a constraint at work.
    if (!res) {
      EXPECT_TRUE(IsConstraintError(res.error())) << r.name << ": " << res.error().Message();
    }
  }
  // A source with only a snapshot is deleted together with it.
  MustExec(*db, "DELETE FROM sources WHERE id = 's2'");
  // The count covers the whole table: the only snapshot was the one of s2, since the one for s1
  // was refused above.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM public_address_snapshots"), 0);
}

TEST(MigrateTest, SecondRunChangesNothing) {
  TempDir tmp;
  auto path = tmp.path() / "q.db";
  auto db = OpenMigrated(path);
  // Marking every row shows whether the second run rewrites records of scripts that were already
  // applied.
  MustExec(*db, "UPDATE schema_migrations SET applied_at = 'marker'");
  // A recorded version that has no script in this program must be tolerated and left in place.
  MustExec(*db, "INSERT INTO schema_migrations VALUES ('9999_future.sql', 'x')");
  ASSERT_TRUE(Migrate(Bg(), db.get()).has_value());
  // The 22 embedded scripts plus the foreign row make 23. The marker is counted 22 times because
  // the foreign row holds another value.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM schema_migrations"), 23);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM schema_migrations WHERE applied_at = 'marker'"), 22);
}

TEST(MigrateTest, UpgradesDatabaseOfTheFirstFifteenScripts) {
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() / "q.db");
  auto all = EmbeddedMigrations();
  // This must stop the test on a mismatch, because taking the first 15 entries of a shorter span
  // is undefined.
  ASSERT_EQ(all.size(), 22u);
  ASSERT_TRUE(MigrateScripts(Bg(), db.get(), all.first(15)).has_value());
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM schema_migrations"), 15);
  // Five columns, one fewer than in the final schema, which adds record_prefix. This confirms that
  // the upgrade really starts from an older layout.
  EXPECT_EQ(Columns(*db, "dns_zones").size(), 5u);

  // Foreign keys are enforced while these run, so parents come before children: credentials, then
  // sources and providers, then nodes and zones, then the rows that point at them. Publications,
  // DDNS records and actions come in pairs, of which the upgrade keeps one and removes the other.
  const char* rows[] = {
      "INSERT INTO administrators VALUES ('local-admin', x'01', 't')",
      "INSERT INTO auth_sessions VALUES (zeroblob(32), 'local-admin', zeroblob(32), 't', 't')",
      "INSERT INTO credentials VALUES ('c1', x'0102', 't1', 't2')",
      "INSERT INTO sources (id, name, type, credential_id) VALUES ('s1', 'wan', 'wan-ip', 'c1')",
      "INSERT INTO nodes (id, source_id, external_id, hostname, display_name, online, tags_json, "
      "first_seen_at, updated_at) VALUES ('n1', 's1', 'e1', 'h', 'd', 1, '[\"a\"]', 't', 't')",
      "INSERT INTO dns_providers (id, name, type, credential_id) VALUES ('p1', 'cf', 'cloudflare', 'c1')",
      "INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl) VALUES ('z1', 'p1', 'ex.com', 300)",
      "INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl) VALUES ('z2', 'p1', 'ex.net', 0)",
      "INSERT INTO node_publications (id, node_id, zone_id, mode) VALUES ('np1', 'n1', 'z1', 'automatic')",
      "INSERT INTO node_publications (id, node_id, zone_id, mode, retired_at) VALUES ('np2', 'n1', 'z1', "
      "'custom', 't')",
      "INSERT INTO ddns_records VALUES ('d1', 's1', 'z1', 'a.ex.com', 'A', 0, 1, NULL, 't', 't')",
      "INSERT INTO ddns_records VALUES ('d2', 's1', 'z1', 'b.ex.com', 'A', 0, 1, 't', 't', 't')",
      "INSERT INTO reconcile_runs (id, started_at, status) VALUES ('r1', 't', 'succeeded')",
      "INSERT INTO reconcile_actions VALUES ('a1', 'r1', 'z1', NULL, NULL, 'noop', 'a', 'A', NULL, NULL, "
      "'succeeded', NULL, 0)",
      "INSERT INTO reconcile_actions VALUES ('a2', 'r1', 'z1', NULL, NULL, 'create', 'a', 'A', NULL, NULL, "
      "'succeeded', NULL, 3)",
      "INSERT INTO reconcile_mutations (id, run_id, zone_id, owner_kind, owner_id, managed_record_id, "
      "action, record_name, record_type, record_value, record_ttl, status, created_at) VALUES ('mu1', "
      "'r1', 'z1', 'ddns_record', 'd1', 'm1', 'create', 'a', 'A', '1.1.1.1', 0, 'pending', 't')",
      "INSERT INTO mutation_terminal_failures VALUES ('ddns_record', 'd1', 'A', 'a', 't')",
      "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, "
      "type, value) VALUES ('m1', 'ddns_record', 'd1', 'z1', 'r1', 'a.ex.com', 'A', '1.1.1.1')",
      "INSERT INTO audit_events (id, occurred_at, action, resource, result) VALUES ('e1', 't', 'x', 'y', "
      "'succeeded')",
      "INSERT INTO application_metadata VALUES ('k', 'v', 't')",
  };
  for (const char* sql : rows) MustExec(*db, sql);

  // The full set is offered again; the 15 recorded scripts are skipped and the remaining 7 run
  // over the rows above.
  ASSERT_TRUE(Migrate(Bg(), db.get()).has_value());
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM schema_migrations"), 22);
  // The || operator gives NULL if either side is NULL, and a NULL cannot be scanned into a string.
  // So this also proves that existing zones received a text value in the new column.
  EXPECT_EQ(Strings(*db, "SELECT id || ':' || record_prefix FROM dns_zones ORDER BY id"),
            (std::vector<std::string>{"z1:", "z2:"}));
  // The removed rows are np2 and d2, which had retired_at set, and the noop action a1.
  EXPECT_EQ(Strings(*db, "SELECT id FROM node_publications"), std::vector<std::string>{"np1"});
  EXPECT_EQ(Strings(*db, "SELECT id FROM ddns_records"), std::vector<std::string>{"d1"});
  EXPECT_EQ(Strings(*db, "SELECT id FROM reconcile_actions"), std::vector<std::string>{"a2"});
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM sqlite_master WHERE name IN ('auth_sessions', "
                       "'administrators', 'mutation_terminal_failures', 'reconcile_previews', "
                       "'reconcile_mutations')"),
            0);
  // Each of these tables received exactly one row above, so a count of 1 means that it was neither
  // lost nor copied twice when the schema was changed.
  for (const char* table : {"credentials", "sources", "nodes", "dns_providers", "managed_dns_records",
                            "reconcile_runs", "audit_events", "application_metadata"}) {
    // A table name cannot be a bound parameter, so it is written into the text. The names come
    // from the fixed list above.
    EXPECT_EQ(Count(*db, fmt::format("SELECT count(*) FROM {}", table)), 1) << table;
  }
  EXPECT_EQ(Count(*db, "SELECT default_ttl FROM dns_zones WHERE id = 'z1'"), 300);
  // The same two entries as in FinalSchemaIsExact: an upgraded database must end with the indexes
  // of a new one.
  EXPECT_THAT(Indexes(*db, "audit_events"),
              ElementsAre("audit_events_occurred_at_idx (occurred_at,id)", "pk UNIQUE (id)"));
}

TEST(MigrateTest, FailedScriptLeavesNothingAndIsRetried) {
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() / "q.db");
  // The list is out of order on purpose: 0001 must still run before 0002. The first statement of
  // 0002 succeeds and the second fails, which leaves something to undo. The text file and the
  // nested script must be passed over.
  std::vector<MigrationFile> files = {
      {"0002_bad.sql", "CREATE TABLE half (x TEXT); INSERT INTO missing VALUES (1);"},
      {"0001_first.sql", "CREATE TABLE first (x TEXT);"},
      {"notes.txt", "ignored"},
      {"sub/0003_nested.sql", "CREATE TABLE nested (x TEXT);"},
  };
  auto st = MigrateScripts(Bg(), db.get(), files);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "apply migration \"0002_bad.sql\": no such table: missing");
  // One transaction per start: the script before the failing one is gone too.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM sqlite_master WHERE name IN ('schema_migrations', "
                       "'first', 'half', 'nested')"),
            0);

  // Entry 0 is the script that failed, although it runs second. The retry has to run both scripts
  // again, and their CREATE TABLE statements would fail if anything of the first attempt had
  // remained.
  files[0].text = "CREATE TABLE half (x TEXT);";
  ASSERT_TRUE(MigrateScripts(Bg(), db.get(), files).has_value());
  EXPECT_EQ(Strings(*db, "SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"0001_first.sql", "0002_bad.sql"}));
}

TEST(MigrateTest, RefusalTexts) {
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() / "q.db");
  struct Case {
    std::vector<MigrationFile> files;
    std::string want;
  };
  // A list with no usable name is reported just like an empty list, since the filter runs before
  // the check. A script of nothing but whitespace is refused instead of being recorded as applied.
  const std::vector<Case> cases = {
      {{}, "find migrations: no migration files"},
      {{{"readme.md", "x"}}, "find migrations: no migration files"},
      {{{"0001_blank.sql", " \n\t "}}, "read migration \"0001_blank.sql\": migration is empty"},
  };
  for (const auto& c : cases) {
    auto st = MigrateScripts(Bg(), db.get(), c.files);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // OpenMigrated relies on this answer when its open failed.
  auto nil = Migrate(Bg(), nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "migrate database: database must not be nil");
}

TEST(TransactionTest, CommitRollbackAndDestructor) {
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() / "q.db");
  MustExec(*db, "CREATE TABLE t (v TEXT)");
  {
    // Each block ends its transaction before the next begins. One left open would make the next
    // Begin on this thread fail.
    auto tx = db->Begin(Bg());
    ASSERT_TRUE(tx.has_value());
    MustExec(*tx, "INSERT INTO t VALUES ('committed')");
    ASSERT_TRUE(tx->Commit(Bg()).has_value());
    // The rollback after a commit changes nothing and only reports that the transaction is over,
    // so the committed row is still there at the end.
    auto again = tx->Rollback();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), ErrTxDone());
  }
  {
    auto tx = db->Begin(Bg());
    ASSERT_TRUE(tx.has_value());
    MustExec(*tx, "INSERT INTO t VALUES ('rolled back')");
    ASSERT_TRUE(tx->Rollback().has_value());
    // Even a plain read is refused: a finished transaction no longer has a connection to run it
    // on.
    EXPECT_FALSE(tx->Exec(Bg(), "SELECT 1").has_value());
  }
  {
    auto tx = db->Begin(Bg());
    ASSERT_TRUE(tx.has_value());
    MustExec(*tx, "INSERT INTO t VALUES ('dropped')");
  }  // destroyed while open: rolled back
  // The handle is used again on the same thread, which works only because all three transactions,
  // the destroyed one included, gave the connection back.
  EXPECT_EQ(Strings(*db, "SELECT v FROM t"), std::vector<std::string>{"committed"});
}

TEST(TransactionTest, HandleOnTheTransactionThreadFailsInsteadOfWaiting) {
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() / "q.db");
  auto tx = db->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  // The transaction holds the only connection and this thread holds the transaction, so waiting
  // here would never end. The error must come at once.
  auto r = db->Exec(Bg(), "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("open transaction"));
  // Beginning a second transaction would wait for itself in the same way.
  auto nested = db->Begin(Bg());
  ASSERT_FALSE(nested.has_value());
  int64_t n = 0;
  // QueryRow returns a Row and not a Result, so the refusal comes out when it is scanned.
  EXPECT_FALSE(db->QueryRow(Bg(), "SELECT 1").Scan(&n).has_value());
  ASSERT_TRUE(tx->Commit(Bg()).has_value());
  // Once the transaction has ended, the same handle works again on this thread.
  EXPECT_TRUE(db->Exec(Bg(), "SELECT 1").has_value());
}

TEST(TransactionTest, OtherThreadWaitsForTheTransactionOrItsContext) {
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() / "q.db");
  MustExec(*db, "CREATE TABLE t (v TEXT)");
  auto tx = db->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  MustExec(*tx, "INSERT INTO t VALUES ('a')");

  // A waiter whose context is cancelled gives up with the context's error.
  auto [cancel_ctx, cancel] = ctx::WithCancel(Bg());
  // Tells only that the thread runs, not that it already waits. Both orders give the same error,
  // because a statement looks at its context before it starts as well as while it waits.
  std::atomic<bool> started{false};
  errs::Error waiter_error;
  std::thread waiter([&, c = cancel_ctx] {
    started = true;
    auto r = db->Exec(c, "INSERT INTO t VALUES ('b')");
    // The main thread reads this only after joining the waiter, so no lock is needed.
    if (!r) waiter_error = r.error();
  });
  while (!started) std::this_thread::yield();
  cancel();
  waiter.join();
  EXPECT_EQ(waiter_error, ctx::Canceled());

  // A patient waiter runs after the commit and sees the committed row.
  int64_t seen = -1;
  // Whether this thread asks before or after the commit, it can only read after it, because the
  // open transaction holds the connection.
  std::thread reader([&] {
    auto st = db->QueryRow(Bg(), "SELECT count(*) FROM t").Scan(&seen);
    EXPECT_TRUE(st.has_value());
  });
  MustExec(*tx, "INSERT INTO t VALUES ('c')");
  ASSERT_TRUE(tx->Commit(Bg()).has_value());
  reader.join();
  // The rows are 'a' and 'c'. A third would mean that the cancelled insert of 'b' had run after
  // all.
  EXPECT_EQ(seen, 2);
}

TEST(ScanTest, Conversions) {
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() / "q.db");
  std::string s;
  int64_t n = 0;
  bool b = false;
  // The optional and the byte vector start filled, so the checks below show that a NULL clears
  // them and does not merely leave them alone.
  std::optional<std::string> opt = "x";
  Bytes bytes = {1};
  ASSERT_TRUE(db->QueryRow(Bg(), "SELECT 42, 42, 1, NULL, NULL").Scan(&s, &n, &b, &opt, &bytes));
  EXPECT_EQ(s, "42");
  EXPECT_EQ(n, 42);
  EXPECT_TRUE(b);
  EXPECT_FALSE(opt.has_value());
  EXPECT_TRUE(bytes.empty());

  // The message gives the column's position, counted from zero, and its name as the query labels
  // it.
  auto null_text = db->QueryRow(Bg(), "SELECT NULL AS col").Scan(&s);
  ASSERT_FALSE(null_text.has_value());
  EXPECT_EQ(null_text.error().Message(), "scan column 0 \"col\": converting NULL to text is unsupported");
  // Conversions that would lose meaning are refused: a boolean takes only 0 or 1, an integer takes
  // text only if that holds a number, and the number of destinations must equal the number of
  // columns.
  EXPECT_FALSE(db->QueryRow(Bg(), "SELECT 2").Scan(&b).has_value());
  EXPECT_FALSE(db->QueryRow(Bg(), "SELECT 'abc'").Scan(&n).has_value());
  EXPECT_FALSE(db->QueryRow(Bg(), "SELECT 1, 2").Scan(&n).has_value());

  // A false condition gives an empty result without needing a table.
  auto none = db->QueryRow(Bg(), "SELECT 1 WHERE 0").Scan(&n);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrNoRows());

  // The leading zero byte and the 255 show that a blob is bound by its length and not cut or
  // converted as text.
  Bytes blob = {0, 1, 2, 255};
  ASSERT_TRUE(db->QueryRow(Bg(), "SELECT ?, typeof(?)", {blob, blob}).Scan(&bytes, &s));
  EXPECT_EQ(bytes, blob);
  EXPECT_EQ(s, "blob");
  // An empty blob is not NULL. SQLite binds NULL when it is handed a null data pointer, which an
  // empty vector may well have, so the two cases are checked side by side.
  ASSERT_TRUE(db->QueryRow(Bg(), "SELECT typeof(?), typeof(?)", {Bytes{}, std::nullopt}).Scan(&s, &opt));
  EXPECT_EQ(s, "blob");
  EXPECT_EQ(opt, "null");

  auto rows = db->Query(Bg(), "SELECT value FROM json_each('[3,1,2]') ORDER BY value");
  ASSERT_TRUE(rows.has_value());
  std::vector<int64_t> got;
  while (rows->Next()) {
    ASSERT_TRUE(rows->Scan(&n).has_value());
    got.push_back(n);
  }
  // Next also returns false when reading broke off, so Err is what separates a complete list from
  // a partial one.
  EXPECT_FALSE(rows->Err());
  EXPECT_THAT(got, ElementsAre(1, 2, 3));

  // SQLite itself treats an unbound placeholder as NULL, so a forgotten argument has to be caught
  // by counting.
  auto wrong_args = db->Exec(Bg(), "SELECT ?", {});
  ASSERT_FALSE(wrong_args.has_value());
  EXPECT_EQ(wrong_args.error().Message(), "expected 1 arguments, got 0");
}

// Statements are kept prepared between runs: each run sees its own
// arguments, the current schema, and leaves no read transaction open.
TEST(StatementTest, KeptStatementsRunAgainWithTheirOwnArguments) {
  TempDir tmp;
  auto path = tmp.path() / "q.db";
  auto db = OpenOrDie(path);
  MustExec(*db, "CREATE TABLE t (k INTEGER, v TEXT)");
  // Stores the keys 0 to 4 with one statement text and five sets of arguments.
  for (int i = 0; i < 5; ++i) MustExec(*db, "INSERT INTO t (k, v) VALUES (?, ?)", {i, fmt::format("v{}", i)});
  // Keys 3 and 4 match, so the count is 2; with 1 as the argument the keys 1 to 4 match. An
  // argument left over from the run before would give the same number twice.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t WHERE k >= ?", {3}), 2);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t WHERE k >= ?", {1}), 4);
  // A run refused for its arguments leaves the statement usable.
  EXPECT_FALSE(db->Query(Bg(), "SELECT count(*) FROM t WHERE k >= ?", {}).has_value());
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t WHERE k >= ?", {0}), 5);
  // A failed step too.
  MustExec(*db, "CREATE UNIQUE INDEX t_k ON t (k)");
  // Key 1 exists already, so the unique index refuses the row. The text equals the one in the loop
  // above, so the next insert shows that the failed run did not spoil the kept statement.
  EXPECT_FALSE(db->Exec(Bg(), "INSERT INTO t (k, v) VALUES (?, ?)", {1, "again"}).has_value());
  MustExec(*db, "INSERT INTO t (k, v) VALUES (?, ?)", {9, "v9"});

  // The schema changes under a kept statement.
  std::string value;
  // Both columns go into the same string, as only their number matters here: the scan succeeds
  // because the table has exactly two.
  ASSERT_TRUE(db->QueryRow(Bg(), "SELECT * FROM t WHERE k = ?", {9}).Scan(&value, &value));
  MustExec(*db, "ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'w'");
  // The star was expanded when this text was first prepared. The run must see the new column and
  // report three, not the two of the earlier run.
  auto rows = db->Query(Bg(), "SELECT * FROM t WHERE k = ?", {9});
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(rows->Columns().size(), 3u);

  // A single-row read that stops after the first of many rows keeps no
  // reader: another connection checkpoints the whole log.
  int64_t first = 0;
  ASSERT_TRUE(db->QueryRow(Bg(), "SELECT k FROM t ORDER BY k").Scan(&first).has_value());
  auto other = OpenOrDie(path);
  int64_t busy = -1, log = -1, done = -1;
  ASSERT_TRUE(other->QueryRow(Bg(), "PRAGMA wal_checkpoint(TRUNCATE)").Scan(&busy, &log, &done).has_value());
  EXPECT_EQ(busy, 0);
  // The second connection has to go first, so that the close below is the last one on the file.
  ASSERT_TRUE(other->Close().has_value());

  // Closing finalizes them: the last connection's close removes the log.
  ASSERT_TRUE(db->Close().has_value());
  // SQLite removes the log when the last connection closes cleanly, and a statement that was not
  // finalized would prevent that close.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

TEST(CloseTest, ClosedHandleRefusesStatements) {
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() / "q.db");
  ASSERT_TRUE(db->Close().has_value());
  // Closing twice is allowed and succeeds both times.
  ASSERT_TRUE(db->Close().has_value());
  auto r = db->Exec(Bg(), "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrClosed());
}

// Threads that mix single statements and transactions (committed and
// rolled back) under contexts of their own, as request handlers do: each
// transaction sees its own writes and no one else's, a rollback undoes only
// its own rows, and every write that was acknowledged is there at the end.
TEST(TransactionTest, ParallelStatementsAndTransactionsKeepToThemselves) {
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() / "q.db");
  MustExec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, owner INTEGER, kept INTEGER)");
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // Each thread writes only its own element here and in failures, and the main thread reads them
  // after the joins, so neither vector needs a lock.
  std::vector<int64_t> acknowledged(kThreads, 0);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Keeps the first failure of the thread and drops later ones. The callers return right after
      // it, which ends the thread and destroys any open transaction, so the other threads are not
      // left waiting.
      auto fail = [&](std::string_view what, const errs::Error& err) {
        if (failures[t].empty()) failures[t] = fmt::format("{}: {}", what, err.Message());
      };
      for (int r = 0; r < kRounds; ++r) {
        // Alternates between a context that can be cancelled and one with a far deadline. Neither
        // ends during a round's statements, so any error counts as a failure.
        auto [c, cancel] = r % 2 == 0 ? ctx::WithCancel(Bg()) : ctx::WithTimeout(Bg(), std::chrono::hours(1));
        // The kind of work repeats every 3 rounds and the kind of context every 2, so all six
        // combinations occur.
        switch (r % 3) {
          case 0: {  // a single statement
            auto done = db->Exec(c, "INSERT INTO t (owner, kept) VALUES (?, 1)", {t});
            if (!done) return fail("insert", done.error());
            ++acknowledged[t];
            break;
          }
          case 1:    // a transaction that commits
          case 2: {  // a transaction that rolls back
            const bool commit = r % 3 == 1;
            auto tx = db->Begin(c);
            if (!tx) return fail("begin", tx.error());
            for (int i = 0; i < 2; ++i) {
              // The flag is stored as 1 or 0, so rows written by a transaction that will be rolled
              // back are marked as not kept. The last check of the test looks for them.
              auto done = tx->Exec(c, "INSERT INTO t (owner, kept) VALUES (?, ?)", {t, commit});
              if (!done) return fail("insert in transaction", done.error());
            }
            int64_t own = -1;
            auto counted =
                tx->QueryRow(c, "SELECT count(*) FROM t WHERE owner = ?", {t}).Scan(&own);
            if (!counted) return fail("count", counted.error());
            // The transaction must see the thread's earlier acknowledged rows plus its own two.
            // More would mean that a rollback left rows behind, fewer that a committed write was
            // lost.
            if (own != acknowledged[t] + 2) {
              return fail("count", errs::New(fmt::format("saw {} rows of its own, want {}", own,
                                                         acknowledged[t] + 2)));
            }
            if (commit) {
              if (auto st = tx->Commit(c); !st) return fail("commit", st.error());
              // Counted only after the commit reported success, so the total is what the database
              // has promised to hold.
              acknowledged[t] += 2;
            } else if (auto st = tx->Rollback(); !st) {
              return fail("rollback", st.error());
            }
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    // With 300 rounds a thread makes 100 single inserts and 100 commits of two rows, so it ends
    // with 300 rows.
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM t WHERE owner = ?", {t}), acknowledged[t])
        << "thread " << t;
  }
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t WHERE kept = 0"), 0);
}


// BEGIN and COMMIT take effect whatever the caller's context does while
// they run: under contexts that end a few microseconds after the call, a
// transaction either begins or leaves the connection as it was, a commit
// reports success exactly when its row is in the file, and a plain write
// is there exactly when it was acknowledged. After every round a
// transaction on a live context begins, so the connection was never handed
// on inside a transaction nobody owns.
TEST(TransactionTest, StatementsUnderEndingContextsTellTheTruth) {
  TempDir tmp;
  constexpr int kThreads = 4;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers slow each round down considerably, so fewer rounds are run under them.
  constexpr int kRounds = 20000;
#else
  constexpr int kRounds = 100000;
#endif
  // One thread's record, read by the main thread after the joins. The ids are added in rising
  // order, so the acknowledged list can be compared directly with a query sorted by id.
  struct Outcome {
    std::vector<int64_t> acknowledged;
    std::vector<int64_t> refused;
    std::string failure;
  };
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Outcome& out = outcomes[t];
      // Each thread has a file and a connection of its own, so no other thread makes it wait and
      // the only disturbance is the ending context.
      auto db = Open(Bg(), (tmp.path() / fmt::format("q{}.db", t)).string());
      if (!db) {
        out.failure = db.error().Message();
        return;
      }
      if (auto made = (*db)->Exec(Bg(), "CREATE TABLE t (id INTEGER PRIMARY KEY)"); !made) {
        out.failure = made.error().Message();
        return;
      }
      for (int64_t id = 1; id <= kRounds; ++id) {
        // The timeout runs from 0 to 20 microseconds, so some contexts have ended before the call
        // and others end during it. Because 21 is odd, both the even and the odd rounds meet every
        // length within 42 rounds.
        auto [c, cancel] = ctx::WithTimeout(Bg(), std::chrono::microseconds(id % 21));
        bool written = false;
        if (id % 2 == 0) {
          written = (*db)->Exec(c, "INSERT INTO t (id) VALUES (?)", {id}).has_value();
        } else if (auto tx = (*db)->Begin(c)) {
          // The commit is tried only if the insert succeeded. Otherwise the transaction is
          // destroyed at the end of this if statement and rolled back, which must happen before
          // the Begin below on the same thread.
          written = tx->Exec(c, "INSERT INTO t (id) VALUES (?)", {id}).has_value() &&
                    tx->Commit(c).has_value();
        }
        (written ? out.acknowledged : out.refused).push_back(id);
        // On a live context this can fail only if the round left the connection in a bad state, so
        // any error ends the thread.
        auto live = (*db)->Begin(Bg());
        if (!live) {
          out.failure = fmt::format("round {}: begin on a live context: {}", id, live.error().Message());
          return;
        }
        (void)live->Rollback();
      }
      // The last write reaches another connection before this one closes.
      if (auto last = (*db)->Exec(Bg(), "INSERT INTO t (id) VALUES (?)", {kRounds + 1}); !last) {
        out.failure = last.error().Message();
        return;
      }
      // The extra row was acknowledged too, and leaving it out would make the final comparison
      // fail.
      out.acknowledged.push_back(kRounds + 1);
      // Opened while the first connection is still open, so the row has to be visible as soon as
      // the write has reported success and not just after a close.
      auto other = Open(Bg(), (*db)->path());
      if (!other) {
        out.failure = other.error().Message();
        return;
      }
      int64_t seen = 0;
      if (!(*other)->QueryRow(Bg(), "SELECT count(*) FROM t WHERE id = ?", {kRounds + 1}).Scan(&seen) ||
          seen != 1) {
        out.failure = "the last write is not visible to another connection";
      }
      (void)(*db)->Close();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    const Outcome& out = outcomes[t];
    // A thread that stopped early has an incomplete record, so its failure is reported before the
    // lists are compared.
    ASSERT_EQ(out.failure, "") << "thread " << t;
    auto db = OpenOrDie(tmp.path() / fmt::format("q{}.db", t));
    std::vector<int64_t> stored;
    auto rows = db->Query(Bg(), "SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(rows.has_value());
    while (rows->Next()) {
      int64_t id = 0;
      ASSERT_TRUE(rows->Scan(&id).has_value());
      stored.push_back(id);
    }
    // Equality checks both directions: an acknowledged id that is missing and a refused id that
    // was stored both fail. The refused count in the message shows how often the contexts ended in
    // time.
    EXPECT_EQ(stored, out.acknowledged) << "thread " << t << ": " << out.refused.size() << " refused";
  }
}

// Statements inside a transaction stay interruptible. An interrupted read
// leaves the transaction as it was; an interrupted write makes SQLite roll
// the whole transaction back, and the transaction then refuses further
// statements and its commit instead of letting them commit one by one.
TEST(TransactionTest, InterruptedStatementsInsideATransaction) {
  TempDir tmp;
  auto db = OpenOrDie(tmp.path() / "q.db");
  MustExec(*db, "CREATE TABLE t (v INTEGER)");
  // Endless unless interrupted; the write never finds a row to insert.
  constexpr std::string_view kEndless =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n WHERE x < 0";
  // The recursion counts up from 1, so the filter x < 0 never lets a row through. The statement is
  // still a write to SQLite, and interrupting it rolls the transaction back although it inserted
  // nothing.
  const std::string endless_write = fmt::format("INSERT INTO t (v) {}", kEndless);
  // Long enough that the statement has surely started when it ends.
  constexpr auto kRunFor = std::chrono::seconds(1);

  auto tx = db->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  // The witness row: it must still be there after the interrupted read and be gone after the
  // interrupted write.
  MustExec(*tx, "INSERT INTO t (v) VALUES (1)");
  {
    auto [c, cancel] = ctx::WithTimeout(Bg(), kRunFor);
    auto read = tx->Query(c, kEndless);
    ASSERT_FALSE(read.has_value());
    // The caller gets the error of its context and not SQLite's own interrupt code.
    EXPECT_EQ(read.error(), ctx::DeadlineExceeded());
  }
  EXPECT_EQ(Count(*tx, "SELECT count(*) FROM t"), 1) << "the read left the transaction open";
  {
    auto [c, cancel] = ctx::WithTimeout(Bg(), kRunFor);
    auto write = tx->Exec(c, endless_write);
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), ctx::DeadlineExceeded());
  }
  // Without the refusal this insert would run outside any transaction, because SQLite has already
  // ended it, and would be kept at once.
  auto after = tx->Exec(Bg(), "INSERT INTO t (v) VALUES (2)");
  ASSERT_FALSE(after.has_value()) << "a statement after the rollback committed on its own";
  EXPECT_EQ(after.error(), ErrTxRolledBack());
  // Err gives the refusal directly, without scanning the row.
  EXPECT_EQ(tx->QueryRow(Bg(), "SELECT 1").Err(), ErrTxRolledBack());
  // The commit fails but still finishes the transaction and frees the connection. The rollback
  // after it therefore reports ErrTxDone, and the handle can be used again on this thread.
  auto commit = tx->Commit(Bg());
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error(), ErrTxRolledBack());
  EXPECT_EQ(tx->Rollback().error(), ErrTxDone());

  // Neither the witness row nor the refused insert of 2 may be found.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 0);
  // The connection must have been handed back in a usable state, so a new transaction can begin,
  // write and commit as usual.
  auto next = db->Begin(Bg());
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  MustExec(*next, "INSERT INTO t (v) VALUES (3)");
  ASSERT_TRUE(next->Commit(Bg()).has_value());
  EXPECT_EQ(Strings(*db, "SELECT v FROM t"), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace database
