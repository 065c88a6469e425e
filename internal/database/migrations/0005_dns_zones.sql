CREATE TABLE dns_zones (
    id TEXT PRIMARY KEY NOT NULL,
    provider_id TEXT NOT NULL REFERENCES dns_providers(id) ON DELETE RESTRICT,
    zone_name TEXT NOT NULL,
    default_ttl INTEGER NOT NULL CHECK (default_ttl BETWEEN 0 AND 2147483647),
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    UNIQUE (provider_id, zone_name)
);
