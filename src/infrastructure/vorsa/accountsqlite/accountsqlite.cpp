/*
 * Maps SIP accounts to rows of the accounts table and back. Save flattens an account into text,
 * numbers and two JSON objects and upserts them; Scan reverses this, passing most values through
 * the domain's parsers and constructors, so a stored row can still be refused when it is read.
 * ByID hands such a refusal to its caller, while List and AllEnabled share Query, which logs the
 * row and goes on. Delete only stamps deleted_at, and the other statements read or change rows
 * only while that column is NULL.
 */
#include "infrastructure/vorsa/accountsqlite/accountsqlite.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "domain/shared/dialstring/dialstring.hpp"
#include "domain/shared/sipuri/sipuri.hpp"

namespace tovu::accountsqlite {
namespace {

using sqlitedb::From;
using sqlitedb::Row;
using sqlitedb::Value;
using shared::port::ErrNotFound;

// The order here is a contract: the values bound in Save and the targets in Scan follow it one by
// one, and Query reads the identifier from position 0. A new column needs a change in all of them,
// plus a placeholder and an assignment in kUpsert.
constexpr std::string_view kColumns =
    "id, label, aor_uri, auth_username, secret_ref, registrar_uri, outbound_proxy_uri, transport, "
    "expires_seconds, codec_policy_json, nat_policy_json, voicemail_number, is_default_outbound, enabled, "
    "created_at, updated_at";

// Every column but id is replaced, and only while the row is live.
const std::string kUpsert = fmt::format(
    "INSERT INTO accounts ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET label = excluded.label, aor_uri = excluded.aor_uri, "
    "auth_username = excluded.auth_username, secret_ref = excluded.secret_ref, "
    "registrar_uri = excluded.registrar_uri, outbound_proxy_uri = excluded.outbound_proxy_uri, "
    "transport = excluded.transport, expires_seconds = excluded.expires_seconds, "
    "codec_policy_json = excluded.codec_policy_json, nat_policy_json = excluded.nat_policy_json, "
    "voicemail_number = excluded.voicemail_number, is_default_outbound = excluded.is_default_outbound, "
    "enabled = excluded.enabled, created_at = excluded.created_at, updated_at = excluded.updated_at "
    "WHERE accounts.deleted_at IS NULL",
    kColumns);

const std::string kByID = fmt::format("SELECT {} FROM accounts WHERE id = ? AND deleted_at IS NULL", kColumns);
// created_at is text, so this order is chronological only while every stored time has the same
// width: nine fraction digits and a closing Z. The identifier settles ties.
const std::string kList =
    fmt::format("SELECT {} FROM accounts WHERE deleted_at IS NULL ORDER BY created_at, id", kColumns);
const std::string kListEnabled = fmt::format(
    "SELECT {} FROM accounts WHERE deleted_at IS NULL AND enabled = 1 ORDER BY created_at, id", kColumns);

// ordered_json keeps insertion order, so equal policies give equal text, with codecs before
// ptimeMs. dump throws on a string that is not valid UTF-8, which is why Save calls this inside a
// try block.
std::string CodecJSON(const account::CodecPolicy& p) {
  nlohmann::ordered_json j;
  j["codecs"] = p.Codecs();
  j["ptimeMs"] = p.PtimeMs();
  return j.dump();
}

std::string NatJSON(const account::NatPolicy& p) {
  nlohmann::ordered_json j;
  j["rport"] = p.Rport();
  j["keepAliveSeconds"] = p.KeepAliveSeconds();
  j["stunServer"] = p.StunServer();
  return j.dump();
}

// Decodes a JSON object; a member that is absent or null keeps its zero value.
template <class Fn>
base::Status DecodeObject(const std::string& text, Fn&& fn) {
  // Both the parser and the typed reads inside fn report trouble by throwing, so fn has to run
  // within this block for a wrong member type to become a failed status too.
  try {
    const auto j = nlohmann::json::parse(text);
    // Valid JSON such as [1] has to be stopped here: find on an array returns end, so Member would
    // leave every value at zero and the damage would pass for an empty object.
    if (!j.is_object()) return base::Fail(base::Error("not a JSON object"));
    fn(j);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  return {};
}

template <class T>
void Member(const nlohmann::json& j, const char* name, T& out) {
  // get throws when the JSON type does not fit T, for example a string under ptimeMs; DecodeObject
  // turns that into its error.
  if (auto it = j.find(name); it != j.end() && !it->is_null()) out = it->template get<T>();
}

// The unique violation of the one-live-default index: the extended code
// first, then the indexed column SQLite names.
bool IsDefaultConflict(const base::Error& err) {
  const auto* e = base::As<sqlitedb::SqliteError>(err);
  // The code alone would match a violation of any other unique index as well, and Save would then
  // blame the default account for it.
  return e != nullptr && e->extended == SQLITE_CONSTRAINT_UNIQUE &&
         err.Message().find("accounts.is_default_outbound") != std::string::npos;
}

// Rebuilds an account from one row of kColumns.
base::Result<account::SipAccount> Scan(const Row& row) {
  std::string id, label, aor, auth, secret, registrar, transport, codec_json, nat_json, created, updated;
  // These two columns may be NULL, which leaves the optional empty and the account without a proxy
  // or voicemail number.
  std::optional<std::string> proxy, voicemail;
  std::int64_t expires = 0, is_default = 0, enabled = 0;
  if (auto st = row.Scan(id, label, aor, auth, secret, registrar, proxy, transport, expires, codec_json, nat_json,
                         voicemail, is_default, enabled, created, updated);
      !st) {
    return base::Fail(st.error());
  }
  account::Params p;
  p.ID = account::ID(id);
  p.Label = label;
  p.AuthUsername = auth;
  p.Transport = account::Transport(transport);
  // Clamping comes before the narrowing so that an oversized value cannot wrap into a plausible
  // one: 4294967356 would be cast to 60, but is held at 2147483647 instead.
  p.ExpiresSeconds = static_cast<int>(std::clamp<std::int64_t>(expires, INT32_MIN, INT32_MAX));

  auto aor_uri = sipuri::Parse(aor);
  if (!aor_uri) return base::Fail(base::Errorf("account {}: aor: {}", id, aor_uri.error()));
  p.AOR = *aor_uri;
  auto registrar_uri = sipuri::Parse(registrar);
  if (!registrar_uri) return base::Fail(base::Errorf("account {}: registrar: {}", id, registrar_uri.error()));
  p.Registrar = *registrar_uri;
  if (proxy) {
    auto u = sipuri::Parse(*proxy);
    if (!u) return base::Fail(base::Errorf("account {}: outbound proxy: {}", id, u.error()));
    p.OutboundProxy = *u;
  }
  if (voicemail) {
    auto d = dialstring::Parse(*voicemail);
    if (!d) return base::Fail(base::Errorf("account {}: voicemail number: {}", id, d.error()));
    p.VoicemailNumber = *d;
  }
  auto ref = account::NewSecretRef(secret);
  if (!ref) return base::Fail(base::Errorf("account {}: {}", id, ref.error()));
  p.SecretRef = *ref;

  std::vector<std::string> codecs;
  int ptime = 0;
  if (auto st = DecodeObject(codec_json,
                             [&](const nlohmann::json& j) {
                               Member(j, "codecs", codecs);
                               Member(j, "ptimeMs", ptime);
                             });
      !st) {
    return base::Fail(base::Errorf("account {}: codec policy: {}", id, st.error()));
  }
  // Decoding checks only the JSON types. An unknown codec, or the empty list and 0 left by absent
  // members, is judged here by the domain.
  auto codec_policy = account::NewCodecPolicy(codecs, ptime);
  if (!codec_policy) return base::Fail(base::Errorf("account {}: {}", id, codec_policy.error()));
  p.CodecPolicy = *codec_policy;

  bool rport = false;
  int keep_alive = 0;
  std::string stun;
  if (auto st = DecodeObject(nat_json,
                             [&](const nlohmann::json& j) {
                               Member(j, "rport", rport);
                               Member(j, "keepAliveSeconds", keep_alive);
                               Member(j, "stunServer", stun);
                             });
      !st) {
    return base::Fail(base::Errorf("account {}: nat policy: {}", id, st.error()));
  }
  auto nat_policy = account::NewNatPolicy(rport, keep_alive, stun);
  if (!nat_policy) return base::Fail(base::Errorf("account {}: {}", id, nat_policy.error()));
  p.NatPolicy = *nat_policy;

  auto created_at = sqlitedb::ParseTextTime(created);
  if (!created_at) return base::Fail(base::Errorf("account {}: created_at: {}", id, created_at.error()));
  p.CreationTime = *created_at;
  auto updated_at = sqlitedb::ParseTextTime(updated);
  if (!updated_at) return base::Fail(base::Errorf("account {}: updated_at: {}", id, updated_at.error()));
  p.LastChangeTime = *updated_at;

  // Any stored number other than 1 counts as false, for both flags.
  p.DefaultOutbound = is_default == 1;
  p.Enabled = enabled == 1;
  // The label and the other values copied unparsed are left to this last check. Its error goes up
  // as it is, without the "account <id>" prefix that the steps above add.
  return account::SipAccount::Reconstitute(p);
}

}  // namespace

Store::Store(std::shared_ptr<sqlitedb::Database> db, std::shared_ptr<shared::port::Clock> clock, base::Logger log)
    : db_(std::move(db)), clock_(std::move(clock)), log_(std::move(log)) {}

base::Status Store::Save(const base::Context& ctx, const account::SipAccount& a) {
  const std::string& id = a.ID().String();
  // An optional left empty is bound as NULL, so saving an account whose proxy was removed also
  // clears the old value in the row.
  std::optional<std::string> proxy, voicemail;
  if (auto u = a.OutboundProxy()) proxy = u->String();
  if (auto d = a.VoicemailNumber()) voicemail = d->String();
  std::string codec_json, nat_json;
  // A policy that cannot be encoded ends in a failed status before any statement runs, instead of
  // an exception leaving Save.
  try {
    codec_json = CodecJSON(a.CodecPolicy());
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("accountsqlite: codec policy: {}", base::Error(e.what())));
  }
  try {
    nat_json = NatJSON(a.NatPolicy());
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("accountsqlite: nat policy: {}", base::Error(e.what())));
  }
  // The order must be that of kColumns. Two text values swapped here would still bind without an
  // SQL error and land in each other's columns.
  const Value params[] = {id,
                          a.Label(),
                          a.AOR().String(),
                          a.AuthUsername(),
                          a.SecretRef().String(),
                          a.Registrar().String(),
                          proxy,
                          a.Transport().String(),
                          a.ExpiresSeconds(),
                          codec_json,
                          nat_json,
                          voicemail,
                          a.DefaultOutbound(),
                          a.Enabled(),
                          sqlitedb::FormatTextTime(a.CreationTime()),
                          sqlitedb::FormatTextTime(a.LastChangeTime())};
  auto changed = From(ctx, *db_).Exec(ctx, kUpsert, params);
  if (!changed) {
    // The domain's error replaces SQLite's here, so callers can test for ErrDefaultTaken without
    // knowing about the database.
    if (IsDefaultConflict(changed.error())) {
      return base::Fail(base::Errorf("accountsqlite: save {}: {}", id, account::ErrDefaultTaken));
    }
    return base::Fail(base::Errorf("accountsqlite: save {}: {}", id, changed.error()));
  }
  // An insert or a live update changes one row. Zero means the identifier belongs to a deleted
  // row: the conflict clause's WHERE then skips the update without raising an error.
  if (*changed == 0) return base::Fail(base::Errorf("accountsqlite: save {} (deleted): {}", id, ErrNotFound));
  return {};
}

