// The address book's domain: contacts with their ways to reach them (SIP,
// phone, e-mail), contact groups, picture file names, the contact events, and
// the text keys built from names and numbers (folding, the caller-ID index,
// search preparation). Pure values: no I/O, no locks; the owner serialises
// access to an aggregate and supplies the current time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "domain/shared/shared.hpp"

namespace tovu::contact {

using Time = std::chrono::system_clock::time_point;

inline const base::Sentinel ErrValidation{"contact: validation"};
inline const base::Sentinel ErrName{"contact: name"};
inline const base::Sentinel ErrOrganization{"contact: organization"};
inline const base::Sentinel ErrNote{"contact: note"};
inline const base::Sentinel ErrGroupName{"contact: group name"};
inline const base::Sentinel ErrMethods{"contact: methods"};
// The empty list, told apart from the other method faults: the person has
// to add one, not remove one.
inline const base::Sentinel ErrNoMethods{"a contact needs at least one"};
inline const base::Sentinel ErrMethodValue{"contact: method value"};
inline const base::Sentinel ErrPicture{"contact: picture"};
inline const base::Sentinel ErrPictureTooLarge{"contact: picture too large"};
// Returned by the contact store and the contact service, not by this package.
inline const base::Sentinel ErrGroupNameTaken{"contact: another group has this name"};
inline const base::Sentinel ErrGroupNotFound{"contact: group not found"};

inline constexpr int kMaxNameChars = 128;
inline constexpr int kMaxOrgChars = 128;
inline constexpr int kMaxNoteChars = 2000;
inline constexpr int kMaxGroupNameChars = 64;
inline constexpr int kMaxMethods = 20;
inline constexpr std::size_t kMaxSipValueBytes = 256;
inline constexpr std::size_t kMaxEmailBytes = 254;
inline constexpr std::size_t kMaxPictureBytes = 1048576;
inline constexpr int kMaxPictureSide = 1024;

// ---------------------------------------------------------------- identifiers
//
// Identifier texts. Any text can be held (stored rows and forms carry them
// as they came); the Parse functions and the aggregate checks accept only
// strict ULID texts and keep them unchanged.

namespace detail {
template <class Tag>
class Text {
 public:
  Text() = default;
  explicit Text(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }

  friend bool operator==(const Text&, const Text&) = default;
  friend auto operator<=>(const Text&, const Text&) = default;

 private:
  std::string text_;
};
struct IDTag;
struct GroupIDTag;
struct MethodIDTag;
struct AvatarTag;
}  // namespace detail

using ID = detail::Text<detail::IDTag>;
using GroupID = detail::Text<detail::GroupIDTag>;
using MethodID = detail::Text<detail::MethodIDTag>;

base::Result<ID> ParseID(std::string_view text);
base::Result<GroupID> ParseGroupID(std::string_view text);
base::Result<MethodID> ParseMethodID(std::string_view text);

// ---------------------------------------------------------------- methods

// "sip", "tel" or "email". Held as text: NewMethod keeps the kind exactly as
// passed, so callers pass the canonical kind ParseKind returns.
class Kind {
 public:
  Kind() = default;
  explicit Kind(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  friend bool operator==(const Kind&, const Kind&) = default;

 private:
  std::string text_;
};

inline const Kind KindSip{"sip"};
inline const Kind KindTel{"tel"};
inline const Kind KindEmail{"email"};

// Trims and lower-cases; anything but sip, tel or email fails.
base::Result<Kind> ParseKind(std::string_view text);

// One way to reach a contact. Only NewMethod makes a non-empty one.
class Method {
 public:
  Method() = default;

  const MethodID& ID() const { return id_; }
  const contact::Kind& Kind() const { return kind_; }
  const std::string& Value() const { return value_; }
  bool Primary() const { return primary_; }
  // The identity key: two methods of one contact are the same when kind and
  // key are equal.
  std::string Key() const;

  friend bool operator==(const Method&, const Method&) = default;

