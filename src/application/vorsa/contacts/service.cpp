/*
 * Carries out address book changes and lookups against the stores in Deps. A contact or group
 * change takes mu_, loads or builds the domain object, writes it through tx and publishes its
 * events once the write has succeeded; where names or methods may have changed, invalidate runs
 * before the events go out. ResolvePeer answers from a cached index guarded by ixMu_ instead of
 * mu_, so a lookup does not wait for a running change. UoW, Bus and Avatars may be null and are
 * checked, while Repo, Groups, Clock and IDs are used unchecked and must be set.
 */
#include "application/vorsa/contacts/service.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace tovu::contacts {

namespace sport = shared::port;
namespace vport = vorsa::port;
using contact::Contact;
using contact::Group;

namespace {

// Steps by the decoded width of each character, so the cut falls between characters and not inside
// one. Text shorter than n comes back whole.
std::string FirstRunes(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s.substr(at)).width;
  return std::string(s.substr(0, at));
}

// Puts the position in both the text and a MethodError payload, so an editor can find the refused
// row with base::As instead of parsing the message.
base::Error MethodFailure(int position, const base::Error& cause) {
  return base::Errorf("method {}: {}", position, cause).WithPayload(MethodError{position});
}

}  // namespace

Service::Service(Deps deps) : d_(std::move(deps)) {}

// ---------------------------------------------------------------- internals

base::Status Service::tx(const Context& ctx, const sport::UnitOfWork::TxFunc& fn) {
  // Without a unit of work the function runs directly on the caller's context, and several writes
  // in it would not be undone together.
  if (d_.UoW) return d_.UoW->WithinTx(ctx, fn);
  return fn(ctx);
}

// Raising gen_ matters as much as dropping the index: it tells a ResolvePeer that is still
// building from older entries not to store its result.
void Service::invalidate() {
  std::lock_guard lock(ixMu_);
  ix_.reset();
  ++gen_;
}

// Change methods call this while holding mu_, which is not recursive. A handler that runs on the
// publishing thread may look things up, but calling another change method from it would deadlock.
void Service::publish(std::vector<shared::EventPtr> events) {
  if (!d_.Bus) return;
  for (auto& e : events) d_.Bus->Publish(std::move(e));
}

base::Result<std::vector<contact::Method>> Service::buildMethods(const std::vector<MethodInput>& in) {
  return buildMethodsWith(in, *d_.IDs);
}

// Works in passes: canonicalise and drop blanks and duplicates, pick one primary per kind, then
// create the methods. Input order is kept, and the first bad entry ends the call with its
// position.
base::Result<std::vector<contact::Method>> Service::buildMethodsWith(const std::vector<MethodInput>& in,
                                                                     const sport::IDGenerator& ids) {
  struct Kept {
    contact::Kind kind;
    std::string value;
    bool marked;
  };
  std::vector<Kept> kept;
  std::set<std::string> seen;
  int position = 0;
  for (const MethodInput& m : in) {
    ++position;
    // Tested before the kind is parsed, so an empty row with an unknown kind is skipped, not
    // refused. The position has already moved on, so blanks count: a bad third row after a blank
    // first one is reported as method 3.
    if (base::TrimSpace(m.Value).empty()) continue;
    auto kind = contact::ParseKind(m.Kind);
    if (!kind) return base::Fail(MethodFailure(position, base::Errorf("{}: {}", contact::ErrMethodValue, kind.error())));
    auto value = contact::CanonicalValue(*kind, m.Value);
    if (!value) return base::Fail(MethodFailure(position, value.error()));
    // The key comes from the canonical value, so two spellings of one number collide. The first
    // one stays, and a primary mark on the dropped one goes with it.
    if (!seen.insert(contact::KeyOf(*kind, *value)).second) continue;
    kept.push_back({*kind, std::move(*value), m.Primary});
  }
  std::vector<bool> primary(kept.size(), false);
  std::set<std::string> done;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The first marked entry of a kind wins. With tel 200 and tel 300 both marked, 200 enters
    // "tel" in done and 300 stays secondary.
    if (kept[i].marked && done.insert(kept[i].kind.String()).second) primary[i] = true;
  }
  // Kinds still absent from done had no marked entry, so their first entry becomes primary. This
  // must follow the pass above, or an unmarked first entry would beat a marked later one.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (done.insert(kept[i].kind.String()).second) primary[i] = true;
  }
  std::vector<contact::Method> out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Ids are drawn anew on each call, so an edit renews the method ids even when the values stay
    // the same.
    auto m = contact::NewMethod(contact::MethodID(ids.NewID()), kept[i].kind, kept[i].value, primary[i]);
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

