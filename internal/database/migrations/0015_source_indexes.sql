CREATE INDEX nodes_source_id_idx ON nodes (source_id);

CREATE INDEX nodes_source_active_idx ON nodes (source_id, active);

CREATE INDEX public_address_snapshots_captured_at_idx ON public_address_snapshots (captured_at);
