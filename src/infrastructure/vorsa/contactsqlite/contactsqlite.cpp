/*
 * Stores contacts and contact groups in SQLite and keeps two search indexes in step with them, one
 * over names and method values, one over phone and SIP keys. Saving or deleting a contact changes
 * its row, its methods and its index entries in one transaction, tied together by the row's
 * fts_rowid. Reading goes in two steps: rows are scanned into Loaded records, then attachMethods
 * adds the methods in batches, and only then are contacts built. Deleted contacts and groups stay
 * as rows marked by deleted_at, so reads have to filter on it. Large searches share a name order
 * kept in memory behind a mutex.
 */
#include "infrastructure/vorsa/contactsqlite/contactsqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/text.hpp"

namespace tovu::contactsqlite {

using sqlitedb::From;
using sqlitedb::Row;
using sqlitedb::Value;
using shared::port::ErrNotFound;

namespace {

// Contacts per IN list in attachMethods. Each takes one bound parameter, and SQLite limits how
// many a statement may have. 1200 contacts are read in batches of 500, 500 and 200.
constexpr std::size_t kMethodChunk = 500;
// Up to this many full-text hits are put in order by a join with the
// contacts; beyond, by the name order kept in memory (see List).
constexpr std::size_t kJoinedHits = 256;
// Full-text rows beyond this are never given a place in memory.
constexpr std::int64_t kMaxOrderRow = std::int64_t{1} << 24;

// ScanContact reads these by position, so the order here and there must change together. The
// prefix means that each query has to name the contacts table c.
constexpr std::string_view kContactColumns =
    "c.id, c.display_name, c.org, c.note, c.avatar_path, c.favorite, c.group_id, c.created_at, c.updated_at";
// Read by position in ScanGroup; keep both in the same order.
constexpr std::string_view kGroupColumns = "id, name, sort_order, created_at, updated_at";

// Inserts a new row; on an existing id replaces everything but id,
// fts_rowid and deleted_at (the caller has made sure the row is live).
constexpr std::string_view kUpsertContact =
    "INSERT INTO contacts (id, fts_rowid, display_name, name_key, org, note, avatar_path, favorite, group_id, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET display_name = excluded.display_name, name_key = excluded.name_key, "
    "org = excluded.org, note = excluded.note, avatar_path = excluded.avatar_path, favorite = excluded.favorite, "
    "group_id = excluded.group_id, created_at = excluded.created_at, updated_at = excluded.updated_at";

// The closing WHERE makes an update of a deleted group touch no row instead of reviving it.
// SaveGroup recognises that case by a change count of 0.
constexpr std::string_view kUpsertGroup =
    "INSERT INTO contact_groups (id, name, name_key, sort_order, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET name = excluded.name, name_key = excluded.name_key, "
    "sort_order = excluded.sort_order, created_at = excluded.created_at, updated_at = excluded.updated_at "
    "WHERE contact_groups.deleted_at IS NULL";

// Optional texts are stored as NULL when empty, and ScanContact turns NULL back into an empty
// string. For group_id, NULL means that the contact has no group.
Value NullText(const std::string& s) { return s.empty() ? Value() : Value(s); }

// The extended code only says that some unique constraint failed. SQLite names the table and
// column in the message, which tells a taken name from any other clash.
bool IsGroupNameConflict(const base::Error& err) {
  const auto* e = base::As<sqlitedb::SqliteError>(err);
  return e != nullptr && e->extended == SQLITE_CONSTRAINT_UNIQUE &&
         err.Message().find("contact_groups.name_key") != std::string::npos;
}

// Times are stored as text and parsed here. A bad one fails the whole group, with the id and the
// column in the error.
base::Result<contact::Group> ScanGroup(const Row& row) {
  std::string id, name, created, updated;
  int sort_order = 0;
  if (auto st = row.Scan(id, name, sort_order, created, updated); !st) return base::Fail(st.error());
  auto created_at = sqlitedb::ParseTextTime(created);
  if (!created_at) return base::Fail(base::Errorf("group {}: created_at: {}", id, created_at.error()));
  auto updated_at = sqlitedb::ParseTextTime(updated);
  if (!updated_at) return base::Fail(base::Errorf("group {}: updated_at: {}", id, updated_at.error()));
  return contact::ReconstituteGroup(contact::GroupID(id), name, sort_order, *created_at, *updated_at);
}

}  // namespace

// One contact row read, its methods still to come; err holds why the row
// cannot become a contact.
struct Store::Loaded {
  contact::Params params;
  std::optional<base::Error> err;
};

// Every term becomes a quoted prefix and all must match: the terms ana and sou give "ana"* AND
// "sou"*. The quotes keep a typed word such as OR from being read as a query operator. Text
// without terms gives an empty string, which List takes as no full-text search.
std::string FtsQuery(std::string_view text) {
  std::string out;
  for (const auto& term : contact::SearchTerms(text)) {
    if (!out.empty()) out += " AND ";
    out += '"';
    out += term;
    out += "\"*";
  }
  return out;
}

namespace {

// Reads the contact columns; a statement that also reports a count puts it
// in one more column at the end, read into *count.
void ScanContact(const Row& row, contact::Params& p, std::optional<base::Error>& err,
                 std::int64_t* count = nullptr) {
  std::string id, name, created, updated;
  std::optional<std::string> org, note, avatar, group;
  std::int64_t favorite = 0;
  // The statement must have exactly one column more when count is set, since the count is read
  // from the position after updated_at.
  auto st = count != nullptr ? row.Scan(id, name, org, note, avatar, favorite, group, created, updated, *count)
                             : row.Scan(id, name, org, note, avatar, favorite, group, created, updated);
  if (!st) {
    // After a failed scan the local id cannot be relied on, so it is taken straight from the first
    // column. List needs it to name the row it skips.
    p.ID = contact::ID(row.TextAt(0));
    err = st.error();
    return;
  }
  p.ID = contact::ID(id);
  p.Name = name;
  p.Org = org.value_or("");
  p.Note = note.value_or("");
  p.Avatar = contact::Avatar(avatar.value_or(""));
  p.Favorite = favorite == 1;
  p.Group = contact::GroupID(group.value_or(""));
  // Failures go into err and are not returned, so the caller decides: ByID fails with it, List
  // logs the row and carries on.
  auto created_at = sqlitedb::ParseTextTime(created);
  if (!created_at) {
    err = base::Errorf("contact {}: created_at: {}", id, created_at.error());
    return;
  }
  auto updated_at = sqlitedb::ParseTextTime(updated);
  if (!updated_at) {
    err = base::Errorf("contact {}: updated_at: {}", id, updated_at.error());
    return;
  }
  p.CreationTime = *created_at;
  p.LastChangeTime = *updated_at;
}

}  // namespace

// The unit of work is built from db_ because the parameter has already been moved from; db_ must
// therefore be declared before uow_.
Store::Store(std::shared_ptr<sqlitedb::Database> db, std::shared_ptr<shared::port::Clock> clock, base::Logger log)
    : db_(std::move(db)), uow_(sqlitedb::NewUnitOfWork(db_)), clock_(std::move(clock)), log_(std::move(log)) {}

// Read again whenever the connection has written anything, or another one
// has, since the last reading: a search right after a change pays for one
// scan of the contacts.
base::Result<std::shared_ptr<const Store::NameOrder>> Store::nameOrder(const base::Context& ctx) {
  auto& ex = From(ctx, *db_);
  // Both numbers are needed: total_changes() moves with this connection's own writes, data_version
  // with commits made by others. They are read before the contacts, so a write that slips in
  // between leaves an old stamp on the order and the next search reads it again.
  auto stamp = ex.QueryRow(ctx, "SELECT total_changes(), (SELECT data_version FROM pragma_data_version)");
  if (!stamp) return base::Fail(base::Errorf("contactsqlite: name order: {}", stamp.error()));
  std::int64_t changes = 0, version = 0;
  if (auto st = stamp->Scan(changes, version); !st) {
    return base::Fail(base::Errorf("contactsqlite: name order: {}", st.error()));
  }
  // Held during the scan as well, so searches arriving together wait for one reading instead of
  // each making their own.
  std::lock_guard lock(orderMu_);
  if (order_ && order_->changes == changes && order_->version == version) return order_;
  struct Key {
    std::string name, id;
    std::int64_t row = 0;
  };
  std::vector<Key> keys;
  // One pass over the table in its own order: reading it in name order
  // through the index would cost a look-up per contact.
  auto st = ex.QueryEach(ctx, "SELECT name_key, id, fts_rowid FROM contacts NOT INDEXED WHERE deleted_at IS NULL",
                         {}, [&](const Row& row) -> base::Status {
                           Key& k = keys.emplace_back();
                           return row.Scan(k.name, k.id, k.row);
                         });
  if (!st) return base::Fail(base::Errorf("contactsqlite: name order: {}", st.error()));
  // Byte order, as the database compares text.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // Equal names are settled by id, the same order as "ORDER BY c.name_key, c.id" in the queries.
    // List would otherwise order ties differently depending on the number of hits.
    if (int c = a.name.compare(b.name); c != 0) return c < 0;
    return a.id < b.id;
  });
  auto order = std::make_shared<NameOrder>();
  order->changes = changes;
  order->version = version;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The table is indexed by fts_rowid and holds the position in name order: a contact with
    // fts_rowid 7 that comes third by name gives place[7] = 2.
    const std::int64_t r = keys[i].row;
    if (r < 0 || r >= kMaxOrderRow) continue;
    if (static_cast<std::size_t>(r) >= order->place.size()) {
      // Gaps, such as the numbers of deleted contacts, hold the largest value, so a row without a
      // place sorts behind its equally ranked neighbours.
      order->place.resize(static_cast<std::size_t>(r) + 1, std::numeric_limits<std::uint32_t>::max());
    }
    order->place[static_cast<std::size_t>(r)] = static_cast<std::uint32_t>(i);
  }
  // A new object replaces the old one and the old one is not altered, so a search still using the
  // previous order keeps it intact through its own pointer.
  order_ = order;
  return order_;
}

