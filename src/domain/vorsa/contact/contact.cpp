// The contact aggregate and contact groups.
#include <algorithm>
#include <iterator>
#include <set>

#include "base/format.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/contact/internal.hpp"

namespace tovu::contact {
namespace {

// Each rule ties a field's error to its length limit. The errors are held by address, which works
// in a constexpr because they are namespace-scope objects that live for the whole program.
constexpr detail::TextRule kNameRule{&ErrName, kMaxNameChars, true, false};
constexpr detail::TextRule kOrgRule{&ErrOrganization, kMaxOrgChars, false, false};
constexpr detail::TextRule kNoteRule{&ErrNote, kMaxNoteChars, false, true};
constexpr detail::TextRule kGroupNameRule{&ErrGroupName, kMaxGroupNameChars, true, false};

// Checks the list as a whole: 1 to 20 methods, no repeated id, no repeated kind and key, and
// exactly one primary for each kind present. The first fault found is returned.
base::Status checkMethods(const std::vector<Method>& methods) {
  if (methods.empty()) {
    return base::Fail(
        base::Errorf("{}: {}: {}", ErrValidation, ErrMethods, ErrNoMethods));
  }
  if (methods.size() > static_cast<std::size_t>(kMaxMethods)) {
    return base::Fail(base::Errorf("{}: {}: {} (at most {})", ErrValidation, ErrMethods,
                                   methods.size(), kMaxMethods));
  }
  std::set<std::string> ids;
  std::set<std::string> keys;
  // Kinds in order of first appearance, with their count of primaries.
  std::vector<std::pair<std::string, int>> primaries;
  for (const Method& m : methods) {
    if (m.ID().IsZero()) {
      return base::Fail(base::Errorf("{}: {}: one without identity", ErrValidation, ErrMethods));
    }
    if (!ids.insert(m.ID().String()).second) {
      return base::Fail(
          base::Errorf("{}: {}: {} twice", ErrValidation, ErrMethods, m.ID().String()));
    }
    // Compares through KeyOf, not the raw value, so two spellings that yield the same key count as
    // duplicates even under different ids.
    if (!keys.insert(KeyOf(m.Kind(), m.Value())).second) {
      return base::Fail(base::Errorf("{}: {}: {} {} twice", ErrValidation, ErrMethods,
                                     m.Kind().String(), base::Quote(m.Value())));
    }
    auto it = std::find_if(primaries.begin(), primaries.end(),
                           [&](const auto& p) { return p.first == m.Kind().String(); });
    if (it == primaries.end()) {
      // A kind is entered with count 0 even if this method is not primary. A primary sip with a
      // lone non-primary tel therefore fails below with "0 primary tel".
      primaries.emplace_back(m.Kind().String(), 0);
      it = std::prev(primaries.end());
    }
    if (m.Primary()) ++it->second;
  }
  // Runs after the loop because a later method may still supply the primary. The vector keeps list
  // order, so the first faulty kind is the one reported.
  for (const auto& [kind, count] : primaries) {
    if (count != 1) {
      return base::Fail(base::Errorf("{}: {}: {} primary {} (want exactly one)", ErrValidation,
                                     ErrMethods, count, kind));
    }
  }
  return {};
}

struct Cleaned {
  std::string name;
  std::string org;
  std::string note;
};

// The contact checks, in their fixed order; the first failure wins.
base::Result<Cleaned> validate(const Params& p) {
  // The parsed id is dropped: parsing leaves the text unchanged, so callers store p.ID itself.
  if (auto id = ParseID(p.ID.String()); !id) return base::Fail(id.error());
  Cleaned c;
  auto name = detail::cleanText(p.Name, kNameRule);
  if (!name) return base::Fail(name.error());
  auto org = detail::cleanText(p.Org, kOrgRule);
  if (!org) return base::Fail(org.error());
  auto note = detail::cleanText(p.Note, kNoteRule);
  if (!note) return base::Fail(note.error());
  // An empty group means no group and skips the check; other text must parse as an id. The avatar
  // below is treated likewise.
  if (!p.Group.IsZero()) {
    if (auto g = ParseGroupID(p.Group.String()); !g) return base::Fail(g.error());
  }
  if (auto st = checkMethods(p.Methods); !st) return base::Fail(st.error());
  if (!p.Avatar.IsZero()) {
    // Checked against this contact's id as well, so it relies on p.ID having passed above.
    if (auto st = detail::checkAvatarFor(p.Avatar, p.ID); !st) return base::Fail(st.error());
  }
  return Cleaned{std::move(*name), std::move(*org), std::move(*note)};
}

// Returns the cleaned name, the only part that may differ from the input. Zero is a valid sort
// order; negative numbers are refused.
base::Result<std::string> cleanGroup(const GroupID& id, std::string_view name, int sortOrder) {
  if (auto g = ParseGroupID(id.String()); !g) return base::Fail(g.error());
  auto cleaned = detail::cleanText(name, kGroupNameRule);
  if (!cleaned) return base::Fail(cleaned.error());
  if (sortOrder < 0) {
    return base::Fail(base::Errorf("{}: group sort order {}", ErrValidation, sortOrder));
  }
  return cleaned;
}

}  // namespace

// ---------------------------------------------------------------- Contact

base::Result<Contact> Reconstitute(const Params& p) {
  // Nothing is built until every check has passed. The three texts come from the cleaned copy and
  // all else from p, so stored text may come back changed by cleaning.
  auto c = validate(p);
  if (!c) return base::Fail(c.error());
  Contact out;
  out.id_ = p.ID;
  out.name_ = std::move(c->name);
  out.org_ = std::move(c->org);
  out.note_ = std::move(c->note);
  out.favorite_ = p.Favorite;
  out.group_ = p.Group;
  out.avatar_ = p.Avatar;
  out.methods_ = p.Methods;
  out.creationTime_ = p.CreationTime;
  out.lastChangeTime_ = p.LastChangeTime;
  return out;
}

base::Result<Contact> New(const Params& p, Time now) {
  // Both times given by the caller are overwritten, so a new contact starts with equal creation
  // and change times.
  Params stamped = p;
  stamped.CreationTime = now;
  stamped.LastChangeTime = now;
  auto c = Reconstitute(stamped);
  if (!c) return c;
  // Queued only after the checks, so a refused contact leaves no event.
  c->pending_.push_back(std::make_shared<EventContactCreated>(c->id_, now));
  return c;
}

std::optional<Method> Contact::Primary(const Kind& kind) const {
  // checkMethods guarantees one primary for each kind present, so an empty result means that the
  // contact has no method of this kind.
  for (const Method& m : methods_) {
    if (m.Kind() == kind && m.Primary()) return m;
  }
  return std::nullopt;
}

std::string Contact::SortKey() const { return Fold(name_); }

// The single place where a change is stamped and its event queued. Mutators call it after setting
// their field, and never on a refused or no-op call.
void Contact::touch(Time now) {
  lastChangeTime_ = now;
  pending_.push_back(std::make_shared<EventContactUpdated>(id_, now));
}

base::Status Contact::Update(const Params& p, Time now) {
  // Compared before validation, so a different id is reported as such even if other data is bad
  // too.
  if (p.ID != id_) {
    return base::Fail(base::Errorf("{}: contact id {} cannot change to {}", ErrValidation,
                                   id_.String(), p.ID.String()));
  }
  // Validation comes before the first assignment, so a failed update leaves the contact as it was.
  // The times in p are ignored: creation time stays and the change time comes from now.
  auto c = validate(p);
  if (!c) return base::Fail(c.error());
  name_ = std::move(c->name);
  org_ = std::move(c->org);
  note_ = std::move(c->note);
  favorite_ = p.Favorite;
  group_ = p.Group;
  avatar_ = p.Avatar;
  methods_ = p.Methods;
  touch(now);
  return {};
}

void Contact::SetFavorite(bool favorite, Time now) {
  if (favorite == favorite_) return;
  favorite_ = favorite;
  touch(now);
}

base::Status Contact::MoveToGroup(const GroupID& group, Time now) {
  // An empty group takes the contact out of its group. Whether the group exists is not checked
  // here, only the form of its id.
  if (!group.IsZero()) {
    if (auto g = ParseGroupID(group.String()); !g) return base::Fail(g.error());
  }
  if (group == group_) return {};
  group_ = group;
  touch(now);
  return {};
}

// The type needs its namespace because, inside Contact, plain Avatar names the accessor.
base::Status Contact::SetAvatar(const contact::Avatar& avatar, Time now) {
  if (avatar.IsZero()) {
    return base::Fail(base::Errorf("{}: {}: an empty picture; ClearAvatar removes one",
                                   ErrValidation, ErrPicture));
  }
  if (auto st = detail::checkAvatarFor(avatar, id_); !st) return st;
  // NewAvatar names the same picture alike, so setting it again for this contact ends here without
  // an event.
  if (avatar == avatar_) return {};
  avatar_ = avatar;
  touch(now);
  return {};
}

void Contact::ClearAvatar(Time now) {
  if (avatar_.IsZero()) return;
  avatar_ = contact::Avatar();
  touch(now);
}

// Leaves the fields and the change time alone. Each call queues another event, so call it once per
// deletion.
void Contact::MarkDeleted(Time now) {
  pending_.push_back(std::make_shared<EventContactDeleted>(id_, now));
}

// Hands over the events in the order they were recorded and leaves the queue empty, so a second
// call returns nothing. Copies of a contact carry the queue along; drain only one of them, or the
// events go out twice.
std::vector<EventPtr> Contact::DrainEvents() {
  std::vector<EventPtr> out;
  out.swap(pending_);
  return out;
}

// ---------------------------------------------------------------- Group

base::Result<Group> ReconstituteGroup(const GroupID& id, std::string_view name, int sortOrder,
                                      Time creationTime, Time lastChangeTime) {
  auto cleaned = cleanGroup(id, name, sortOrder);
  if (!cleaned) return base::Fail(cleaned.error());
  Group g;
  g.id_ = id;
  g.name_ = std::move(*cleaned);
  g.sortOrder_ = sortOrder;
  g.creationTime_ = creationTime;
  g.lastChangeTime_ = lastChangeTime;
  return g;
}

// Groups keep no event queue, so unlike New this records nothing.
base::Result<Group> NewGroup(const GroupID& id, std::string_view name, int sortOrder, Time now) {
  return ReconstituteGroup(id, name, sortOrder, now, now);
}

std::string Group::NameKey() const { return Fold(name_); }

base::Status Group::Rename(std::string_view name, Time now) {
  auto cleaned = detail::cleanText(name, kGroupNameRule);
  if (!cleaned) return base::Fail(cleaned.error());
  // Compares the cleaned text itself, not NameKey, so a new spelling with the same key still
  // counts as a change. Uniqueness among groups is not checked here.
  if (*cleaned == name_) return {};
  name_ = std::move(*cleaned);
  lastChangeTime_ = now;
  return {};
}

}  // namespace tovu::contact
