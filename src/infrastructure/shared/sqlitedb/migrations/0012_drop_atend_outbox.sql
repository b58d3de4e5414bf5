-- The outbox of 0008 was never used.
DROP INDEX IF EXISTS idx_atend_outbox_hist;
DROP TABLE IF EXISTS atend_outbox;
