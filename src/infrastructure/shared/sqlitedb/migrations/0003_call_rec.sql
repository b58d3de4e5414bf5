-- Recording metadata; the WAV file lies on disk. No foreign key to call_log:
-- the call's log row may be purged before the recording.
CREATE TABLE IF NOT EXISTS call_rec (
    seq          INTEGER PRIMARY KEY AUTOINCREMENT,
    id           TEXT NOT NULL UNIQUE,
    call_id      TEXT NOT NULL DEFAULT '',
    path         TEXT NOT NULL,
    format       TEXT NOT NULL DEFAULT 'wav16',
    channel_mode TEXT NOT NULL DEFAULT 'mixed',
    started_at   INTEGER NOT NULL,
    ended_at     INTEGER NOT NULL,
    size_bytes   INTEGER NOT NULL DEFAULT 0,
    sha256       TEXT NOT NULL DEFAULT '',
    failed       INTEGER NOT NULL DEFAULT 0
);