// Writes the contact, its methods and both index entries as one unit. A failure at any step
// returns an error from the transaction body, so a contact is not left with index entries that
// describe an older state.
base::Status Store::Save(const base::Context& ctx, const contact::Contact& c) {
  const std::string& id = c.ID().String();
  return uow_->WithinTx(ctx, [&](const base::Context& tx) -> base::Status {
    auto& ex = From(tx, *db_);
    // Checked by query because the row of a deleted group stays in the table: that a row with this
    // id exists does not mean the group can be used.
    if (!c.Group().IsZero()) {
      auto g = ex.QueryRow(tx, "SELECT 1 FROM contact_groups WHERE id = ? AND deleted_at IS NULL",
                           {c.Group().String()});
      if (!g) {
        if (base::Is(g.error(), sqlitedb::ErrNoRows)) {
          return base::Fail(
              base::Errorf("contact {}: group {}: {}", id, c.Group().String(), contact::ErrGroupNotFound));
        }
        return base::Fail(base::Errorf("contactsqlite: save {}: group: {}", id, g.error()));
      }
    }
    std::int64_t fts_rowid = 0;
    // Deleted rows are looked up too. Without that, saving a contact that was deleted in the
    // meantime would run into the upsert and write its data back into the emptied row.
    auto old = ex.QueryRow(tx, "SELECT fts_rowid, deleted_at IS NOT NULL FROM contacts WHERE id = ?", {id});
    if (old) {
      bool deleted = false;
      if (auto st = old->Scan(fts_rowid, deleted); !st) {
        return base::Fail(base::Errorf("contactsqlite: save {}: {}", id, st.error()));
      }
      if (deleted) return base::Fail(base::Errorf("contact {} (deleted): {}", id, ErrNotFound));
    } else if (base::Is(old.error(), sqlitedb::ErrNoRows)) {
      // Deleted contacts keep their row and so still count here, which keeps their numbers from
      // being given out again. With 41 as the highest the new contact gets 42; an empty table
      // starts at 1.
      auto next = ex.QueryRow(tx, "SELECT COALESCE(MAX(fts_rowid), 0) + 1 FROM contacts");
      if (!next) return base::Fail(base::Errorf("contactsqlite: save {}: fts row: {}", id, next.error()));
      if (auto st = next->Scan(fts_rowid); !st) {
        return base::Fail(base::Errorf("contactsqlite: save {}: fts row: {}", id, st.error()));
      }
    } else {
      return base::Fail(base::Errorf("contactsqlite: save {}: {}", id, old.error()));
    }

    const std::string created = sqlitedb::FormatTextTime(c.CreationTime());
    const std::string updated = sqlitedb::FormatTextTime(c.LastChangeTime());
    // Same order as the columns in kUpsertContact. The folded name goes into name_key, which is
    // what the lists sort by.
    const Value row[] = {id,
                         fts_rowid,
                         c.Name(),
                         contact::Fold(c.Name()),
                         NullText(c.Org()),
                         NullText(c.Note()),
                         NullText(c.Avatar().String()),
                         c.Favorite(),
                         NullText(c.Group().String()),
                         created,
                         updated};
    if (auto r = ex.Exec(tx, kUpsertContact, row); !r) {
      return base::Fail(base::Errorf("contactsqlite: save {}: {}", id, r.error()));
    }
    // Methods are replaced as a whole, not compared one by one. This also removes those the
    // contact no longer has and lets the positions start again at 0.
    if (auto r = ex.Exec(tx, "DELETE FROM contact_methods WHERE contact_id = ?", {id}); !r) {
      return base::Fail(base::Errorf("contactsqlite: save {}: methods: {}", id, r.error()));
    }
    const auto methods = c.Methods();
    std::string values, number_keys;
    for (std::size_t i = 0; i < methods.size(); ++i) {
      const auto& m = methods[i];
      // The index i is stored as position and is what restores the contact's own order on reading.
      // The times are those of the contact.
      const Value mrow[] = {m.ID().String(), id,      m.Kind().String(), m.Value(), m.Key(), m.Primary(),
                            static_cast<std::int64_t>(i), created, updated};
      auto r = ex.Exec(tx,
                       "INSERT INTO contact_methods (id, contact_id, kind, value, value_key, is_primary, position, "
                       "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       mrow);
      if (!r) return base::Fail(base::Errorf("contactsqlite: save {}: method {}: {}", id, i + 1, r.error()));
      if (i > 0) values += ' ';
      values += m.Value();
      // Only phone and SIP keys enter the number index, one per line. With a phone number and an
      // e-mail, values holds both texts but number_keys only the phone's key.
      if (m.Kind() == contact::KindSip || m.Kind() == contact::KindTel) {
        if (!number_keys.empty()) number_keys += '\n';
        number_keys += m.Key();
      }
    }
    // The old entry is removed and written anew, since an upsert is not available on SQLite's
    // virtual tables. For a new contact the DELETE finds nothing. Each following step runs only if
    // r still holds a success.
    auto r = ex.Exec(tx, "DELETE FROM contacts_fts WHERE rowid = ?", {fts_rowid});
    if (r) {
      r = ex.Exec(tx, "INSERT INTO contacts_fts (rowid, display_name, org, method_values) VALUES (?, ?, ?, ?)",
                  {fts_rowid, c.Name(), c.Org(), values});
    }
    if (r) r = ex.Exec(tx, "DELETE FROM contact_numbers WHERE rowid = ?", {fts_rowid});
    // A contact without phone or SIP methods gets no row here; if it had one before, the DELETE
    // above has already removed it.
    if (r && !number_keys.empty()) {
      r = ex.Exec(tx, "INSERT INTO contact_numbers (rowid, number_keys) VALUES (?, ?)", {fts_rowid, number_keys});
    }
    if (!r) return base::Fail(base::Errorf("contactsqlite: save {}: fts: {}", id, r.error()));
    return {};
  });
}

// Adds the methods to rows already read, in stored order. A damaged method marks only its own
// contact through err; the call itself fails when a statement fails or a broken row belongs to
// none of the contacts.
base::Status Store::attachMethods(const base::Context& ctx, std::deque<Loaded>& rows) {
  // Maps each contact id to its index in rows, because the methods come back sorted by contact id
  // and not in page order.
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < rows.size(); ++i) at.emplace(rows[i].params.ID.String(), i);
  for (std::size_t start = 0; start < rows.size(); start += kMethodChunk) {
    const std::size_t end = std::min(rows.size(), start + kMethodChunk);
    std::vector<Value> ids;
    std::string marks;
    for (std::size_t i = start; i < end; ++i) {
      ids.emplace_back(rows[i].params.ID.String());
      marks += i == start ? "?" : ", ?";
    }
    const std::string sql = fmt::format(
        "SELECT contact_id, id, kind, value, is_primary FROM contact_methods WHERE contact_id IN ({}) "
        "ORDER BY contact_id, position",
        marks);
    auto st = From(ctx, *db_).QueryEach(ctx, sql, ids, [&](const Row& row) -> base::Status {
      std::string contact_id, id, kind, value;
      bool primary = false;
      if (auto s = row.Scan(contact_id, id, kind, value, primary); !s) {
        // The scan failed, so contact_id may not be filled in; the owner is found from the raw
        // first column. The first error of a contact is kept.
        auto it = at.find(row.TextAt(0));
        if (it == at.end()) return s;
        if (!rows[it->second].err) rows[it->second].err = s.error();
        return {};
      }
      auto it = at.find(contact_id);
      if (it == at.end()) return {};
      Loaded& l = rows[it->second];
      if (l.err) return {};
      // Stored values go through the same constructor as new ones, so a value that is no longer
      // valid shows up here as an error of that contact.
      auto m = contact::NewMethod(contact::MethodID(id), contact::Kind(kind), value, primary);
      if (!m) {
        l.err = m.error();
        return {};
      }
      l.params.Methods.push_back(std::move(*m));
      return {};
    });
    if (!st) return base::Fail(base::Errorf("contactsqlite: methods: {}", st.error()));
  }
  return {};
}

