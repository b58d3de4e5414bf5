/*
 * Checks the rules that contacts and contact groups enforce when they are built, changed and
 * reloaded. The contact tests start from one valid parameter set, change a field or two, and
 * compare the error text, the error sentinel or the stored value. Changes show in two places, the
 * last-change time and the event queue; draining empties that queue, so tests drain the creation
 * event before they count later ones.
 */
#include <gtest/gtest.h>

#include "domain/vorsa/contact/contact.hpp"

namespace tovu::contact {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time{} + 1'800'000'000s;
const Time kT1 = kT0 + 1h;
const ID kContactID{"01HZY000000000000000000C01"};
const ID kOther{"01HZY000000000000000000C02"};
const GroupID kGroup{"01HZY000000000000000000G01"};

// Completes a 26-character ID from a four-character suffix: "5P01" gives
// 01HZY000000000000000005P01. A rejected value is reported as a non-fatal failure and replaced by
// an empty Method, so the calling test goes on.
Method M(std::string id, const Kind& kind, std::string value, bool primary) {
  auto m = NewMethod(MethodID("01HZY00000000000000000" + id), kind, value, primary);
  EXPECT_TRUE(m) << m.error().Message();
  return m.value_or(Method{});
}

// Returns a fresh set that New accepts, so an error can be traced to the field a test breaks. Both
// methods are primary because each is the only one of its kind.
Params Valid() {
  Params p;
  p.ID = kContactID;
  p.Name = "Ana Silva";
  p.Methods = {M("5P01", KindSip, "sip:100@pbx", true), M("7E01", KindTel, "+5511987654321", true)};
  return p;
}

std::vector<std::string> Names(const std::vector<EventPtr>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e->EventName());
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Runs each edit on its own fresh Params. The 128 accented characters take 256 bytes and still
// pass, so the limit counts characters, not bytes. Line feed and tab are allowed inside the note
// but not inside the name; a carriage return fails in both unless trimming removes it from the
// ends.
TEST(ContactText, CleaningTable) {
  struct Case {
    const char* what;
    void (*edit)(Params&);
    const char* error;  // nullptr: passes
  } cases[] = {
      {"128 accented chars", [](Params& p) { p.Name = Repeat("é", 128); }, nullptr},
      {"129 chars", [](Params& p) { p.Name = Repeat("é", 129); },
       "contact: validation: contact: name longer than 128 characters"},
      {"only spaces", [](Params& p) { p.Name = " \t\u00a0 "; },
       "contact: validation: contact: name required"},
      {"name with LF", [](Params& p) { p.Name = "Ana\nSilva"; },
       "contact: validation: contact: name has a control character"},
      {"name with tab", [](Params& p) { p.Name = "Ana\tSilva"; },
       "contact: validation: contact: name has a control character"},
      {"name with CR", [](Params& p) { p.Name = "Ana\rSilva"; },
       "contact: validation: contact: name has a control character"},
      {"name with C1", [](Params& p) { p.Name = "Ana\u0085Silva"; },
       "contact: validation: contact: name has a control character"},
      {"name with DEL", [](Params& p) { p.Name = "Ana\x7fSilva"; },
       "contact: validation: contact: name has a control character"},
      {"invalid UTF-8", [](Params& p) { p.Name = "Ana \xc3"; },
       "contact: validation: contact: name is not valid UTF-8"},
      {"org of spaces", [](Params& p) { p.Org = "   "; }, nullptr},
      {"org too long", [](Params& p) { p.Org = std::string(129, 'x'); },
       "contact: validation: contact: organization longer than 128 characters"},
      {"note with LF and tab", [](Params& p) { p.Note = "line 1\n\tline 2"; }, nullptr},
      {"note with CR", [](Params& p) { p.Note = "line 1\r\nline 2"; },
       "contact: validation: contact: note has a control character"},
      {"note 2000", [](Params& p) { p.Note = std::string(2000, 'n'); }, nullptr},
      {"note 2001", [](Params& p) { p.Note = std::string(2001, 'n'); },
       "contact: validation: contact: note longer than 2000 characters"},
      {"CR trimmed at the ends", [](Params& p) { p.Note = "\r\nnote\r\n"; }, nullptr},
  };
  for (const Case& c : cases) {
    Params p = Valid();
    c.edit(p);
    auto got = New(p, kT0);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().Message();
    } else {
      // Must be fatal: the next lines read error(), which exists only on a failed result.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.error) << c.what;
      EXPECT_TRUE(base::Is(got.error(), ErrValidation)) << c.what;
    }
  }
}

