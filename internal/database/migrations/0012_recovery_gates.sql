CREATE TABLE mutation_terminal_failures (
    owner_kind TEXT NOT NULL CHECK (owner_kind IN ('node_publication', 'ddns_record')),
    owner_id TEXT NOT NULL,
    record_type TEXT NOT NULL,
    record_name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (owner_kind, owner_id, record_type, record_name)
);