// A deleted contact is reported as not found, like an unknown id. Unlike List, a damaged row is an
// error here, since there is nothing else to show.
base::Result<contact::Contact> Store::ByID(const base::Context& ctx, const contact::ID& id) {
  const std::string sql =
      fmt::format("SELECT {} FROM contacts c WHERE c.id = ? AND c.deleted_at IS NULL", kContactColumns);
  auto row = From(ctx, *db_).QueryRow(ctx, sql, {id.String()});
  if (!row) {
    if (base::Is(row.error(), sqlitedb::ErrNoRows)) {
      return base::Fail(base::Errorf("contact {}: {}", id.String(), ErrNotFound));
    }
    return base::Fail(base::Errorf("contactsqlite: by id {}: {}", id.String(), row.error()));
  }
  // A list of one, so that attachMethods can be shared with List. err is looked at twice: after
  // the row is scanned and again after the methods are added.
  std::deque<Loaded> loaded(1);
  ScanContact(*row, loaded[0].params, loaded[0].err);
  if (loaded[0].err) return base::Fail(*loaded[0].err);
  if (auto st = attachMethods(ctx, loaded); !st) return base::Fail(st.error());
  if (loaded[0].err) return base::Fail(base::Errorf("contactsqlite: contact {}: {}", id.String(), *loaded[0].err));
  auto c = contact::Reconstitute(loaded[0].params);
  if (!c) return base::Fail(base::Errorf("contactsqlite: contact {}: {}", id.String(), c.error()));
  return c;
}

