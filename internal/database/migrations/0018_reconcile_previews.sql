CREATE TABLE reconcile_previews (
    id TEXT PRIMARY KEY NOT NULL,
    owner_hash TEXT NOT NULL,
    digest TEXT NOT NULL,
    requires_delete_confirmation INTEGER NOT NULL CHECK (requires_delete_confirmation IN (0, 1)),
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    consumed_at TEXT
);

CREATE INDEX idx_reconcile_previews_owner ON reconcile_previews (owner_hash, expires_at);