 private:
  friend base::Result<Method> NewMethod(const MethodID&, const contact::Kind&, std::string_view,
                                        bool);
  MethodID id_;
  contact::Kind kind_;
  std::string value_;
  bool primary_ = false;
};

base::Result<Method> NewMethod(const MethodID& id, const Kind& kind, std::string_view value,
                               bool primary);

// The canonical form of a method value: a SIP URI text or a bare number for
// sip, a dial string for tel, a bare e-mail address otherwise.
base::Result<std::string> CanonicalValue(const Kind& kind, std::string_view value);

// "kind|key": equal texts mean the same method.
std::string KeyOf(const Kind& kind, std::string_view value);

// ---------------------------------------------------------------- pictures

// The file name of a contact picture: "<lower-case contact id>-<16 hex>.png"
// or ".gif". Only names of this exact form ever reach the picture folder.
using Avatar = detail::Text<detail::AvatarTag>;

// Checks the picture (size, format, sides read from the header before any
// pixel is decoded, then a full decode) and names its file.
base::Result<Avatar> NewAvatar(const ID& contact, std::span<const std::uint8_t> bytes);

// Checks the file-name form.
base::Result<Avatar> ParseAvatar(std::string_view text);

// ---------------------------------------------------------------- groups

class Group {
 public:
  Group() = default;

  const GroupID& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  int SortOrder() const { return sortOrder_; }
  Time CreationTime() const { return creationTime_; }
  Time LastChangeTime() const { return lastChangeTime_; }
  // The key under which group names must be unique.
  std::string NameKey() const;

  // No-op when the cleaned name equals the current one.
  base::Status Rename(std::string_view name, Time now);

 private:
  friend base::Result<Group> ReconstituteGroup(const GroupID&, std::string_view, int, Time, Time);
  GroupID id_;
  std::string name_;
  int sortOrder_ = 0;
  Time creationTime_{};
  Time lastChangeTime_{};
};

base::Result<Group> NewGroup(const GroupID& id, std::string_view name, int sortOrder, Time now);
base::Result<Group> ReconstituteGroup(const GroupID& id, std::string_view name, int sortOrder,
                                      Time creationTime, Time lastChangeTime);

// ---------------------------------------------------------------- events

using shared::DomainEvent;
using shared::EventPtr;

struct EventContactCreated final : DomainEvent {
  contact::ID ContactID;
  Time At;
  EventContactCreated(contact::ID id, Time at) : ContactID(std::move(id)), At(at) {}
  std::string_view EventName() const override { return "contact:created"; }
  Time OccurredAt() const override { return At; }
};

struct EventContactUpdated final : DomainEvent {
  contact::ID ContactID;
  Time At;
  EventContactUpdated(contact::ID id, Time at) : ContactID(std::move(id)), At(at) {}
  std::string_view EventName() const override { return "contact:updated"; }
  Time OccurredAt() const override { return At; }
};

struct EventContactDeleted final : DomainEvent {
  contact::ID ContactID;
  Time At;
  EventContactDeleted(contact::ID id, Time at) : ContactID(std::move(id)), At(at) {}
  std::string_view EventName() const override { return "contact:deleted"; }
  Time OccurredAt() const override { return At; }
};

// Built and published by the contact service after an import.
struct EventContactsImported final : DomainEvent {
  int Created = 0;
  int Updated = 0;
  std::string Source;
  Time At;
  EventContactsImported(int created, int updated, std::string source, Time at)
      : Created(created), Updated(updated), Source(std::move(source)), At(at) {}
  std::string_view EventName() const override { return "contact:imported"; }
  Time OccurredAt() const override { return At; }
};

// Built and published by the contact service; an empty GroupID after an
// import that touched groups.
struct EventGroupsChanged final : DomainEvent {
  contact::GroupID GroupID;
  Time At;
  EventGroupsChanged(contact::GroupID id, Time at) : GroupID(std::move(id)), At(at) {}
  std::string_view EventName() const override { return "contact:groupsChanged"; }
  Time OccurredAt() const override { return At; }
};

// ---------------------------------------------------------------- contacts

struct Params {
  contact::ID ID;
  std::string Name;
  std::string Org;
  std::string Note;
  bool Favorite = false;
  contact::GroupID Group;  // empty: no group
  contact::Avatar Avatar;  // empty: no picture
  std::vector<Method> Methods;
  Time CreationTime{};
  Time LastChangeTime{};
};

class Contact {
 public:
  const contact::ID& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::string& Org() const { return org_; }
  const std::string& Note() const { return note_; }
  bool Favorite() const { return favorite_; }
  const contact::GroupID& Group() const { return group_; }
  const contact::Avatar& Avatar() const { return avatar_; }
  std::vector<Method> Methods() const { return methods_; }
  Time CreationTime() const { return creationTime_; }
  Time LastChangeTime() const { return lastChangeTime_; }
  // The first method of the kind flagged primary.
  std::optional<Method> Primary(const Kind& kind) const;
  // The key the store sorts contacts by.
  std::string SortKey() const;