// Fills the page in stages: without text all contacts in name order; with text first the full-text
// hits, then those found by number only. Total counts every match, not just the page, and includes
// damaged rows that are left out at the end.
base::Result<vorsa::port::ContactPage> Store::List(const base::Context& ctx, const vorsa::port::ContactQuery& q) {
  // The condition and the values in filter grow together; the group's value must stay in step with
  // its question mark.
  std::string where = "c.deleted_at IS NULL";
  std::vector<Value> filter;
  if (q.FavoritesOnly) where += " AND c.favorite = 1";
  if (!q.Group.IsZero()) {
    where += " AND c.group_id = ?";
    filter.emplace_back(q.Group.String());
  }
  const bool filtered = q.FavoritesOnly || !q.Group.IsZero();
  std::string fts, number;
  const std::string text(base::TrimSpace(q.Text));
  if (!text.empty()) {
    fts = FtsQuery(text);
    // The digits are quoted so that the index takes them as one string and not as query syntax.
    if (auto digits = contact::NumberQuery(text)) number = "\"" + *digits + "\"";
    // The text holds something, but nothing that can be searched for, such as punctuation alone.
    // The answer is an empty page, not the whole book.
    if (fts.empty() && number.empty()) return vorsa::port::ContactPage{};
  }
  // Joins value lists into one argument list. The parts must be given in the order in which their
  // question marks appear in the statement.
  auto join = [](std::initializer_list<std::vector<Value>> parts) {
    std::vector<Value> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::vector<Value> fts_param = fts.empty() ? std::vector<Value>{} : std::vector<Value>{fts};

  vorsa::port::ContactPage page;
  auto& ex = From(ctx, *db_);
  std::deque<Loaded> loaded;
  // The rows still wanted, as the value of a "LIMIT ?" (-1: no limit). A
  // bound limit keeps each statement's text, and its prepared form, the same.
  auto limit = [&]() -> std::vector<Value> {
    // Worked out at each call, so later stages get only what is left: with a limit of 50 and 30
    // rows already loaded it gives 20.
    return {Value(q.Limit > 0 ? static_cast<std::int64_t>(q.Limit) - static_cast<std::int64_t>(loaded.size())
                              : std::int64_t{-1})};
  };
  auto full = [&] { return q.Limit > 0 && static_cast<int>(loaded.size()) >= q.Limit; };
  // Reads page rows; with count set, each row ends with a count column.
  auto read = [&](const std::string& sql, const std::vector<Value>& args, std::int64_t* count) -> base::Status {
    // A row that cannot be read still takes its place in loaded, with the reason in err. The
    // callback reports success so that the reading goes on.
    auto st = ex.QueryEach(ctx, sql, args, [&](const Row& row) -> base::Status {
      Loaded& l = loaded.emplace_back();
      ScanContact(row, l.params, l.err, count);
      return {};
    });
    if (!st) return base::Fail(base::Errorf("contactsqlite: list: {}", st.error()));
    return {};
  };
  auto count = [&](const std::string& sql, const std::vector<Value>& args) -> base::Result<std::int64_t> {
    auto row = ex.QueryRow(ctx, sql, args);
    if (!row) return base::Fail(base::Errorf("contactsqlite: count: {}", row.error()));
    std::int64_t n = 0;
    if (auto st = row->Scan(n); !st) return base::Fail(base::Errorf("contactsqlite: count: {}", st.error()));
    return n;
  };

  if (text.empty()) {
    // Counted by its own statement, as the page below is cut by the limit.
    auto n = count(fmt::format("SELECT COUNT(*) FROM contacts c WHERE {}", where), filter);
    if (!n) return base::Fail(n.error());
    page.Total = *n;
    auto st = read(fmt::format("SELECT {} FROM contacts c WHERE {} ORDER BY c.name_key, c.id LIMIT ?", kContactColumns,
                               where),
                   join({filter, limit()}), nullptr);
    if (!st) return base::Fail(st.error());
  }

  if (!fts.empty()) {
    // Every full-text hit is ranked by the index (bm25, the lowest best);
    // putting equally ranked hits in name order needs each one's name. A
    // few hundred are joined with their contacts; more (a common first name
    // matches thousands) are put in order by the name order kept in memory,
    // and only the page's rows are read. With a filter the contacts are
    // needed anyway, so every hit is joined.
    struct Hit {
      std::int64_t row = 0;
      double score = 0;
    };
    std::vector<Hit> hits;
    // Only row numbers and scores are fetched at first, without touching the contacts. With a
    // filter, or without a limit, hits stays empty and the joined statement below does all the
    // work.
    if (!filtered && q.Limit > 0) {
      auto st = ex.QueryEach(ctx, "SELECT rowid, bm25(contacts_fts) FROM contacts_fts WHERE contacts_fts MATCH ?",
                             fts_param, [&](const Row& row) -> base::Status {
                               Hit& h = hits.emplace_back();
                               return row.Scan(h.row, h.score);
                             });
      if (!st) return base::Fail(base::Errorf("contactsqlite: list: {}", st.error()));
    }
    if (hits.size() > kJoinedHits) {
      auto order = nameOrder(ctx);
      if (!order) return base::Fail(order.error());
      const auto& place = (*order)->place;
      auto at = [&](const Hit& h) {
        // A negative row number becomes a huge index through the cast and so falls under the same
        // bounds check as one beyond the table.
        return static_cast<std::size_t>(h.row) < place.size() ? place[static_cast<std::size_t>(h.row)]
                                                              : std::numeric_limits<std::uint32_t>::max();
      };
      const std::size_t want = std::min(hits.size(), static_cast<std::size_t>(q.Limit));
      // Only the rows of the page have to be in order: with 3000 hits and a limit of 50, the first
      // 50 are sorted and the rest are left as they fall.
      std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(want), hits.end(),
                        [&](const Hit& a, const Hit& b) { return a.score != b.score ? a.score < b.score : at(a) < at(b); });
      // The row numbers travel as one JSON array, for example [7,12,3], in a single parameter. The
      // statement's text thus stays the same for any number of rows.
      std::string rows = "[";
      for (std::size_t i = 0; i < want; ++i) {
        if (i > 0) rows += ',';
        rows += std::to_string(hits[i].row);
      }
      rows += "]";
      // IN gives the rows in no promised order, so they are collected by fts_rowid and then taken
      // out in the order of the sorted hits.
      std::map<std::int64_t, Loaded> byRow;
      auto st = ex.QueryEach(ctx,
                             fmt::format("SELECT {}, c.fts_rowid FROM contacts c WHERE c.deleted_at IS NULL AND "
                                         "c.fts_rowid IN (SELECT value FROM json_each(?))",
                                         kContactColumns),
                             {Value(rows)}, [&](const Row& row) -> base::Status {
                               Loaded l;
                               std::int64_t r = -1;
                               ScanContact(row, l.params, l.err, &r);
                               byRow.emplace(r, std::move(l));
                               return {};
                             });
      if (!st) return base::Fail(base::Errorf("contactsqlite: list: {}", st.error()));
      for (std::size_t i = 0; i < want; ++i) {
        if (auto it = byRow.find(hits[i].row); it != byRow.end()) loaded.push_back(std::move(it->second));
      }
      page.Total += static_cast<std::int64_t>(hits.size());
    } else {
      // The filter is applied inside f, so the count taken from f covers only the contacts that
      // pass it. Its values come right after the search text, which is the order used in the join
      // call below.
      const std::string from_hits = filtered ? fmt::format(" CROSS JOIN contacts c ON c.fts_rowid = contacts_fts.rowid "
                                                           "WHERE contacts_fts MATCH ? AND {}",
                                                           where)
                                             : std::string(" WHERE contacts_fts MATCH ?");
      // f is used twice, for the rows and for their count; MATERIALIZED has the search run once
      // for both. In SQLite, CROSS JOIN also fixes the order: hits first, then the contact of
      // each.
      const std::string sql = fmt::format(
          "WITH f(r, score) AS MATERIALIZED (SELECT contacts_fts.rowid, bm25(contacts_fts) FROM contacts_fts{}) "
          "SELECT {}, (SELECT COUNT(*) FROM f) FROM f CROSS JOIN contacts c ON c.fts_rowid = f.r "
          "WHERE c.deleted_at IS NULL ORDER BY f.score, c.name_key, c.id LIMIT ?",
          from_hits, kContactColumns);
      std::int64_t matched = 0;
      if (auto st = read(sql, join({fts_param, filter, limit()}), &matched); !st) return base::Fail(st.error());
      page.Total += matched;  // carried by every row; no row, no hit
    }
  }

  if (!number.empty()) {
    // Contacts found by number only (not also by the full text) follow
    // every full-text hit, in name order. Both indexes hold live contacts
    // only.
    std::string number_hits = "SELECT rowid FROM contact_numbers WHERE contact_numbers MATCH ?";
    if (!fts.empty()) {
      // Leaves out contacts that the full text finds as well, even those beyond this page;
      // otherwise they would be listed or counted twice.
      number_hits += " AND rowid NOT IN (SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?)";
    }
    const std::vector<Value> number_params = join({{Value(number)}, fts_param});
    bool counted = false;
    // When the full-text hits already fill the page, no rows are read here and only the count
    // below is needed.
    if (!full()) {
      const std::size_t before = loaded.size();
      const std::string sql = fmt::format("SELECT {} FROM contacts c WHERE {} AND c.fts_rowid IN ({}) "
                                          "ORDER BY c.name_key, c.id LIMIT ?",
                                          kContactColumns, where, number_hits);
      if (auto st = read(sql, join({filter, number_params, limit()}), nullptr); !st) return base::Fail(st.error());
      // A page the limit did not cut holds every such contact.
      if (!full()) {
        page.Total += static_cast<std::int64_t>(loaded.size() - before);
        counted = true;
      }
    }
    if (!counted) {
      // Without a filter the number index is counted alone. That gives the right total only as
      // long as Delete removes a contact's index entries.
      auto n = filtered ? count(fmt::format("SELECT COUNT(*) FROM contacts c WHERE {} AND c.fts_rowid IN ({})", where,
                                            number_hits),
                                join({filter, number_params}))
                        : count(fmt::format("SELECT COUNT(*) FROM ({})", number_hits), number_params);
      if (!n) return base::Fail(n.error());
      page.Total += *n;
    }
  }
  // Done once for all stages, so the methods of the whole page are read in as few batches as
  // possible.
  if (auto s = attachMethods(ctx, loaded); !s) return base::Fail(s.error());

  page.Contacts.reserve(loaded.size());
  for (auto& l : loaded) {
    if (!l.err) {
      auto c = contact::Reconstitute(l.params);
      if (c) {
        page.Contacts.push_back(std::move(*c));
        continue;
      }
      // A contact refused by Reconstitute is treated like an unreadable row. The page can
      // therefore hold fewer contacts than the limit even when more follow.
      l.err = c.error();
    }
    // One damaged row must not hide the rest of the book.
    log_.Warn("contactsqlite: stored contact skipped", {{"id", l.params.ID.String()}, {"err", *l.err}});
  }
  return page;
}

