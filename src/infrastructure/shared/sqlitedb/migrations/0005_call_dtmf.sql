-- DTMF timeline: one immutable row per digit, in either direction.
CREATE TABLE IF NOT EXISTS call_dtmf (
    seq       INTEGER PRIMARY KEY AUTOINCREMENT,
    call_id   TEXT NOT NULL,
    direction INTEGER NOT NULL,
    digit     TEXT NOT NULL,
    at        INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_call_dtmf_call ON call_dtmf (call_id, seq);
