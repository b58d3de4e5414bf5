// Import and export of contact cards.
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "application/vorsa/contacts/service.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace tovu::contacts {

namespace vport = vorsa::port;
using contact::Contact;

namespace {

// A card that passed PrepareCards. methods holds canonical values without repeats, and keys[i]
// identifies methods[i], so both are filled together. pos counts from 1 in the caller's list. card
// keeps the raw Name and Methods; its Org, Group and Note are cleaned.
struct Prepared {
  int pos = 0;
  Card card;
  std::string name;
  std::vector<MethodInput> methods;
  std::vector<std::string> keys;
};

// dropped counts methods whose kind or value could not be read, also those on cards that end up in
// invalid.
struct Prep {
  std::vector<Prepared> cards;
  std::vector<Invalid> invalid;
  int dropped = 0;
};

// Trims both ends and turns each inner run of whitespace into one space, so "  Acme \n Ltd "
// becomes "Acme Ltd". Text of whitespace alone gives an empty string, which the name fallback in
// PrepareCards relies on.
std::string OneLine(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::IsSpaceRune(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !base::IsSpaceRune(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// Unlike OneLine this keeps line breaks: "\r\n" and a lone "\r" both become one "\n", so
// "a\r\nb\rc" gives three lines. Trimming comes last and so removes converted breaks at the ends
// too.
std::string NormalizeNote(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return std::string(base::TrimSpace(out));
}

// Pads with zeros to 26 digits: 7 becomes twenty-five zeros and a 7.
std::string Placeholder(int n) { return fmt::format("{:026d}", n); }

base::Error TooMany(std::size_t n) {
  return base::Errorf("{}: {} contacts (at most {})", ErrFileTooLarge, n, kMaxCards);
}

using KeyIndex = std::unordered_map<std::string, std::string>;

// Keys are tried in the order of the card's methods, so a card that shares numbers with two
// contacts matches the one found through its earliest method.
std::optional<std::string> MatchOf(const KeyIndex& ix, const Prepared& p) {
  for (const auto& k : p.keys) {
    if (auto it = ix.find(k); it != ix.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

// Blank text means skip. Spaces around the word are ignored but case counts, so "Merge" is
// refused; the error quotes the text as it was given.
base::Result<Strategy> ParseStrategy(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == kStrategySkip) return Strategy(kStrategySkip);
  if (t == kStrategyMerge || t == kStrategyKeepBoth) return Strategy(t);
  return base::Fail(base::Errorf("contacts: import strategy {} (want skip|merge|keepBoth)", base::Quote(text)));
}

namespace {

// Judges every card: usable methods, stored name, a trial build.
Prep PrepareCards(Service& svc, const std::vector<Card>& cards) {
  Prep out;
  // The trial build needs ids, but judging a card must not draw from the service's own generator.
  // The counter runs on across cards, and it is mutable because NewID is const.
  class CountingIDs final : public shared::port::IDGenerator {
   public:
    std::string NewID() const override { return Placeholder(++n_); }

   private:
    mutable int n_ = 0;
  } placeholders;
  int pos = 0;
  for (const Card& in : cards) {
    // Counted before any check, so invalid cards take a position too and reported numbers agree
    // with the caller's list.
    ++pos;
    Prepared p;
    p.pos = pos;
    p.card = in;
    std::set<std::string> seen;
    std::string firstValue;
    for (const MethodInput& m : in.Methods) {
      // Blank values are passed over without counting as dropped.
      if (base::TrimSpace(m.Value).empty()) continue;
      auto kind = contact::ParseKind(m.Kind);
      // A kind that does not parse hands its error on to value, so the one check below covers both
      // failures.
      auto value = kind ? contact::CanonicalValue(*kind, m.Value) : base::Result<std::string>(base::Fail(kind.error()));
      if (!value) {
        ++out.dropped;
        continue;
      }
      std::string key = contact::KeyOf(*kind, *value);
      // A repeat within the card is left out and not counted. The first occurrence wins, together
      // with its primary flag.
      if (!seen.insert(key).second) continue;
      if (firstValue.empty()) firstValue = *value;
      p.methods.push_back({kind->String(), *value, m.Primary});
      p.keys.push_back(std::move(key));
    }
    // The name falls back to the organisation, then to the first accepted value in canonical form:
    // a card with only "+1 555 0100" is named "+15550100".
    p.name = OneLine(in.Name);
    if (p.name.empty()) p.name = OneLine(in.Org);
    if (p.name.empty()) p.name = firstValue;
    p.card.Org = OneLine(in.Org);
    p.card.Group = OneLine(in.Group);
    p.card.Note = NormalizeNote(in.Note);

    base::Status check;
    if (p.methods.empty()) {
      check = base::Fail(base::Errorf("{}: {}: {}: the card reaches no one", contact::ErrValidation,
                                      contact::ErrMethods, contact::ErrNoMethods));
    } else {
      // Builds a throwaway contact to bring out validation errors now. Here they cost one card;
      // the same error inside Import's transaction would abort the whole import.
      auto built = svc.buildMethodsWith(p.methods, placeholders);
      if (!built) {
        check = base::Fail(built.error());
      } else {
        contact::Params params;
        params.ID = contact::ID(placeholders.NewID());
        params.Name = p.name;
        params.Org = p.card.Org;
        params.Note = p.card.Note;
        params.Methods = std::move(*built);
        if (auto c = contact::New(params, {}); !c) check = base::Fail(c.error());
      }
    }
    if (!check) {
      out.invalid.push_back({pos, in.Name, check.error()});
    } else {
      out.cards.push_back(std::move(p));
    }
  }
  return out;
}

// Maps each method key to a contact id. When two contacts share a key, the first entry read keeps
// it.
base::Result<KeyIndex> BuildKeyIndex(const Context& ctx, vport::ContactRepo& repo) {
  auto entries = repo.Entries(ctx);
  if (!entries) return base::Fail(entries.error());
  KeyIndex ix;
  for (const auto& e : *entries) ix.try_emplace(contact::KeyOf(e.Kind, e.Value), e.Contact.String());
  return ix;
}

}  // namespace

base::Result<Plan> Service::Preview(const Context& ctx, const std::vector<Card>& cards) {
  if (cards.size() > static_cast<std::size_t>(kMaxCards)) return base::Fail(TooMany(cards.size()));
  Prep prep = PrepareCards(*this, cards);
  auto ix = BuildKeyIndex(ctx, *d_.Repo);
  if (!ix) return base::Fail(ix.error());
  Plan plan;
  plan.Cards = static_cast<int>(cards.size());
  for (const Prepared& p : prep.cards) {
    // Only the presence of a match matters here, so the "card N" values below are mere labels.
    // Keys of new cards join the index, so two cards with number 100 count as one new and one
    // matching. As under the skip strategy, a matching card adds no keys.
    if (MatchOf(*ix, p)) {
      ++plan.Matching;
      continue;
    }
    ++plan.New;
    for (const auto& k : p.keys) ix->try_emplace(k, fmt::format("card {}", p.pos));
  }
  plan.Invalid = std::move(prep.invalid);
  plan.Dropped = prep.dropped;
  return plan;
}

base::Result<Report> Service::Import(const Context& ctx, const std::vector<Card>& cards, std::string_view strategy,
                                     std::string_view format) {
  if (cards.size() > static_cast<std::size_t>(kMaxCards)) return base::Fail(TooMany(cards.size()));
  // Taken after the size check, so an oversized list is refused without waiting. It is held until
  // return, also while the events are published.
  std::lock_guard lock(mu_);
  Prep prep = PrepareCards(*this, cards);
  Report rep;
  bool groupCreated = false;
  int mergeDropped = 0;

  auto st = tx(ctx, [&](const Context& t) -> base::Status {
    // Reset inside the body, so a repeated run would not add to the counts of an earlier one.
    rep.Created = rep.Updated = rep.Skipped = 0;
    groupCreated = false;
    mergeDropped = 0;
    auto ix = BuildKeyIndex(t, *d_.Repo);
    if (!ix) return base::Fail(ix.error());
    auto groups = d_.Groups->Groups(t);
    if (!groups) return base::Fail(groups.error());
    std::unordered_map<std::string, contact::GroupID> byName;
    // Group names are compared folded, so a card's "FAMILIA" finds an existing "Família".
    for (const auto& g : *groups) byName.try_emplace(contact::Fold(g.Name()), g.ID());
    // Contacts saved by this import, by id. mergeCard looks here before the repository, so a
    // second card for the same contact builds on the first one's result.
    std::map<std::string, Contact> written;

    for (const Prepared& p : prep.cards) {
      // The group first, so a group a skipped card names still exists afterwards.
      contact::GroupID group;
      if (!p.card.Group.empty()) {
        std::string folded = contact::Fold(p.card.Group);
        if (auto it = byName.find(folded); it != byName.end()) {
          group = it->second;
        } else {
          auto g = createGroup(t, p.card.Group);
          if (g) {
            group = g->ID();
            byName.emplace(folded, g->ID());
            groupCreated = true;
          } else if (!base::Is(g.error(), contact::ErrValidation)) {
            return base::Fail(g.error());
          }
        }
      }
      auto match = MatchOf(*ix, p);
      // Under keepBoth a match is ignored and a second contact is made with the same methods.
      if (!match || strategy == kStrategyKeepBoth) {
        auto methods = buildMethods(p.methods);
        if (!methods) return base::Fail(methods.error());
        contact::Params params;
        params.ID = contact::ID(d_.IDs->NewID());
        params.Name = p.name;
        params.Org = p.card.Org;
        params.Note = p.card.Note;
        params.Favorite = p.card.Favorite;
        params.Group = group;
        params.Methods = std::move(*methods);
        auto c = contact::New(params, d_.Clock->Now());
        if (!c) return base::Fail(c.error());
        if (auto s = d_.Repo->Save(t, *c); !s) return s;
        (void)c->DrainEvents();
        // Makes the new contact visible to later cards. A key that already has an owner, as can
        // happen under keepBoth, stays with that owner.
        for (const auto& k : p.keys) ix->try_emplace(k, c->ID().String());
        written.insert_or_assign(c->ID().String(), std::move(*c));
        ++rep.Created;
        continue;
      }
      if (strategy == kStrategySkip) {
        ++rep.Skipped;
        continue;
      }
      // Any strategy text other than skip or keepBoth gets here; Import does not parse it, so
      // callers pass what ParseStrategy returned.
      auto changed = mergeCard(t, written, *match, group, p.card, p.methods, mergeDropped);
      if (!changed) return base::Fail(changed.error());
      if (*changed) {
        ++rep.Updated;
      } else {
        ++rep.Skipped;
      }
      // Later cards sharing a newly seen key now match this contact as well.
      for (const auto& k : p.keys) ix->try_emplace(k, *match);
    }
    return {};
  });
  if (!st) return base::Fail(st.error());

  rep.Invalid = std::move(prep.invalid);
  rep.Dropped = prep.dropped + mergeDropped;
  // Runs only after the transaction succeeded, as do the events below, so a failed import
  // announces nothing. The contacts' own events were drained at each save; one imported event
  // stands for them all.
  invalidate();
  auto now = d_.Clock->Now();
  if (groupCreated) publish({std::make_shared<contact::EventGroupsChanged>(contact::GroupID(), now)});
  publish({std::make_shared<contact::EventContactsImported>(rep.Created, rep.Updated, std::string(format), now)});
  d_.Log.Info("contacts imported", {{"source", std::string(format)},
                                    {"created", rep.Created},
                                    {"updated", rep.Updated},
                                    {"skipped", rep.Skipped},
                                    {"invalid", static_cast<int>(rep.Invalid.size())},
                                    {"dropped", rep.Dropped}});
  return rep;
}

// What the contact already has wins: the card adds methods and fills an empty organisation, note
// or group, but its name is never used. Returns true once the contact is saved and false if the
// card brings nothing new. dropped is added to, not set.
base::Result<bool> Service::mergeCard(const Context& ctx, std::map<std::string, Contact>& written,
                                      const std::string& id, const contact::GroupID& group, const Card& card,
                                      const std::vector<MethodInput>& methods, int& dropped) {
  std::optional<Contact> c;
  if (auto it = written.find(id); it != written.end()) {
    c = it->second;
  } else {
    auto read = d_.Repo->ByID(ctx, contact::ID(id));
    if (!read) return base::Fail(read.error());
    c = std::move(*read);
  }
  std::vector<MethodInput> list;
  std::set<std::string> keys;
  std::set<std::string> kinds;
  for (const auto& m : c->Methods()) {
    list.push_back({m.Kind().String(), m.Value(), m.Primary()});
    keys.insert(contact::KeyOf(m.Kind(), m.Value()));
    kinds.insert(m.Kind().String());
  }
  bool changed = false;
  for (const auto& m : methods) {
    std::string key = contact::KeyOf(contact::Kind(m.Kind), m.Value);
    if (!keys.insert(key).second) continue;
    // A new method may be primary only if the contact has none of that kind yet. With tel 100
    // present, an incoming primary 200 is added as an ordinary number.
    list.push_back({m.Kind, m.Value, m.Primary && !kinds.contains(m.Kind)});
    kinds.insert(m.Kind);
    changed = true;
  }
  contact::Params p;
  p.ID = c->ID();
  p.Name = c->Name();
  p.Org = c->Org();
  p.Note = c->Note();
  p.Group = c->Group();
  p.Avatar = c->Avatar();
  if (p.Org.empty() && !card.Org.empty()) {
    p.Org = card.Org;
    changed = true;
  }
  if (p.Note.empty() && !card.Note.empty()) {
    p.Note = card.Note;
    changed = true;
  }
  if (p.Group.IsZero() && !group.IsZero()) {
    p.Group = group;
    changed = true;
  }
  // A card can turn the favorite mark on but never off.
  p.Favorite = c->Favorite() || card.Favorite;
  if (p.Favorite != c->Favorite()) changed = true;
  // Leaves before the build and Save, so importing the same card again writes nothing.
  if (!changed) return false;

  // A full contact keeps its own methods first; what does not fit is
  // reported, never lost in silence.
  if (list.size() > static_cast<std::size_t>(contact::kMaxMethods)) {
    // With a cap of 20, a contact with 19 methods and 3 new ones has a list of 22: 2 are counted
    // as dropped and the first new one stays.
    dropped += static_cast<int>(list.size()) - contact::kMaxMethods;
    list.resize(contact::kMaxMethods);
  }
  auto built = buildMethods(list);
  if (!built) return base::Fail(built.error());
  p.Methods = std::move(*built);
  (void)c->DrainEvents();
  if (auto st = c->Update(p, d_.Clock->Now()); !st) return false;
  if (auto st = d_.Repo->Save(ctx, *c); !st) return base::Fail(st.error());
  (void)c->DrainEvents();
  written.insert_or_assign(id, std::move(*c));
  return true;
}

base::Result<std::vector<Card>> Service::Export(const Context& ctx) {
  auto page = d_.Repo->List(ctx, vport::ContactQuery{});
  if (!page) return base::Fail(page.error());
  auto groups = d_.Groups->Groups(ctx);
  if (!groups) return base::Fail(groups.error());
  std::unordered_map<std::string, std::string> names;
  for (const auto& g : *groups) names.emplace(g.ID().String(), g.Name());
  std::vector<Card> out;
  out.reserve(page->Contacts.size());
  for (const Contact& c : page->Contacts) {
    Card card;
    card.Name = c.Name();
    card.Org = c.Org();
    card.Note = c.Note();
    card.Favorite = c.Favorite();
    // A contact with no group, or one whose group is not in the list, is exported with an empty
    // Group.
    if (auto it = names.find(c.Group().String()); it != names.end()) card.Group = it->second;
    for (const auto& m : c.Methods()) card.Methods.push_back({m.Kind().String(), m.Value(), m.Primary()});
    out.push_back(std::move(card));
  }
  return out;
}

}  // namespace tovu::contacts