// Leaves an emptied row in place of the contact. Its id stays known, so Save refuses to write it
// again, and its fts_rowid stays taken.
base::Status Store::Delete(const base::Context& ctx, const contact::ID& id) {
  const std::string& sid = id.String();
  return uow_->WithinTx(ctx, [&](const base::Context& tx) -> base::Status {
    auto& ex = From(tx, *db_);
    // The index entries are found by fts_rowid, so it is read first. A contact already deleted
    // counts as not found, which also protects the time of the first deletion.
    auto row = ex.QueryRow(tx, "SELECT fts_rowid FROM contacts WHERE id = ? AND deleted_at IS NULL", {sid});
    if (!row) {
      if (base::Is(row.error(), sqlitedb::ErrNoRows)) {
        return base::Fail(base::Errorf("contact {}: {}", sid, ErrNotFound));
      }
      return base::Fail(base::Errorf("contactsqlite: delete {}: {}", sid, row.error()));
    }
    std::int64_t fts_rowid = 0;
    if (auto st = row->Scan(fts_rowid); !st) return base::Fail(base::Errorf("contactsqlite: delete {}: {}", sid, st.error()));
    auto r = ex.Exec(tx,
                     "UPDATE contacts SET deleted_at = ?, display_name = '', name_key = '', org = NULL, note = NULL, "
                     "avatar_path = NULL, group_id = NULL, favorite = 0 WHERE id = ?",
                     {sqlitedb::FormatTextTime(clock_->Now()), sid});
    // Methods and both index entries go in the same transaction. List counts index rows without
    // looking at deleted_at, so an entry left behind would make its totals too high.
    if (r) r = ex.Exec(tx, "DELETE FROM contact_methods WHERE contact_id = ?", {sid});
    if (r) r = ex.Exec(tx, "DELETE FROM contacts_fts WHERE rowid = ?", {fts_rowid});
    if (r) r = ex.Exec(tx, "DELETE FROM contact_numbers WHERE rowid = ?", {fts_rowid});
    if (!r) return base::Fail(base::Errorf("contactsqlite: delete {}: {}", sid, r.error()));
    return {};
  });
}

