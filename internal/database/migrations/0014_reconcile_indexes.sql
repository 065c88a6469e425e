CREATE INDEX reconcile_actions_run_id_idx ON reconcile_actions (run_id);

CREATE INDEX reconcile_mutations_status_idx ON reconcile_mutations (status, created_at);

CREATE UNIQUE INDEX reconcile_mutations_active_owner_slot_idx
    ON reconcile_mutations (owner_kind, owner_id, record_type)
    WHERE status IN ('pending', 'running', 'recovering');