  // Takes all new data; the ID cannot change. Records an update even when
  // nothing differs.
  base::Status Update(const Params& p, Time now);
  void SetFavorite(bool favorite, Time now);
  base::Status MoveToGroup(const GroupID& group, Time now);
  base::Status SetAvatar(const contact::Avatar& avatar, Time now);
  void ClearAvatar(Time now);
  // Records the deletion; the owner deletes.
  void MarkDeleted(Time now);

  std::vector<EventPtr> DrainEvents();

 private:
  friend base::Result<Contact> New(const Params&, Time);
  friend base::Result<Contact> Reconstitute(const Params&);
  Contact() = default;
  void touch(Time now);

  contact::ID id_;
  std::string name_;
  std::string org_;
  std::string note_;
  bool favorite_ = false;
  contact::GroupID group_;
  contact::Avatar avatar_;
  std::vector<Method> methods_;
  Time creationTime_{};
  Time lastChangeTime_{};
  std::vector<EventPtr> pending_;
};

base::Result<Contact> New(const Params& p, Time now);
// The same checks on stored data; keeps the stored times, records nothing.
base::Result<Contact> Reconstitute(const Params& p);

// ---------------------------------------------------------------- keys

// The accent- and case-free key of a name: a fixed table of accented Latin
// letters is replaced by its base letters, then every code point is
// lower-cased (simple mapping). Invalid UTF-8 reads as U+FFFD.
std::string Fold(std::string_view text);

// The digits to match against stored numbers when the search text is a
// number (more than 2 ASCII digits once separators and one leading "+" are
// removed).
std::optional<std::string> NumberQuery(std::string_view text);

// The runs of letters and digits of a search text, in order.
std::vector<std::string> SearchTerms(std::string_view text);

// One way to reach one contact, as the contact repository lists it.
struct Entry {
  contact::ID Contact;
  std::string Name;
  contact::Kind Kind;
  std::string Value;  // canonical
};

struct Match {
  contact::ID Contact;
  std::string Name;

  friend bool operator==(const Match&, const Match&) = default;
};

// Names the contact behind a call or message peer. Built once, then only
// read: any number of threads may call Resolve at once.
class Index {
 public:
  Index() = default;  // finds nothing

  std::optional<Match> Resolve(std::string_view peer) const;

 private:
  friend Index NewIndex(std::span<const Entry> entries);
  struct TailEntry {
    std::string digits;
    Match match;
  };
  std::unordered_map<std::string, std::vector<Match>> byURI_;
  std::unordered_map<std::string, std::vector<Match>> byNumber_;
  std::unordered_map<std::string, std::vector<TailEntry>> byTail_;
};

// Entries are ordered by folded name, then contact ID; the first in that
// order wins every look-up.
Index NewIndex(std::span<const Entry> entries);

}  // namespace tovu::contact

template <class Tag>
struct fmt::formatter<tovu::contact::detail::Text<Tag>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovu::contact::detail::Text<Tag>& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};

template <>
struct fmt::formatter<tovu::contact::Kind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovu::contact::Kind& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};
