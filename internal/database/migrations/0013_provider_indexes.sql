CREATE INDEX dns_zones_provider_id_idx ON dns_zones (provider_id);