base::Result<contact::Params> Service::params(const Context& ctx, const contact::ID& id, const Input& in) {
  auto methods = buildMethods(in.Methods);
  if (!methods) return base::Fail(methods.error());
  contact::Params p;
  p.ID = id;
  p.Name = in.Name;
  p.Org = in.Org;
  p.Note = in.Note;
  p.Favorite = in.Favorite;
  p.Methods = std::move(*methods);
  // A blank group leaves p.Group at its default, meaning no group; other text must parse as an id
  // and be found in the store.
  std::string_view group = base::TrimSpace(in.Group);
  if (!group.empty()) {
    auto gid = contact::ParseGroupID(group);
    if (!gid) return base::Fail(gid.error());
    auto g = d_.Groups->GroupByID(ctx, *gid);
    if (!g) return base::Fail(base::Errorf("group {}: {}", group, contact::ErrGroupNotFound));
    p.Group = *gid;
  }
  return p;
}

base::Result<Contact> Service::byID(const Context& ctx, std::string_view id) {
  std::string_view text = base::TrimSpace(id);
  auto parsed = contact::ParseID(text);
  // Text that cannot be an id is reported as not found, so callers handle one error for both
  // malformed and unknown ids.
  if (!parsed) return base::Fail(base::Errorf("contact {}: {}", base::Quote(text), sport::ErrNotFound));
  return d_.Repo->ByID(ctx, *parsed);
}

base::Result<Group> Service::groupByID(const Context& ctx, std::string_view id) {
  std::string_view text = base::TrimSpace(id);
  auto parsed = contact::ParseGroupID(text);
  if (!parsed) return base::Fail(base::Errorf("group {}: {}", base::Quote(text), contact::ErrGroupNotFound));
  auto g = d_.Groups->GroupByID(ctx, *parsed);
  // Turns the store's general not-found into the group's own error. Other store failures pass
  // through unchanged.
  if (!g && base::Is(g.error(), sport::ErrNotFound)) {
    return base::Fail(base::Errorf("group {}: {}", text, contact::ErrGroupNotFound));
  }
  return g;
}

// The caller must hold mu_: the order is read and the group saved in separate steps, and two calls
// at once could pick the same order.
base::Result<Group> Service::createGroup(const Context& ctx, std::string_view name) {
  auto all = d_.Groups->Groups(ctx);
  if (!all) return base::Fail(all.error());
  int order = 0;
  if (!all->empty()) {
    // One past the highest order, not the count, so gaps left by deleted groups do no harm: orders
    // 0 and 4 give 5, and an empty list gives 0.
    order = std::ranges::max(*all, {}, &Group::SortOrder).SortOrder() + 1;
  }
  auto g = contact::NewGroup(contact::GroupID(d_.IDs->NewID()), name, order, d_.Clock->Now());
  if (!g) return base::Fail(g.error());
  auto saved = tx(ctx, [&](const Context& c) { return d_.Groups->SaveGroup(c, *g); });
  if (!saved) return base::Fail(saved.error());
  return g;
}

// Best effort: a failure is logged and not returned, because callers have already settled their
// own result and a leftover file must not change it.
void Service::dropAvatar(const Context& ctx, const contact::Avatar& name) {
  if (name.IsZero() || !d_.Avatars) return;
  if (auto st = d_.Avatars->DeleteAvatar(ctx, name); !st) {
    d_.Log.Warn("contact picture left on disk", {{"picture", name.String()}, {"err", st.error()}});
  }
}

// ---------------------------------------------------------------- contacts