// Cleaned text is what gets stored: the ideographic space U+3000 is trimmed like an ordinary one,
// and an organization of spaces becomes empty. Each field also fails with its own sentinel.
TEST(ContactText, StoredTrimmedAndFieldSentinels) {
  Params p = Valid();
  p.Name = "  Ana Silva \u3000";
  p.Org = "  ";
  p.Note = "\n note \n";
  auto c = New(p, kT0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name(), "Ana Silva");
  EXPECT_EQ(c->Org(), "");
  EXPECT_EQ(c->Note(), "note");

  p = Valid();
  p.Name = "";
  EXPECT_TRUE(base::Is(New(p, kT0).error(), ErrName));
  p = Valid();
  p.Org = "\x01";
  EXPECT_TRUE(base::Is(New(p, kT0).error(), ErrOrganization));
  p = Valid();
  p.Note = "\r";
  EXPECT_TRUE(New(p, kT0));  // trimmed away
  p.Note = "a\rb";
  EXPECT_TRUE(base::Is(New(p, kT0).error(), ErrNote));
}

// SIP methods collide when user and host agree, so sip:100@pbx;transport=tcp equals
// sips:100@PBX:5061 although scheme, port, parameters and host case differ. Phone numbers are
// compared without the plus sign. Each kind present needs exactly one primary of its own, so a
// primary tel doesn't serve for an email.
TEST(ContactMethods, SetRulesTable) {
  struct Case {
    const char* what;
    std::vector<Method> methods;
    const char* error;
  } cases[] = {
      {"none", {}, "contact: validation: contact: methods: a contact needs at least one"},
      {"one without identity", {Method{}},
       "contact: validation: contact: methods: one without identity"},
      {"same id twice",
       {M("5P01", KindSip, "sip:100@pbx", true), M("5P01", KindTel, "100", true)},
       "contact: validation: contact: methods: 01HZY000000000000000005P01 twice"},
      {"same sip method: host case and params differ",
       {M("5P01", KindSip, "sip:100@pbx;transport=tcp", true),
        M("5P02", KindSip, "sips:100@PBX:5061", false)},
       "contact: validation: contact: methods: sip \"sips:100@pbx:5061\" twice"},
      {"same phone with and without plus",
       {M("7E01", KindTel, "+15550100", true), M("7E02", KindTel, "15550100", false)},
       "contact: validation: contact: methods: tel \"15550100\" twice"},
      {"two primary tel",
       {M("7E01", KindTel, "1", true), M("7E02", KindTel, "2", true)},
       "contact: validation: contact: methods: 2 primary tel (want exactly one)"},
      {"no primary email",
       {M("7E01", KindTel, "1", true), M("MA01", KindEmail, "a@b", false)},
       "contact: validation: contact: methods: 0 primary email (want exactly one)"},
      {"one primary per kind",
       {M("5P01", KindSip, "sip:1@h", true), M("7E01", KindTel, "1", true),
        M("7E02", KindTel, "2", false), M("MA01", KindEmail, "a@b", true)},
       nullptr},
  };
  for (const Case& c : cases) {
    Params p = Valid();
    p.Methods = c.methods;
    auto got = New(p, kT0);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.error) << c.what;
    EXPECT_TRUE(base::Is(got.error(), ErrMethods)) << c.what;
    EXPECT_EQ(base::Is(got.error(), ErrNoMethods), c.methods.empty()) << c.what;
  }
}

// Tests both sides of the limit with one list. The values run from 1000 to 1020, so no two
// collide, and only the first is primary; removing the last entry therefore leaves 20 methods that
// still have their primary.
TEST(ContactMethods, TwentyPassTwentyOneFail) {
  Params p = Valid();
  p.Methods.clear();
  for (int i = 0; i < 21; ++i) {
    p.Methods.push_back(M(fmt::format("T{:03d}", i), KindTel, std::to_string(1000 + i), i == 0));
  }
  auto got = New(p, kT0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "contact: validation: contact: methods: 21 (at most 20)");
  p.Methods.pop_back();
  EXPECT_TRUE(New(p, kT0));
}

