// In-memory contact book and picture folder for the contact service tests.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "domain/vorsa/contact/contact.hpp"

namespace tovu::contacts::testing {

namespace sport = shared::port;
namespace vport = vorsa::port;

// Plays both the contact store and the group store behind one mutex, so DeleteGroup can detach
// members in the same locked step that removes the group. Both maps are keyed by the id's text, so
// listings come out in id order, not by name or sort order. The public flags make calls fail on
// demand and the counters let a test prove that a call did or did not reach the store.
class MemoryBook final : public vport::ContactRepo, public vport::ContactGroupRepo {
 public:
  base::Result<contact::Contact> ByID(const base::Context&, const contact::ID& id) override {
    std::lock_guard lock(mu_);
    auto it = contacts_.find(id.String());
    // The message wraps the ErrNotFound sentinel, so callers can still match it with base::Is
    // after the id has been added to the text.
    if (it == contacts_.end()) return base::Fail(base::Errorf("contact {}: {}", id, sport::ErrNotFound));
    return it->second;
  }
  base::Status Delete(const base::Context&, const contact::ID& id) override {
    std::lock_guard lock(mu_);
    if (contacts_.erase(id.String()) == 0) return base::Fail(base::Errorf("contact {}: {}", id, sport::ErrNotFound));
    return {};
  }
  base::Result<std::vector<contact::Entry>> Entries(const base::Context&) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so a refused read counts as well.
    ++entryReads;
    if (failReads) return base::Fail(base::Error("database is locked"));
    std::vector<contact::Entry> out;
    for (const auto& [id, c] : contacts_) {
      // One entry per method: a contact with three numbers gives three rows sharing its id and
      // name, and one without methods gives none.
      for (const auto& m : c.Methods()) out.push_back({c.ID(), c.Name(), m.Kind(), m.Value()});
    }
    return out;
  }
  base::Result<vport::ContactPage> List(const base::Context&, const vport::ContactQuery& q) override {
    std::lock_guard lock(mu_);
    lastQuery = q;
    vport::ContactPage page;
    for (const auto& [id, c] : contacts_) {
      if (q.FavoritesOnly && !c.Favorite()) continue;
      if (!q.Group.IsZero() && c.Group() != q.Group) continue;
      // Both sides are folded before the substring search, and the name is the one field searched.
      if (!q.Text.empty() && contact::Fold(c.Name()).find(contact::Fold(q.Text)) == std::string::npos) continue;
      // Total counts all matches while the page stops at Limit: five matches with a limit of 2
      // give Total 5 and two contacts. A limit of zero or less means no cap.
      ++page.Total;
      if (q.Limit <= 0 || static_cast<int>(page.Contacts.size()) < q.Limit) page.Contacts.push_back(c);
    }
    return page;
  }
  base::Status Save(const base::Context&, const contact::Contact& c) override {
    std::lock_guard lock(mu_);
    // Counts attempts, including those failSaves then refuses.
    ++saves;
    if (failSaves) return base::Fail(base::Error("disk full"));
    contacts_.insert_or_assign(c.ID().String(), c);
    return {};
  }

  base::Status DeleteGroup(const base::Context& ctx, const contact::GroupID& id) override {
    std::lock_guard lock(mu_);
    if (groups_.erase(id.String()) == 0) return base::Fail(sport::ErrNotFound);
    for (auto& [cid, c] : contacts_) {
      // The empty group id takes the member out of the group; the contact itself stays in the
      // book.
      if (c.Group() == id) (void)c.MoveToGroup(contact::GroupID(), {});
    }
    (void)ctx;
    return {};
  }
  base::Result<contact::Group> GroupByID(const base::Context&, const contact::GroupID& id) override {
    std::lock_guard lock(mu_);
    auto it = groups_.find(id.String());
    if (it == groups_.end()) return base::Fail(base::Errorf("group {}: {}", id, sport::ErrNotFound));
    return it->second;
  }
  base::Result<std::vector<contact::Group>> Groups(const base::Context&) override {
    std::lock_guard lock(mu_);
    std::vector<contact::Group> out;
    for (const auto& [id, g] : groups_) out.push_back(g);
    return out;
  }
  base::Status SaveGroup(const base::Context&, const contact::Group& g) override {
    std::lock_guard lock(mu_);
    ++groupSaves;
    for (const auto& [id, other] : groups_) {
      // The group's own id is skipped, so saving it again under its present name passes, while
      // another group with an equal name key is refused. The counter above has already risen by
      // then.
      if (id != g.ID().String() && other.NameKey() == g.NameKey()) return base::Fail(contact::ErrGroupNameTaken);
    }
    groups_.insert_or_assign(g.ID().String(), g);
    return {};
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return contacts_.size();
  }

  bool failReads = false;
  bool failSaves = false;
  int saves = 0;
  int groupSaves = 0;
  int entryReads = 0;
  vport::ContactQuery lastQuery;

 private:
  mutable std::mutex mu_;
  std::map<std::string, contact::Contact> contacts_;
  std::map<std::string, contact::Group> groups_;
};

// Keeps picture names and drops the bytes, which is enough for tests that ask which files would be
// left on disk.
class MemoryPictures final : public vport::AvatarStore {
 public:
  base::Status DeleteAvatar(const base::Context&, const contact::Avatar& name) override {
    std::lock_guard lock(mu_);
    if (failDeletes) return base::Fail(base::Error("permission denied"));
    // Erasing a name that is not there still reports success.
    files_.erase(name.String());
    return {};
  }
  base::Status PutAvatar(const base::Context&, const contact::Avatar& name, std::span<const std::uint8_t>) override {
    std::lock_guard lock(mu_);
    ++puts;
    // Putting the same name twice leaves one entry, though puts counts both calls.
    files_.insert(name.String());
    return {};
  }
  std::set<std::string> Files() const {
    std::lock_guard lock(mu_);
    return files_;
  }
  bool failDeletes = false;
  int puts = 0;

 private:
  mutable std::mutex mu_;
  std::set<std::string> files_;
};

}  // namespace tovu::contacts::testing
