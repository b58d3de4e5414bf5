-- Outbox table; never used, removed again by 0012 (applied scripts never change).
CREATE TABLE IF NOT EXISTS atend_outbox (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    hist_uuid    TEXT NOT NULL,
    kind         TEXT NOT NULL,
    pair_uuid    TEXT NOT NULL DEFAULT '',
    entry_uuid   TEXT NOT NULL DEFAULT '',
    observations TEXT NOT NULL DEFAULT '',
    scheduled_at TEXT NOT NULL DEFAULT '',
    created_at   TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_atend_outbox_hist ON atend_outbox (hist_uuid);