// Leaves several fields wrong at once and repairs them one by one, so the error shows which check
// runs first. A bad ID is reported ahead of an empty name and missing methods, and both name and
// group ahead of the methods. Reordering these checks would change the error callers get.
TEST(Contact, ValidationOrderFirstFailureWins) {
  Params p = Valid();
  p.ID = ID("bad");
  p.Name = "";
  p.Methods.clear();
  EXPECT_TRUE(New(p, kT0).error().Message().starts_with("contact: validation: contact id"));
  p.ID = kContactID;
  EXPECT_TRUE(base::Is(New(p, kT0).error(), ErrName));
  p.Name = "Ana";
  p.Group = GroupID("not-a-group");
  EXPECT_TRUE(New(p, kT0).error().Message().starts_with("contact: validation: group id"));
  p.Group = kGroup;
  EXPECT_TRUE(base::Is(New(p, kT0).error(), ErrMethods));
  p.Methods = Valid().Methods;
  p.Avatar = Avatar("../../etc/passwd");
  EXPECT_TRUE(base::Is(New(p, kT0).error(), ErrPicture));
  p.Avatar = Avatar("01hzy000000000000000000c01-0123456789abcdef.png");
  EXPECT_TRUE(New(p, kT0));
}

// New stamps both times with its argument and queues one created event. Reconstitute takes the
// times from the parameters and queues nothing, since loading isn't a change. Both validate, so an
// empty name fails either way.
TEST(Contact, NewRecordsCreatedAndReconstituteKeepsTimes) {
  Params p = Valid();
  p.CreationTime = kT1;  // ignored by New
  auto c = New(p, kT0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->CreationTime(), kT0);
  EXPECT_EQ(c->LastChangeTime(), kT0);
  auto events = c->DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  auto created = std::dynamic_pointer_cast<const EventContactCreated>(events[0]);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->EventName(), "contact:created");
  EXPECT_EQ(created->ContactID, kContactID);
  EXPECT_EQ(created->OccurredAt(), kT0);
  EXPECT_TRUE(c->DrainEvents().empty());

  p.CreationTime = kT0;
  p.LastChangeTime = kT1;
  auto r = Reconstitute(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CreationTime(), kT0);
  EXPECT_EQ(r->LastChangeTime(), kT1);
  EXPECT_TRUE(r->DrainEvents().empty());
  EXPECT_EQ(r->Primary(KindTel)->Value(), "+5511987654321");
  EXPECT_FALSE(r->Primary(KindEmail));
  p.Name = "";
  EXPECT_FALSE(Reconstitute(p));
}

// The sort key is the name in lower case without its accents, so "Ângela" sorts among the plain
// a's. Clearing the list obtained here must leave the contact's own two methods alone.
TEST(Contact, SortKeyAndMethodsAreCopies) {
  Params p = Valid();
  p.Name = "Ângela Müller";
  auto c = New(p, kT0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SortKey(), "angela muller");
  auto methods = c->Methods();
  methods.clear();
  EXPECT_EQ(c->Methods().size(), 2u);
}

// An Update is all or nothing: a changed ID or an empty method list leaves name, time and pending
// events as they were. A successful one replaces the data, including the favorite flag, and keeps
// the creation time.
TEST(Contact, UpdateRules) {
  auto c = New(Valid(), kT0);
  ASSERT_TRUE(c);
  c->DrainEvents();
  c->SetFavorite(true, kT0);  // one pending event that a failed Update must keep
  Params p = Valid();
  p.ID = kOther;
  p.Name = "Changed";
  auto bad = c->Update(p, kT1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "contact: validation: contact id 01HZY000000000000000000C01 cannot change to "
            "01HZY000000000000000000C02");
  p.ID = kContactID;
  p.Methods.clear();
  EXPECT_FALSE(c->Update(p, kT1));
  EXPECT_EQ(c->Name(), "Ana Silva");
  EXPECT_EQ(c->LastChangeTime(), kT0);
  // The single name left is the event from SetFavorite; a failed Update that recorded anything
  // would add a second.
  EXPECT_EQ(Names(c->DrainEvents()), std::vector<std::string>{"contact:updated"});

  // Identical data still records one update.
  Params same = Valid();
  same.Favorite = true;
  ASSERT_TRUE(c->Update(same, kT1));
  EXPECT_EQ(c->CreationTime(), kT0);
  EXPECT_EQ(c->LastChangeTime(), kT1);
  EXPECT_EQ(Names(c->DrainEvents()), std::vector<std::string>{"contact:updated"});

  p = Valid();
  p.Name = " Bia ";
  p.Favorite = false;
  ASSERT_TRUE(c->Update(p, kT1));
  EXPECT_EQ(c->Name(), "Bia");
  EXPECT_FALSE(c->Favorite());
}

