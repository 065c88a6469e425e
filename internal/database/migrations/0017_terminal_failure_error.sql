ALTER TABLE mutation_terminal_failures ADD COLUMN last_error TEXT;