base::Result<account::SipAccount> Store::ByID(const base::Context& ctx, const account::ID& id) {
  auto row = From(ctx, *db_).QueryRow(ctx, kByID, {id.String()});
  if (!row) {
    // Only a missing row becomes ErrNotFound. Other query failures, and a row that Scan refuses
    // below, keep their own error, so a damaged account is not mistaken for an absent one.
    if (base::Is(row.error(), sqlitedb::ErrNoRows)) {
      return base::Fail(base::Errorf("account {}: {}", id.String(), ErrNotFound));
    }
    return base::Fail(base::Errorf("accountsqlite: by id {}: {}", id.String(), row.error()));
  }
  auto a = Scan(*row);
  if (!a) return base::Fail(base::Errorf("accountsqlite: by id {}: {}", id.String(), a.error()));
  return a;
}

base::Result<std::vector<account::SipAccount>> Store::List(const base::Context& ctx) { return Query(ctx, false); }

base::Result<std::vector<account::SipAccount>> Store::AllEnabled(const base::Context& ctx) {
  return Query(ctx, true);
}

base::Result<std::vector<account::SipAccount>> Store::Query(const base::Context& ctx, bool enabled_only) {
  // The whole result is read before it is returned, so a stepping failure
  // shows as a failed query.
  auto rows = From(ctx, *db_).Query(ctx, enabled_only ? kListEnabled : kList);
  if (!rows) return base::Fail(base::Errorf("accountsqlite: list: {}", rows.error()));
  std::vector<account::SipAccount> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto a = Scan(row);
    if (!a) {
      // Scan gave no account to ask, so the identifier is taken straight from the first column.
      const std::string id = row.TextAt(0);
      log_.Warn("accountsqlite: stored account skipped", {{"id", id}, {"err", a.error()}});
      continue;
    }
    out.push_back(std::move(*a));
  }
  return out;
}

base::Status Store::Delete(const base::Context& ctx, const account::ID& id) {
  auto changed = From(ctx, *db_).Exec(ctx, "UPDATE accounts SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL",
                                      {sqlitedb::FormatTextTime(clock_->Now()), id.String()});
  if (!changed) return base::Fail(base::Errorf("accountsqlite: delete {}: {}", id.String(), changed.error()));
  // Zero covers both an unknown identifier and one already deleted. The deleted_at condition also
  // keeps a second call from overwriting the first deletion time.
  if (*changed == 0) return base::Fail(base::Errorf("account {}: {}", id.String(), ErrNotFound));
  return {};
}

}  // namespace tovu::accountsqlite