// Unlike Update, a setter given the value already stored records no event and no new time. The
// first three calls match the state of a new contact. The next seven yield five events, because
// the second move to the same group and the second setting of the same picture are dropped.
TEST(Contact, SettersRecordOnlyChanges) {
  auto c = New(Valid(), kT0);
  ASSERT_TRUE(c);
  c->DrainEvents();
  const Avatar mine{"01hzy000000000000000000c01-0123456789abcdef.gif"};

  c->SetFavorite(false, kT1);
  ASSERT_TRUE(c->MoveToGroup(GroupID(), kT1));
  c->ClearAvatar(kT1);
  EXPECT_TRUE(c->DrainEvents().empty());
  EXPECT_EQ(c->LastChangeTime(), kT0);

  c->SetFavorite(true, kT1);
  ASSERT_TRUE(c->MoveToGroup(kGroup, kT1));
  ASSERT_TRUE(c->MoveToGroup(kGroup, kT1));
  ASSERT_TRUE(c->SetAvatar(mine, kT1));
  ASSERT_TRUE(c->SetAvatar(mine, kT1));
  c->ClearAvatar(kT1);
  c->MarkDeleted(kT1);
  EXPECT_EQ(Names(c->DrainEvents()),
            (std::vector<std::string>{"contact:updated", "contact:updated", "contact:updated",
                                      "contact:updated", "contact:deleted"}));
  EXPECT_TRUE(c->Favorite());
  EXPECT_EQ(c->Group(), kGroup);
  EXPECT_TRUE(c->Avatar().IsZero());
  EXPECT_EQ(c->LastChangeTime(), kT1);

  // A malformed ID is refused, while the zero ID takes the contact out of its group; both are
  // still handled after MarkDeleted.
  EXPECT_FALSE(c->MoveToGroup(GroupID("x"), kT1));
  ASSERT_TRUE(c->MoveToGroup(GroupID(), kT1));
  EXPECT_TRUE(c->Group().IsZero());
}

TEST(Contact, SetAvatarChecks) {
  auto c = New(Valid(), kT0);
  ASSERT_TRUE(c);
  c->DrainEvents();
  auto empty = c->SetAvatar(Avatar(), kT1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "contact: validation: contact: picture: an empty picture; ClearAvatar removes one");
  // Well formed but carrying the ID that ends in c02, so it passes the form check and fails on the
  // owner.
  auto other = c->SetAvatar(Avatar("01hzy000000000000000000c02-0123456789abcdef.png"), kT1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(),
            "contact: validation: contact: picture: 01hzy000000000000000000c02-0123456789abcdef.png "
            "is not named for contact 01HZY000000000000000000C01");
  // Here the owner is right and the extension is wrong, which is refused as a form error.
  auto form = c->SetAvatar(Avatar("01hzy000000000000000000c01-0123456789abcdef.jpg"), kT1);
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().Message(),
            "contact: validation: contact: picture: name "
            "\"01hzy000000000000000000c01-0123456789abcdef.jpg\"");
  EXPECT_TRUE(c->DrainEvents().empty());
  EXPECT_TRUE(c->Avatar().IsZero());
}

// Group names are trimmed like contact names, and the key is the folded form, so "Família" gives
// "familia". A rejected Rename leaves the old name standing.
TEST(Group, ValidationRenameAndKey) {
  auto g = NewGroup(kGroup, "  Família  ", 3, kT0);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Name(), "Família");
  EXPECT_EQ(g->NameKey(), "familia");
  EXPECT_EQ(g->SortOrder(), 3);
  EXPECT_EQ(g->CreationTime(), kT0);
  EXPECT_EQ(g->LastChangeTime(), kT0);

  ASSERT_TRUE(g->Rename(" Família ", kT1));  // cleaned name unchanged: no-op
  EXPECT_EQ(g->LastChangeTime(), kT0);
  ASSERT_TRUE(g->Rename("Amigos", kT1));
  EXPECT_EQ(g->Name(), "Amigos");
  EXPECT_EQ(g->LastChangeTime(), kT1);
  auto bad = g->Rename(std::string(65, 'g'), kT1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "contact: validation: contact: group name longer than 64 characters");
  EXPECT_EQ(g->Name(), "Amigos");

  EXPECT_TRUE(NewGroup(GroupID(), "x", 0, kT0).error().Message().starts_with(
      "contact: validation: group id \"\""));
  EXPECT_TRUE(base::Is(NewGroup(kGroup, " ", 0, kT0).error(), ErrGroupName));
  EXPECT_TRUE(base::Is(NewGroup(kGroup, "a\nb", 0, kT0).error(), ErrGroupName));
  EXPECT_EQ(NewGroup(kGroup, "x", -1, kT0).error().Message(),
            "contact: validation: group sort order -1");
  auto r = ReconstituteGroup(kGroup, "x", 0, kT0, kT1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LastChangeTime(), kT1);
}

}  // namespace
}  // namespace tovu::contact
