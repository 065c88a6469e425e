CREATE TABLE ended_sessions (
    token_digest TEXT PRIMARY KEY NOT NULL CHECK (length(token_digest) = 64),
    expires_at INTEGER NOT NULL
);
CREATE INDEX ended_sessions_expires_at_idx ON ended_sessions (expires_at);
