-- Text messages, one row each, updated in place when the status changes.
CREATE TABLE IF NOT EXISTS call_msg (
    seq       INTEGER PRIMARY KEY AUTOINCREMENT,
    id        TEXT NOT NULL UNIQUE,
    peer      TEXT NOT NULL,
    direction INTEGER NOT NULL,
    body      TEXT NOT NULL,
    status    INTEGER NOT NULL,
    fail_code INTEGER NOT NULL DEFAULT 0,
    at        INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_call_msg_peer ON call_msg (peer, seq);
