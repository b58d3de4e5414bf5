-- Messages: owning account; '' for rows written before this column existed.
ALTER TABLE call_msg ADD COLUMN account_id TEXT NOT NULL DEFAULT '';

CREATE INDEX IF NOT EXISTS idx_call_msg_account_peer ON call_msg (account_id, peer, seq);
