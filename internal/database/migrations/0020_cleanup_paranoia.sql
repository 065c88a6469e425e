DROP TABLE IF EXISTS auth_sessions;
DROP TABLE IF EXISTS administrators;
DROP TABLE IF EXISTS mutation_terminal_failures;
DROP TABLE IF EXISTS reconcile_previews;
DROP TABLE IF EXISTS reconcile_mutations;

DELETE FROM node_publications WHERE retired_at IS NOT NULL;
DELETE FROM ddns_records WHERE retired_at IS NOT NULL;
DELETE FROM reconcile_actions WHERE action = 'noop';
