// The migration scripts built into the program.
#pragma once

#include <span>
#include <string_view>

namespace database {

// One embedded script: its file name (the version recorded in
// schema_migrations) and its SQL text.
struct MigrationFile {
  std::string_view name;
  std::string_view text;
};

// Every "*.sql" file of the migrations directory, sorted by name.
std::span<const MigrationFile> EmbeddedMigrations();

}  // namespace database
