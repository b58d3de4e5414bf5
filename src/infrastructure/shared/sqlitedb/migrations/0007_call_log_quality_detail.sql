-- Call log: quality verdict, score and detected problems.
ALTER TABLE call_log ADD COLUMN quality_verdict INTEGER NOT NULL DEFAULT 0;
ALTER TABLE call_log ADD COLUMN quality_score INTEGER NOT NULL DEFAULT 0;
ALTER TABLE call_log ADD COLUMN det_packet_loss INTEGER NOT NULL DEFAULT 0;
ALTER TABLE call_log ADD COLUMN det_robotization INTEGER NOT NULL DEFAULT 0;
ALTER TABLE call_log ADD COLUMN det_one_way INTEGER NOT NULL DEFAULT 0;
ALTER TABLE call_log ADD COLUMN det_clipping INTEGER NOT NULL DEFAULT 0;
ALTER TABLE call_log ADD COLUMN det_call_drop INTEGER NOT NULL DEFAULT 0;
