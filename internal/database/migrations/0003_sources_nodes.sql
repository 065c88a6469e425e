CREATE TABLE sources (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL UNIQUE,
    type TEXT NOT NULL,
    credential_id TEXT REFERENCES credentials(id) ON DELETE RESTRICT,
    config TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(config) AND json_type(config) = 'object'),
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    last_sync_at TEXT,
    last_sync_status TEXT,
    last_error TEXT
);

CREATE TABLE nodes (
    id TEXT PRIMARY KEY NOT NULL,
    source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE RESTRICT,
    external_id TEXT NOT NULL,
    hostname TEXT NOT NULL,
    display_name TEXT NOT NULL,
    ipv4 TEXT,
    ipv6 TEXT,
    online INTEGER NOT NULL CHECK (online IN (0, 1)),
    active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    tags_json TEXT NOT NULL CHECK (json_valid(tags_json) AND json_type(tags_json) = 'array'),
    last_seen TEXT,
    missing_since TEXT,
    first_seen_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (source_id, external_id)
);

CREATE TABLE public_address_snapshots (
    source_id TEXT PRIMARY KEY NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
    ipv4 TEXT,
    ipv6 TEXT,
    captured_at TEXT NOT NULL,
    CHECK (ipv4 IS NOT NULL OR ipv6 IS NOT NULL)
);
