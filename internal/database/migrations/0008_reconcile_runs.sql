CREATE TABLE reconcile_runs (
    id TEXT PRIMARY KEY NOT NULL,
    started_at TEXT NOT NULL,
    lease_until TEXT,
    finished_at TEXT,
    status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'succeeded', 'partial', 'failed', 'blocked')),
    created_count INTEGER NOT NULL DEFAULT 0,
    updated_count INTEGER NOT NULL DEFAULT 0,
    deleted_count INTEGER NOT NULL DEFAULT 0,
    noop_count INTEGER NOT NULL DEFAULT 0,
    conflict_count INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE reconcile_actions (
    id TEXT PRIMARY KEY NOT NULL,
    run_id TEXT NOT NULL REFERENCES reconcile_runs(id) ON DELETE RESTRICT,
    zone_id TEXT NOT NULL REFERENCES dns_zones(id) ON DELETE RESTRICT,
    owner_kind TEXT CHECK (owner_kind IS NULL OR owner_kind IN ('node_publication', 'ddns_record')),
    owner_id TEXT,
    action TEXT NOT NULL CHECK (action IN ('create', 'update', 'delete', 'noop', 'conflict')),
    record_name TEXT NOT NULL,
    record_type TEXT NOT NULL,
    record_value TEXT,
    provider_record_id TEXT,
    result TEXT NOT NULL CHECK (result IN ('succeeded', 'failed', 'skipped')),
    error TEXT,
    duration_ms INTEGER NOT NULL CHECK (duration_ms >= 0)
);