base::Result<std::string> Service::Create(const Context& ctx, const Input& in) {
  std::lock_guard lock(mu_);
  contact::ID id(d_.IDs->NewID());
  auto p = params(ctx, id, in);
  if (!p) return base::Fail(p.error());
  auto c = contact::New(*p, d_.Clock->Now());
  if (!c) return base::Fail(c.error());
  if (auto st = tx(ctx, [&](const Context& t) { return d_.Repo->Save(t, *c); }); !st) return base::Fail(st.error());
  // The index goes after the commit and before the events, so a handler that looks up the new
  // contact finds it.
  invalidate();
  publish(c->DrainEvents());
  d_.Log.Info("contact created", {{"contact", id.String()}});
  return id.String();
}

base::Status Service::Update(const Context& ctx, std::string_view id, const Input& in) {
  std::lock_guard lock(mu_);
  auto c = byID(ctx, id);
  if (!c) return base::Fail(c.error());
  auto p = params(ctx, c->ID(), in);
  if (!p) return base::Fail(p.error());
  // Input carries no picture, so the current one is copied over; otherwise the edit would hand
  // Update an empty avatar.
  p->Avatar = c->Avatar();
  (void)c->DrainEvents();
  if (auto st = c->Update(*p, d_.Clock->Now()); !st) return st;
  if (auto st = tx(ctx, [&](const Context& t) { return d_.Repo->Save(t, *c); }); !st) return st;
  invalidate();
  publish(c->DrainEvents());
  d_.Log.Info("contact updated", {{"contact", c->ID().String()}});
  return {};
}

base::Status Service::SetFavorite(const Context& ctx, std::string_view id, bool favorite) {
  std::lock_guard lock(mu_);
  auto c = byID(ctx, id);
  if (!c) return base::Fail(c.error());
  (void)c->DrainEvents();
  auto now = d_.Clock->Now();
  if (c->Favorite() != favorite) c->SetFavorite(favorite, now);
  // The drained events decide whether to write: none means nothing changed, so there is neither a
  // save nor an announcement. The index stays, because its entries hold id, name, kind and value
  // but not the favourite flag.
  auto events = c->DrainEvents();
  if (events.empty()) return {};
  if (auto st = tx(ctx, [&](const Context& t) { return d_.Repo->Save(t, *c); }); !st) return st;
  publish(std::move(events));
  return {};
}

base::Status Service::Delete(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  auto c = byID(ctx, id);
  if (!c) return base::Fail(c.error());
  if (auto st = tx(ctx, [&](const Context& t) { return d_.Repo->Delete(t, c->ID()); }); !st) return st;
  auto event = std::make_shared<contact::EventContactDeleted>(c->ID(), d_.Clock->Now());
  // The picture goes after the contact's removal has succeeded, so a failed delete leaves the
  // contact with its file.
  dropAvatar(ctx, c->Avatar());
  invalidate();
  publish({event});
  d_.Log.Info("contact deleted", {{"contact", c->ID().String()}});
  return {};
}

base::Status Service::SetAvatar(const Context& ctx, std::string_view id, std::span<const std::uint8_t> bytes) {
  // Checked before the lock and the id, so a missing store is reported even for a malformed id.
  if (!d_.Avatars) return base::Fail(ErrNoPictureStore);
  std::lock_guard lock(mu_);
  auto c = byID(ctx, id);
  if (!c) return base::Fail(c.error());
  auto name = contact::NewAvatar(c->ID(), bytes);
  if (!name) return base::Fail(name.error());
  // An equal name means this picture is already set, so nothing is written or published.
  if (*name == c->Avatar()) return {};
  const contact::Avatar old = c->Avatar();
  // The new file is written before the contact is saved, so a saved contact does not name a file
  // still to come. If a later step fails, the new file is removed and the old one is untouched.
  if (auto st = d_.Avatars->PutAvatar(ctx, *name, bytes); !st) return st;
  (void)c->DrainEvents();
  if (auto st = c->SetAvatar(*name, d_.Clock->Now()); !st) {
    dropAvatar(ctx, *name);
    return st;
  }
  if (auto st = tx(ctx, [&](const Context& t) { return d_.Repo->Save(t, *c); }); !st) {
    dropAvatar(ctx, *name);
    return st;
  }
  // The old picture goes last, once the saved contact no longer refers to it.
  dropAvatar(ctx, old);
  publish(c->DrainEvents());
  d_.Log.Info("contact picture set", {{"contact", c->ID().String()}});
  return {};
}

