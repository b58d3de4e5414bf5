// The address book service: creates, edits and deletes contacts, sets
// favourites and pictures, manages groups, lists the book and names the
// contact behind a call peer. Every change is written in one transaction and
// announced on the bus after it has committed.
#pragma once

#include <cstdint>
#include <map>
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
  std::string Name{};
  std::string Org{};
  std::string Note{};
  bool Favorite = false;
  std::string Group{};  // a group id; empty: none
  std::vector<MethodInput> Methods{};
};

// Rides on the error of a refused method entry: its 1-based place in the
// input list, blank entries counted. The error's text is "method N: <cause>".
struct MethodError {
  int Position = 0;
};

// What to do with a card that reaches someone the book already holds.
using Strategy = std::string;
inline constexpr std::string_view kStrategySkip = "skip";
inline constexpr std::string_view kStrategyMerge = "merge";
inline constexpr std::string_view kStrategyKeepBoth = "keepBoth";

// Empty or "skip" (blanks around allowed), "merge", "keepBoth".
base::Result<Strategy> ParseStrategy(std::string_view text);

// A card the import refused.
struct Invalid {
  int Position = 0;  // 1-based place in the list handed in
  std::string Name;  // as read
  base::Error Err;
};

// What an import would do.
struct Plan {
  int Cards = 0;
  int New = 0;
  int Matching = 0;
  std::vector<contacts::Invalid> Invalid;
  int Dropped = 0;
};

// What an import did. Dropped counts the unusable methods of the cards and
// the methods a merge could not keep because the contact was full.
struct Report {
  int Created = 0;
  int Updated = 0;
  int Skipped = 0;
  std::vector<contacts::Invalid> Invalid;
  int Dropped = 0;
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

  // ---- files
  base::Result<Plan> Preview(const Context& ctx, const std::vector<Card>& cards);
  // Writes the usable cards in one transaction; the format is only reported.
  base::Result<Report> Import(const Context& ctx, const std::vector<Card>& cards, std::string_view strategy,
                              std::string_view format);
  // Every live contact as a card, in the book's order.
  base::Result<std::vector<Card>> Export(const Context& ctx);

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
  base::Result<std::vector<contact::Method>> buildMethodsWith(const std::vector<MethodInput>& in,
                                                              const shared::port::IDGenerator& ids);
  // Saves a new group at the end of the sort order; publishes nothing.
  base::Result<contact::Group> createGroup(const Context& ctx, std::string_view name);
  base::Result<contact::Contact> byID(const Context& ctx, std::string_view id);
  const Deps& deps() const { return d_; }
  void publish(std::vector<shared::EventPtr> events);

 private:
  base::Result<contact::Params> params(const Context& ctx, const contact::ID& id, const Input& in);
  base::Result<contact::Group> groupByID(const Context& ctx, std::string_view id);
  // Completes a matched contact with a card; false when nothing changed.
  base::Result<bool> mergeCard(const Context& ctx, std::map<std::string, contact::Contact>& written,
                               const std::string& id, const contact::GroupID& group, const Card& card,
                               const std::vector<MethodInput>& methods, int& dropped);
  void dropAvatar(const Context& ctx, const contact::Avatar& name);

  Deps d_;
  std::mutex mu_;
  std::mutex ixMu_;
  std::shared_ptr<const contact::Index> ix_;
  std::uint64_t gen_ = 0;
};

}  // namespace tovu::contacts
