-- Address book: groups, contacts, their methods and the full-text index.
CREATE TABLE contact_groups (
    id         TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 26),
    name       TEXT NOT NULL,
    name_key   TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0 CHECK (sort_order >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT NULL
);

-- Folded names, so that case and accents never tell two live groups apart.
CREATE UNIQUE INDEX ux_contact_groups_name ON contact_groups (name_key)
    WHERE deleted_at IS NULL;

CREATE TABLE contacts (
    id           TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 26),
    fts_rowid    INTEGER NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    name_key     TEXT NOT NULL,
    org          TEXT NULL,
    note         TEXT NULL,
    avatar_path  TEXT NULL,
    favorite     INTEGER NOT NULL DEFAULT 0 CHECK (favorite IN (0, 1)),
    group_id     TEXT NULL REFERENCES contact_groups (id) ON DELETE SET NULL,
    created_at   TEXT NOT NULL,
    updated_at   TEXT NOT NULL,
    deleted_at   TEXT NULL
);

CREATE INDEX ix_contacts_group ON contacts (group_id) WHERE deleted_at IS NULL;
CREATE INDEX ix_contacts_name ON contacts (name_key, id) WHERE deleted_at IS NULL;

CREATE TABLE contact_methods (
    id         TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 26),
    contact_id TEXT NOT NULL REFERENCES contacts (id) ON DELETE CASCADE,
    kind       TEXT NOT NULL CHECK (kind IN ('sip', 'tel', 'email')),
    value      TEXT NOT NULL,
    value_key  TEXT NOT NULL,
    is_primary INTEGER NOT NULL DEFAULT 0 CHECK (is_primary IN (0, 1)),
    position   INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX ix_methods_contact ON contact_methods (contact_id, position);
CREATE INDEX ix_methods_key ON contact_methods (value_key);

-- Linked through contacts.fts_rowid, which a VACUUM never renumbers.
CREATE VIRTUAL TABLE contacts_fts USING fts5 (
    display_name,
    org,
    method_values,
    tokenize = 'unicode61 remove_diacritics 2'
);