base::Status Service::RemoveAvatar(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  auto c = byID(ctx, id);
  if (!c) return base::Fail(c.error());
  if (c->Avatar().IsZero()) return {};
  const contact::Avatar old = c->Avatar();
  (void)c->DrainEvents();
  c->ClearAvatar(d_.Clock->Now());
  if (auto st = tx(ctx, [&](const Context& t) { return d_.Repo->Save(t, *c); }); !st) return st;
  dropAvatar(ctx, old);
  publish(c->DrainEvents());
  d_.Log.Info("contact picture removed", {{"contact", c->ID().String()}});
  return {};
}

// ---------------------------------------------------------------- reading

base::Result<Contact> Service::Get(const Context& ctx, std::string_view id) { return byID(ctx, id); }

base::Result<vport::ContactPage> Service::List(const Context& ctx, vport::ContactQuery q) {
  // Cuts the text to kMaxSearchChars characters, not bytes, before the store sees it.
  q.Text = FirstRunes(q.Text, kMaxSearchChars);
  return d_.Repo->List(ctx, q);
}

base::Result<std::vector<Group>> Service::Groups(const Context& ctx) { return d_.Groups->Groups(ctx); }

// ---------------------------------------------------------------- groups

base::Result<std::string> Service::CreateGroup(const Context& ctx, std::string_view name) {
  std::lock_guard lock(mu_);
  auto g = createGroup(ctx, name);
  if (!g) return base::Fail(g.error());
  publish({std::make_shared<contact::EventGroupsChanged>(g->ID(), d_.Clock->Now())});
  return g->ID().String();
}

base::Status Service::RenameGroup(const Context& ctx, std::string_view id, std::string_view name) {
  std::lock_guard lock(mu_);
  auto g = groupByID(ctx, id);
  if (!g) return base::Fail(g.error());
  // Rename changes the loaded copy; the book changes at the save below, so a failure at either
  // step leaves the stored group as it was.
  if (auto st = g->Rename(name, d_.Clock->Now()); !st) return st;
  if (auto st = tx(ctx, [&](const Context& t) { return d_.Groups->SaveGroup(t, *g); }); !st) return st;
  publish({std::make_shared<contact::EventGroupsChanged>(g->ID(), d_.Clock->Now())});
  return {};
}

base::Status Service::DeleteGroup(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  auto g = groupByID(ctx, id);
  if (!g) return base::Fail(g.error());
  if (auto st = tx(ctx, [&](const Context& t) { return d_.Groups->DeleteGroup(t, g->ID()); }); !st) return st;
  publish({std::make_shared<contact::EventGroupsChanged>(g->ID(), d_.Clock->Now())});
  return {};
}

void Service::Cleared() {
  invalidate();
  // An empty group id stands for no particular group, since the whole book changed.
  publish({std::make_shared<contact::EventGroupsChanged>(contact::GroupID(), d_.Clock->Now())});
}

// ---------------------------------------------------------------- caller names

std::optional<vport::ContactRef> Service::ResolvePeer(const Context& ctx, std::string_view peer) {
  std::shared_ptr<const contact::Index> ix;
  std::uint64_t gen = 0;
  {
    // Index and generation are copied under one lock so that they belong together. The shared
    // pointer keeps this index alive if invalidate drops it during the lookup.
    std::lock_guard lock(ixMu_);
    ix = ix_;
    gen = gen_;
  }
  if (!ix) {
    // Read with no lock of this class held, so a slow store does not hold up invalidate. On
    // failure nothing is cached and the next lookup tries again.
    auto entries = d_.Repo->Entries(ctx);
    if (!entries) {
      d_.Log.Warn("contacts: resolver index unavailable", {{"err", entries.error()}});
      return std::nullopt;
    }
    ix = std::make_shared<const contact::Index>(contact::NewIndex(*entries));
    std::lock_guard lock(ixMu_);
    // Stored when no change was committed meanwhile. If gen was 4 and invalidate raised gen_ to 5
    // during the read, the entries may be old: this lookup still uses them, but later ones build
    // afresh.
    if (gen_ == gen) ix_ = ix;
  }
  auto m = ix->Resolve(peer);
  if (!m) return std::nullopt;
  return vport::ContactRef{m->Contact.String(), m->Name};
}

}  // namespace tovu::contacts
