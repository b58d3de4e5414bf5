// The address book service: creates, edits and deletes contacts, sets
// favourites and pictures, manages groups, lists the book and names the
// contact behind a call peer. Every change is written in one transaction and
// announced on the bus after it has committed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/contacts/contacts.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "domain/vorsa/contact/contact.hpp"

namespace tovu::contacts {

using base::Context;

inline const base::Sentinel ErrNoPictureStore{"contacts: no picture store"};

// The longest search text passed to the store, in characters.
inline constexpr std::size_t kMaxSearchChars = 128;

struct Deps {
  std::shared_ptr<vorsa::port::ContactRepo> Repo;
  std::shared_ptr<vorsa::port::ContactGroupRepo> Groups;
  std::shared_ptr<shared::port::UnitOfWork> UoW;  // may be null: no transactions
  std::shared_ptr<shared::port::Clock> Clock;
  std::shared_ptr<shared::port::IDGenerator> IDs;
  std::shared_ptr<shared::port::EventBus> Bus;  // may be null: nothing is published
  base::Logger Log;                             // default: the process logger
  std::shared_ptr<vorsa::port::AvatarStore> Avatars;  // may be null: no pictures
};

// The editor's view of a contact, every text as typed.
struct Input {
  std::string Name;
  std::string Org;
  std::string Note;
  bool Favorite = false;
  std::string Group;  // a group id; empty: none
  std::vector<MethodInput> Methods;
};

// Rides on the error of a refused method entry: its 1-based place in the
// input list, blank entries counted. The error's text is "method N: <cause>".
struct MethodError {
  int Position = 0;
};

class Service final : public vorsa::port::ContactResolver {
 public:
  explicit Service(Deps deps);

  base::Result<std::string> Create(const Context& ctx, const Input& in);
  base::Status Update(const Context& ctx, std::string_view id, const Input& in);
  base::Status SetFavorite(const Context& ctx, std::string_view id, bool favorite);
  base::Status Delete(const Context& ctx, std::string_view id);
  base::Status SetAvatar(const Context& ctx, std::string_view id, std::span<const std::uint8_t> bytes);
  base::Status RemoveAvatar(const Context& ctx, std::string_view id);

  base::Result<contact::Contact> Get(const Context& ctx, std::string_view id);
  base::Result<vorsa::port::ContactPage> List(const Context& ctx, vorsa::port::ContactQuery q);
  base::Result<std::vector<contact::Group>> Groups(const Context& ctx);

  base::Result<std::string> CreateGroup(const Context& ctx, std::string_view name);
  base::Status RenameGroup(const Context& ctx, std::string_view id, std::string_view name);
  base::Status DeleteGroup(const Context& ctx, std::string_view id);

  // After the local data was wiped: drops the caller-ID index and tells the
  // pages to reload.
  void Cleared();

  std::optional<vorsa::port::ContactRef> ResolvePeer(const Context& ctx, std::string_view peer) override;

  // ---- shared with the import and export, which hold mu() themselves
  std::mutex& mu() { return mu_; }
  base::Status tx(const Context& ctx, const shared::port::UnitOfWork::TxFunc& fn);
  // Drops the caller-ID index; run after every committed change of names or
  // methods and before its events are published.
  void invalidate();
  base::Result<std::vector<contact::Method>> buildMethods(const std::vector<MethodInput>& in);
  // Saves a new group at the end of the sort order; publishes nothing.
  base::Result<contact::Group> createGroup(const Context& ctx, std::string_view name);
  base::Result<contact::Contact> byID(const Context& ctx, std::string_view id);
  const Deps& deps() const { return d_; }
  void publish(std::vector<shared::EventPtr> events);

 private:
  base::Result<contact::Params> params(const Context& ctx, const contact::ID& id, const Input& in);
  base::Result<contact::Group> groupByID(const Context& ctx, std::string_view id);
  void dropAvatar(const Context& ctx, const contact::Avatar& name);

  Deps d_;
  std::mutex mu_;
  std::mutex ixMu_;
  std::shared_ptr<const contact::Index> ix_;
  std::uint64_t gen_ = 0;
};

}  // namespace tovu::contacts
