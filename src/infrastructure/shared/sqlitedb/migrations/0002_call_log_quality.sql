-- Call log: mean network figures of the call.
ALTER TABLE call_log ADD COLUMN avg_rtt_ms REAL NOT NULL DEFAULT 0;
ALTER TABLE call_log ADD COLUMN avg_jitter_ms REAL NOT NULL DEFAULT 0;
ALTER TABLE call_log ADD COLUMN avg_loss_pct REAL NOT NULL DEFAULT 0;
