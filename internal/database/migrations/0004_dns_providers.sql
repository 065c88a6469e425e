CREATE TABLE dns_providers (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL UNIQUE,
    type TEXT NOT NULL,
    credential_id TEXT REFERENCES credentials(id) ON DELETE RESTRICT,
    config TEXT NOT NULL DEFAULT '{}' CHECK (
        json_valid(config)
        AND json_type(config) = 'object'
        AND (json_extract(config, '$.id') IS NULL OR typeof(json_extract(config, '$.id')) = 'text')
    ),
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1))
);
