-- Number fragments typed into the contact search ("9876") are looked up in a
-- trigram index of each live contact's sip and tel keys instead of a LIKE
-- scan over every method. One row per contact that has such a key, rowid =
-- contacts.fts_rowid; the keys are joined by line feeds, which no digit run
-- can span.
CREATE VIRTUAL TABLE contact_numbers USING fts5 (
    number_keys,
    tokenize = 'trigram'
);

INSERT INTO contact_numbers (rowid, number_keys)
SELECT c.fts_rowid, group_concat(m.value_key, char(10))
FROM contacts c JOIN contact_methods m ON m.contact_id = c.id
WHERE c.deleted_at IS NULL AND m.kind IN ('sip', 'tel')
GROUP BY c.fts_rowid;
