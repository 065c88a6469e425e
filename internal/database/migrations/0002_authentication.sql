CREATE TABLE administrators (
    id TEXT PRIMARY KEY NOT NULL CHECK (id = 'local-admin'),
    password_hash BLOB NOT NULL,
    created_at TEXT NOT NULL
);

CREATE TABLE auth_sessions (
    token_hash BLOB PRIMARY KEY NOT NULL CHECK (length(token_hash) = 32),
    administrator_id TEXT NOT NULL REFERENCES administrators(id) ON DELETE CASCADE,
    csrf_token_hash BLOB NOT NULL CHECK (length(csrf_token_hash) = 32),
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE INDEX auth_sessions_expires_at_idx ON auth_sessions (expires_at);

CREATE TABLE credentials (
    id TEXT PRIMARY KEY NOT NULL,
    encrypted_secret BLOB NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