// Gives one entry per method, so a contact with three methods appears three times and one without
// methods not at all. An unreadable row fails the whole call; nothing is skipped as in List.
base::Result<std::vector<contact::Entry>> Store::Entries(const base::Context& ctx) {
  std::vector<contact::Entry> out;
  auto st = From(ctx, *db_).QueryEach(
      ctx,
      "SELECT c.id, c.display_name, m.kind, m.value FROM contacts c JOIN contact_methods m ON m.contact_id = c.id "
      "WHERE c.deleted_at IS NULL ORDER BY c.name_key, c.id, m.position",
      {}, [&](const Row& row) -> base::Status {
        std::string id, name, kind, value;
        if (auto s = row.Scan(id, name, kind, value); !s) return s;
        out.push_back(contact::Entry{contact::ID(id), name, contact::Kind(kind), value});
        return {};
      });
  if (!st) return base::Fail(base::Errorf("contactsqlite: entries: {}", st.error()));
  return out;
}

// A single statement does the work, so no transaction is opened here. If the caller has one in
// ctx, From picks the connection to use.
base::Status Store::SaveGroup(const base::Context& ctx, const contact::Group& g) {
  const std::string& id = g.ID().String();
  auto r = From(ctx, *db_).Exec(ctx, kUpsertGroup,
                                {id, g.Name(), g.NameKey(), g.SortOrder(), sqlitedb::FormatTextTime(g.CreationTime()),
                                 sqlitedb::FormatTextTime(g.LastChangeTime())});
  if (!r) {
    if (IsGroupNameConflict(r.error())) {
      return base::Fail(base::Errorf("group {}: {}", base::Quote(g.Name()), contact::ErrGroupNameTaken));
    }
    return base::Fail(base::Errorf("contactsqlite: save group {}: {}", id, r.error()));
  }
  // A new group or a live one changes one row. Zero means the id belongs to a deleted group, which
  // the condition in kUpsertGroup left alone.
  if (*r == 0) return base::Fail(base::Errorf("group {} (deleted): {}", id, ErrNotFound));
  return {};
}

