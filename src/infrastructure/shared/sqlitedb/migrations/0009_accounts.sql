-- SIP accounts. Secrets are never stored here: secret_ref names the
-- secret-store entry.
CREATE TABLE accounts (
    id                  TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 26),
    label               TEXT NOT NULL,
    aor_uri             TEXT NOT NULL,
    auth_username       TEXT NOT NULL,
    secret_ref          TEXT NOT NULL,
    registrar_uri       TEXT NOT NULL,
    outbound_proxy_uri  TEXT NULL,
    transport           TEXT NOT NULL CHECK (transport IN ('udp', 'tcp', 'tls')),
    expires_seconds     INTEGER NOT NULL DEFAULT 300 CHECK (expires_seconds BETWEEN 60 AND 3600),
    codec_policy_json   TEXT NOT NULL,
    nat_policy_json     TEXT NOT NULL,
    mwi_target_uri      TEXT NULL,
    voicemail_number    TEXT NULL,
    is_default_outbound INTEGER NOT NULL DEFAULT 0 CHECK (is_default_outbound IN (0, 1)),
    enabled             INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    created_at          TEXT NOT NULL,
    updated_at          TEXT NOT NULL,
    deleted_at          TEXT NULL
);

-- At most one live account is the default for outgoing calls.
CREATE UNIQUE INDEX ux_accounts_default_outbound ON accounts (is_default_outbound)
    WHERE is_default_outbound = 1 AND deleted_at IS NULL;
