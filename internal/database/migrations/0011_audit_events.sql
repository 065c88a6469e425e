CREATE TABLE audit_events (
    id TEXT PRIMARY KEY NOT NULL,
    occurred_at TEXT NOT NULL,
    action TEXT NOT NULL,
    resource TEXT NOT NULL,
    resource_id TEXT,
    result TEXT NOT NULL CHECK (result IN ('succeeded', 'partial', 'failed', 'blocked', 'skipped')),
    detail TEXT,
    actor TEXT,
    metadata TEXT,
    run_id TEXT,
    action_id TEXT
);
