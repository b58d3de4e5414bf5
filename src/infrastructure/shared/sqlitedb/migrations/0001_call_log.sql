-- Call log: one row per finished call.
CREATE TABLE IF NOT EXISTS call_log (
    seq            INTEGER PRIMARY KEY AUTOINCREMENT,
    id             TEXT NOT NULL UNIQUE,
    call_id        TEXT NOT NULL DEFAULT '',
    account_id     TEXT NOT NULL DEFAULT '',
    direction      INTEGER NOT NULL,
    peer           TEXT NOT NULL,
    peer_display   TEXT NOT NULL DEFAULT '',
    result         INTEGER NOT NULL,
    started_at     INTEGER NOT NULL,
    answered_at    INTEGER,
    duration_ms    INTEGER NOT NULL DEFAULT 0,
    mos_min        REAL NOT NULL DEFAULT 0,
    mos_avg        REAL NOT NULL DEFAULT 0,
    cid            TEXT NOT NULL DEFAULT '',
    hid            TEXT NOT NULL DEFAULT '',
    pid            TEXT NOT NULL DEFAULT '',
    qid            TEXT NOT NULL DEFAULT '',
    qnm            TEXT NOT NULL DEFAULT '',
    gid            TEXT NOT NULL DEFAULT '',
    gnm            TEXT NOT NULL DEFAULT '',
    name           TEXT NOT NULL DEFAULT '',
    phone          TEXT NOT NULL DEFAULT '',
    email          TEXT NOT NULL DEFAULT '',
    document       TEXT NOT NULL DEFAULT '',
    external_code  TEXT NOT NULL DEFAULT '',
    external_order TEXT NOT NULL DEFAULT '',
    metadata       TEXT NOT NULL DEFAULT '{}'
);

CREATE INDEX IF NOT EXISTS idx_call_log_started ON call_log (started_at);