base::Result<contact::Group> Store::GroupByID(const base::Context& ctx, const contact::GroupID& id) {
  auto row = From(ctx, *db_).QueryRow(
      ctx, fmt::format("SELECT {} FROM contact_groups WHERE id = ? AND deleted_at IS NULL", kGroupColumns),
      {id.String()});
  if (!row) {
    if (base::Is(row.error(), sqlitedb::ErrNoRows)) {
      return base::Fail(base::Errorf("group {}: {}", id.String(), ErrNotFound));
    }
    return base::Fail(base::Errorf("contactsqlite: group {}: {}", id.String(), row.error()));
  }
  // The scan error already names the faulty column; the id is added for failures that happen
  // before a column can be named.
  auto g = ScanGroup(*row);
  if (!g) return base::Fail(base::Errorf("contactsqlite: group {}: {}", id.String(), g.error()));
  return g;
}

base::Result<std::vector<contact::Group>> Store::Groups(const base::Context& ctx) {
  std::vector<contact::Group> out;
  auto st = From(ctx, *db_).QueryEach(
      ctx,
      fmt::format("SELECT {} FROM contact_groups WHERE deleted_at IS NULL ORDER BY sort_order, name_key, id",
                  kGroupColumns),
      {}, [&](const Row& row) -> base::Status {
        // One unreadable group stops the list with an error, in contrast to contacts, where a
        // damaged row is logged and skipped.
        auto g = ScanGroup(row);
        if (!g) return base::Fail(g.error());
        out.push_back(std::move(*g));
        return {};
      });
  if (!st) return base::Fail(base::Errorf("contactsqlite: groups: {}", st.error()));
  return out;
}

base::Status Store::DeleteGroup(const base::Context& ctx, const contact::GroupID& id) {
  const std::string& sid = id.String();
  return uow_->WithinTx(ctx, [&](const base::Context& tx) -> base::Status {
    auto& ex = From(tx, *db_);
    // The condition on deleted_at makes a second deletion change no row, so it is reported as not
    // found and the first deletion time stays.
    auto r = ex.Exec(tx, "UPDATE contact_groups SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL",
                     {sqlitedb::FormatTextTime(clock_->Now()), sid});
    if (!r) return base::Fail(base::Errorf("contactsqlite: delete group {}: {}", sid, r.error()));
    if (*r == 0) return base::Fail(base::Errorf("group {}: {}", sid, ErrNotFound));
    // Belongs in the same transaction: a contact still pointing to the deleted group would be
    // refused by the group check at its next Save.
    if (auto c = ex.Exec(tx, "UPDATE contacts SET group_id = NULL WHERE group_id = ?", {sid}); !c) {
      return base::Fail(base::Errorf("contactsqlite: delete group {}: contacts: {}", sid, c.error()));
    }
    return {};
  });
}

}  // namespace tovu::contactsqlite
