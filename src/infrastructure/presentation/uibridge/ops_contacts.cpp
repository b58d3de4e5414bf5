// The address book: listing, reading, editing, deleting and blocking
// contacts, their groups and pictures, a picture fetched from the web, the
// import of a contact file with a preview, the export of the book, and the
// names of peers. The contact service holds the rules; these only translate
// its answers and refusals for the page.
#include <array>
#include <chrono>

#include "application/vorsa/contacts/service.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/presentation/uibridge/files.hpp"
#include "infrastructure/presentation/uibridge/refusals.hpp"
#include "infrastructure/vorsa/avatarfile/avatarfile.hpp"
#include "infrastructure/vorsa/contactfile/contactfile.hpp"

namespace tovu::uibridge {

// A decoded contact file waiting between ContactsImportOpen and ContactsImportApply. It is shared
// as a pointer to const, so an import can go on reading it without the lock while another file
// replaces it.
struct PendingContacts {
  std::vector<contacts::Card> Cards;
  contacts::Format Format;
};

// Named, not anonymous: the package's sources build as one unit.
namespace bookops {

namespace vport = vorsa::port;

// One way to reach a contact as the page sent it: plain text that has not been checked yet.
// ContactSave hands it to the service, which judges it.
struct MethodForm {
  std::string Kind;
  std::string Value;
  bool Primary = false;
};

// The editor's form as received. Group is the text of a group id, not the group's name.
struct ContactForm {
  std::string Name;
  std::string Org;
  std::string Note;
  bool Favorite = false;
  std::string Group;
  std::vector<MethodForm> Methods;
};

}  // namespace bookops

// {name, org, note, favorite, group, methods: [{kind, value, primary}]};
// missing or null members are zero values, a member of the wrong type
// rejects the call.
template <>
struct Arg<bookops::ContactForm> {
  static constexpr std::string_view kWant = "contact form";
  // Decodes into a local form and assigns out at the very end, so a form rejected halfway leaves
  // out untouched.
  static bool Decode(const Json& j, bookops::ContactForm& out) {
    if (!j.is_object()) return false;
    bookops::ContactForm f;
    // Both helpers answer true for a missing or null member and leave dst at its default. False
    // therefore means one thing, a value of the wrong type.
    const auto text = [&](const Json& o, const char* key, std::string& dst) {
      auto it = o.find(key);
      return it == o.end() || it->is_null() || Arg<std::string>::Decode(*it, dst);
    };
    const auto flag = [&](const Json& o, const char* key, bool& dst) {
      auto it = o.find(key);
      return it == o.end() || it->is_null() || Arg<bool>::Decode(*it, dst);
    };
    if (!text(j, "name", f.Name) || !text(j, "org", f.Org) || !text(j, "note", f.Note) ||
        !flag(j, "favorite", f.Favorite) || !text(j, "group", f.Group)) {
      return false;
    }
    if (auto it = j.find("methods"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      // One bad entry rejects the whole form. Dropping it quietly would save the contact with
      // fewer methods than the user entered.
      for (const Json& m : *it) {
        if (!m.is_object()) return false;
        bookops::MethodForm mf;
        if (!text(m, "kind", mf.Kind) || !text(m, "value", mf.Value) || !flag(m, "primary", mf.Primary)) return false;
        f.Methods.push_back(std::move(mf));
      }
    }
    out = std::move(f);
    return true;
  }
};

// Maps a service error to the page's message key: pictures first, then a faulty method with its
// position, then the other rules, and a general key if nothing matches. The code is moved just on
// paths that return, so it is intact for the next test.
Result ContactRefusal(std::string code, const base::Error& err) {
  struct Rule {
    // Held by reference, so a sentinel named in the tables must live as long as these static
    // tables do.
    const base::Sentinel& sentinel;
    std::string_view key;
  };
  // Order matters. PictureOf wraps ErrPicture and ErrPictureTooLarge in the same error, so with
  // ErrPicture first an oversized picture would be reported as merely invalid.
  static const std::array<Rule, 3> kPictures{{
      {contact::ErrPictureTooLarge, "error.contact.avatarTooLarge"},
      {contact::ErrPicture, "error.contact.avatarInvalid"},
      {contacts::ErrNoPictureStore, "error.contact.avatarUnavailable"},
  }};
  static const std::array<Rule, 10> kOthers{{
      {contact::ErrName, "error.contact.name"},
      {contact::ErrOrganization, "error.contact.org"},
      {contact::ErrNote, "error.contact.note"},
      {contact::ErrNoMethods, "error.contact.noMethods"},
      {contact::ErrMethods, "error.contact.methods"},
      {contact::ErrGroupName, "error.contact.groupName"},
      {contact::ErrGroupNameTaken, "error.contact.groupTaken"},
      {contact::ErrGroupNotFound, "error.contact.groupNotFound"},
      {shared::port::ErrNotFound, "error.contact.notFound"},
      {contacts::ErrNotContactFile, "error.contact.notContacts"},
  }};
  for (const Rule& r : kPictures) {
    if (base::Is(err, r.sentinel)) return FailKey(std::move(code), std::string(r.key), err.Message());
  }
  // Tested before the general table, so an error that also matches a rule there still keeps the
  // position that lets the page mark the faulty entry.
  if (const auto* m = base::As<contacts::MethodError>(err)) {
    Result res = FailKey(std::move(code), "error.contact.method", err.Message());
    res.Data = Json{{"position", m->Position}};
    return res;
  }
  for (const Rule& r : kOthers) {
    if (base::Is(err, r.sentinel)) return FailKey(std::move(code), std::string(r.key), err.Message());
  }
  if (base::Is(err, contacts::ErrFileTooLarge)) return FailKey(std::move(code), "error.contact.tooLarge", err.Message());
  return FailKey(std::move(code), "error.contact.failed", err.Message());
}

namespace bookops {

// Sent back to the page along with the total, so it can tell that a list was cut: 450 matches give
// at most 300 rows, with total 450 and limit 300.
constexpr int kListLimit = 300;
constexpr int kShownInvalid = 20;
// The base64 length of the largest picture (1,398,104) and room for the prefix.
constexpr std::size_t kMaxDataURLChars = 1398168;

Result Unavailable(std::string code) {
  return FailKey(std::move(code), "error.contact.unavailable", "address book unavailable");
}

// A contact without a picture gives an empty string, not a missing member. The path is built from
// the picture's own reference, not from the contact's id.
std::string AvatarURL(const contact::Contact& c) {
  return c.Avatar().IsZero() ? std::string() : "/avatar/" + c.Avatar().String();
}

// The short form of a contact used in lists. ContactGet starts from it and adds the details, so a
// member added here appears in both answers.
Json Row(const contact::Contact& c) {
  Json lead = nullptr;
  // The order is the preference. A contact with a primary phone number and a primary e-mail but no
  // SIP address leads with the number; with none of the three, lead stays null.
  for (const contact::Kind* kind : {&contact::KindSip, &contact::KindTel, &contact::KindEmail}) {
    if (auto m = c.Primary(*kind)) {
      lead = Json{{"kind", m->Kind().String()}, {"value", m->Value()}};
      break;
    }
  }
  Json j = Json::object();
  j["id"] = c.ID().String();
  j["name"] = c.Name();
  j["org"] = c.Org();
  j["favorite"] = c.Favorite();
  j["group"] = c.Group().String();
  j["lead"] = std::move(lead);
  j["avatarUrl"] = AvatarURL(c);
  return j;
}

// Drops the fraction by rounding down, so 12:00:05.900 is written as 12:00:05 and the text has no
// decimals.
std::string WholeSecondsUTC(Time t) { return base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(t)); }

Result ContactsList(Core& c, std::string text, std::string group, bool favoritesOnly) {
  if (!c.d.Contacts) return Unavailable("contacts_list");
  vport::ContactQuery q;
  q.Text = std::move(text);
  q.FavoritesOnly = favoritesOnly;
  q.Limit = kListLimit;
  // A blank group means no group filter. Other text has to parse as an id; if it does not, it is
  // answered as a group not found, the id being quoted in the message.
  if (const std::string_view g = base::TrimSpace(group); !g.empty()) {
    auto id = contact::ParseGroupID(g);
    if (!id) return ContactRefusal("contacts_list", base::Errorf("{}: {}", contact::ErrGroupNotFound, base::Quote(g)));
    q.Group = *id;
  }
  auto page = c.d.Contacts->List(c.bgCtx(), q);
  if (!page) return ContactRefusal("contacts_list", page.error());
  Json rows = Json::array();
  for (const auto& ct : page->Contacts) rows.push_back(Row(ct));
  return Ok(Json{{"contacts", std::move(rows)}, {"total", page->Total}, {"limit", kListLimit}});
}

// The answer carries both the group's id, from Row, and its name, which is looked up separately
// because the contact holds just the id.
Result ContactGet(Core& c, std::string id) {
  if (!c.d.Contacts) return Unavailable("contact_get");
  const base::Context ctx = c.bgCtx();
  auto ct = c.d.Contacts->Get(ctx, id);
  if (!ct) return ContactRefusal("contact_get", ct.error());
  std::string groupName;
  if (!ct->Group().IsZero()) {
    // A failed group lookup is not reported. The name stays empty and the contact is still shown,
    // as also happens when no listed group has the id.
    if (auto groups = c.d.Contacts->Groups(ctx)) {
      for (const auto& g : *groups) {
        if (g.ID() == ct->Group()) groupName = g.Name();
      }
    }
  }
  Json methods = Json::array();
  for (const auto& m : ct->Methods()) {
    methods.push_back(Json{{"kind", m.Kind().String()}, {"value", m.Value()}, {"primary", m.Primary()}});
  }
  Json j = Row(*ct);
  j["note"] = ct->Note();
  j["methods"] = std::move(methods);
  j["groupName"] = groupName;
  j["createdAt"] = WholeSecondsUTC(ct->CreationTime());
  j["updatedAt"] = WholeSecondsUTC(ct->LastChangeTime());
  return Ok(std::move(j));
}

// One operation for both cases: a blank id creates a contact, anything else updates that one. The
// created flag tells the page which happened, and after a creation the id is the new one.
Result ContactSave(Core& c, std::string id, ContactForm form) {
  if (!c.d.Contacts) return Unavailable("contact_save");
  contacts::Input in;
  in.Name = std::move(form.Name);
  in.Org = std::move(form.Org);
  in.Note = std::move(form.Note);
  in.Favorite = form.Favorite;
  in.Group = std::move(form.Group);
  // The texts are moved out of the form, which is this function's own copy, and the order of the
  // methods is kept. A reported method position refers to this order.
  for (auto& m : form.Methods) in.Methods.push_back({std::move(m.Kind), std::move(m.Value), m.Primary});
  if (base::TrimSpace(id).empty()) {
    auto created = c.d.Contacts->Create(c.bgCtx(), in);
    if (!created) return ContactRefusal("contact_save", created.error());
    return Ok(Json{{"id", *created}, {"created", true}});
  }
  if (auto st = c.d.Contacts->Update(c.bgCtx(), id, in); !st) return ContactRefusal("contact_save", st.error());
  return Ok(Json{{"id", id}, {"created", false}});
}

// The address book's counterpart of the helper in the call operations. It goes through
// ContactRefusal, so failures carry a message key for the page.
Result Done(const base::Status& st, std::string_view code) {
  return st ? Ok() : ContactRefusal(std::string(code), st.error());
}

Result ContactDelete(Core& c, std::string id) {
  if (!c.d.Contacts) return Unavailable("contact_delete");
  return Done(c.d.Contacts->Delete(c.bgCtx(), id), "contact_delete");
}

Result ContactSetFavorite(Core& c, std::string id, bool favorite) {
  if (!c.d.Contacts) return Unavailable("contact_favorite");
  return Done(c.d.Contacts->SetFavorite(c.bgCtx(), id, favorite), "contact_favorite");
}

// Blocks a contact's numbers and addresses by running the block use case once per pattern, the
// same one as BlockNumber. E-mail methods are passed over and count in neither total.
Result ContactBlock(Core& c, std::string id) {
  if (!c.d.Contacts) return Unavailable("contact_block");
  // Checked before the contact is read, so a build without policies answers plainly instead of
  // failing at the first pattern.
  if (!c.d.Calls.Policies) return FailKey("contact_block", "error.unavailable", "blocking unavailable");
  const base::Context ctx = c.bgCtx();
  auto ct = c.d.Contacts->Get(ctx, id);
  if (!ct) return ContactRefusal("contact_block", ct.error());
  int blocked = 0;
  int skipped = 0;
  for (const auto& m : ct->Methods()) {
    if (m.Kind() == contact::KindEmail) continue;
    const std::string& value = m.Value();
    // In a pattern a star would stand for more than the number itself, so such a value is counted
    // as skipped instead of being blocked.
    if (value.find('*') != std::string::npos) {
      ++skipped;
      continue;
    }
    std::vector<std::string> patterns{value};
    // Callers may show a number with or without the plus, so both forms are blocked:
    // "+34600111222" also adds "34600111222" and raises blocked by 2. The count is therefore of
    // patterns, not of methods.
    if (m.Kind() == contact::KindTel && value.starts_with('+')) patterns.push_back(value.substr(1));
    for (std::string& p : patterns) {
      // The first refusal ends the operation under the code the policy operations use, not under
      // contact_block.
      if (auto st = c.block.Execute(ctx, {std::move(p)}); !st) return Fail("POLICY_SET_FAILED", st.error());
      ++blocked;
    }
  }
  return Ok(Json{{"blocked", blocked}, {"skipped", skipped}});
}

// The picture of a data URL "data:image/...;base64,<standard base64>".
base::Result<std::vector<std::uint8_t>> PictureOf(std::string_view dataURL) {
  // Size is tested before any parsing or decoding, so an oversized string costs no decoding work.
  // Exactly 1,398,168 characters still pass.
  if (dataURL.size() > kMaxDataURLChars) {
    return base::Fail(base::Errorf("{}: {}: {}: {} characters", contact::ErrValidation, contact::ErrPicture,
                                   contact::ErrPictureTooLarge, dataURL.size()));
  }
  const auto comma = dataURL.find(',');
  // Without a comma head is empty, which keeps substr from taking the whole string. For
  // "data:image/png;base64,iVBO" head is "data:image/png;base64" and "iVBO" is what gets decoded.
  const std::string_view head = dataURL.substr(0, comma == std::string_view::npos ? 0 : comma);
  if (comma == std::string_view::npos || !head.starts_with("data:image/") || !head.ends_with(";base64")) {
    return base::Fail(
        base::Errorf("{}: {}: not a base64 image data URL", contact::ErrValidation, contact::ErrPicture));
  }
  auto bytes = files::FromBase64(dataURL.substr(comma + 1));
  // A decoding failure is wrapped in ErrPicture too, so ContactRefusal words it as an invalid
  // picture instead of a general failure.
  if (!bytes) return base::Fail(base::Errorf("{}: {}: {}", contact::ErrValidation, contact::ErrPicture, bytes.error()));
  return bytes;
}

// Decodes the data URL, stores the bytes and then reads the contact again, because the new
// picture's address comes from the reference the stored contact now holds.
Result ContactSetAvatar(Core& c, std::string id, std::string dataURL) {
  if (!c.d.Contacts) return Unavailable("contact_avatar");
  auto bytes = PictureOf(dataURL);
  if (!bytes) return ContactRefusal("contact_avatar", bytes.error());
  const base::Context ctx = c.bgCtx();
  if (auto st = c.d.Contacts->SetAvatar(ctx, id, *bytes); !st) return ContactRefusal("contact_avatar", st.error());
  auto ct = c.d.Contacts->Get(ctx, id);
  if (!ct) return ContactRefusal("contact_avatar", ct.error());
  return Ok(Json{{"avatarUrl", AvatarURL(*ct)}});
}

Result ContactRemoveAvatar(Core& c, std::string id) {
  if (!c.d.Contacts) return Unavailable("contact_avatar_remove");
  return Done(c.d.Contacts->RemoveAvatar(c.bgCtx(), id), "contact_avatar_remove");
}

// Fetches a picture and returns it to the page as a data URL without storing it. Keeping it takes
// a separate ContactSetAvatar, so the user can look at it first.
Result ContactFetchPicture(Core& c, std::string address) {
  if (!c.d.FetchPicture) return FailKey("contact_picture", "error.contact.pictureUnreachable", "no picture fetcher");
  auto pic = c.d.FetchPicture(c.bgCtx(), base::TrimSpace(address));
  if (!pic) {
    const base::Error& err = pic.error();
    // The default for whatever is not recognised below. A bad address, a wrong kind of content and
    // an oversized picture get their own wording; other failures read as unreachable.
    std::string key = "error.contact.pictureUnreachable";
    if (base::Is(err, avatarfile::ErrNotHTTP)) {
      key = "error.contact.pictureAddress";
    } else if (base::Is(err, avatarfile::ErrNotImage)) {
      key = "error.contact.pictureNotImage";
    } else if (base::Is(err, avatarfile::ErrTooLarge)) {
      key = "error.contact.pictureTooLarge";
    }
    return FailKey("contact_picture", std::move(key), err.Message());
  }
  return Ok(Json{{"dataUrl", "data:" + pic->MediaType + ";base64," + files::Base64(pic->Bytes)}});
}

// Lists the groups with their sizes. The size comes from one contact query per group, so 12 groups
// cost 12 queries on top of the group list.
Result ContactGroups(Core& c) {
  if (!c.d.Contacts) return Unavailable("contact_groups");
  const base::Context ctx = c.bgCtx();
  auto groups = c.d.Contacts->Groups(ctx);
  if (!groups) return ContactRefusal("contact_groups", groups.error());
  Json rows = Json::array();
  for (const auto& g : *groups) {
    vport::ContactQuery q;
    q.Group = g.ID();
    // Just Total is used, so a single row is requested to keep the query small. If one count
    // fails, the whole list is refused.
    q.Limit = 1;
    auto page = c.d.Contacts->List(ctx, q);
    if (!page) return ContactRefusal("contact_groups", page.error());
    rows.push_back(Json{{"id", g.ID().String()}, {"name", g.Name()}, {"count", page->Total}});
  }
  return Ok(Json{{"groups", std::move(rows)}});
}

Result ContactGroupCreate(Core& c, std::string name) {
  if (!c.d.Contacts) return Unavailable("contact_group");
  auto id = c.d.Contacts->CreateGroup(c.bgCtx(), name);
  if (!id) return ContactRefusal("contact_group", id.error());
  return Ok(Json{{"id", *id}});
}

Result ContactGroupRename(Core& c, std::string id, std::string name) {
  if (!c.d.Contacts) return Unavailable("contact_group");
  return Done(c.d.Contacts->RenameGroup(c.bgCtx(), id, name), "contact_group");
}

Result ContactGroupDelete(Core& c, std::string id) {
  if (!c.d.Contacts) return Unavailable("contact_group");
  return Done(c.d.Contacts->DeleteGroup(c.bgCtx(), id), "contact_group");
}

// ---------------------------------------------------------------- files

FileDialog BookDialog(const Core& c, std::string_view titleKey, std::string defaultName = {}) {
  // Import and export share these filters and differ in title and suggested name. The extensions
  // should stay in step with FormatByName, which recognises the same three.
  return FileDialog{c.text(titleKey),
                    {{c.text("dialog.contacts.filterVCard"), "*.vcf;*.vcard"},
                     {c.text("dialog.contacts.filterCSV"), "*.csv"}},
                    std::move(defaultName)};
}

// "csv" or "vcard" by the path's extension; "" when it does not tell.
contacts::Format FormatByName(std::string_view path) {
  // Lower-cased first, so "Book.VCF" is read as a vCard. For "contacts.txt" the result is empty,
  // and each caller has its own way of settling the format then.
  const std::string ext = base::ToLowerAscii(files::Extension(path));
  if (ext == "csv") return std::string(contacts::kFormatCSV);
  if (ext == "vcf" || ext == "vcard") return std::string(contacts::kFormatVCard);
  return {};
}

// Words why a card of an import was found invalid. It has no general key: whatever is not a name,
// organization, note or missing-method error is reported as a problem with the methods.
std::string InvalidKey(const base::Error& err) {
  if (base::Is(err, contact::ErrName)) return "error.contact.name";
  if (base::Is(err, contact::ErrOrganization)) return "error.contact.org";
  if (base::Is(err, contact::ErrNote)) return "error.contact.note";
  if (base::Is(err, contact::ErrNoMethods)) return "error.contact.noMethods";
  return "error.contact.methods";
}

// First half of an import: choose, read, decode and preview, then leave the cards pending. Nothing
// is handed to Import here; that takes ContactsImportApply. A cancelled or refused file returns
// before the pending one is replaced, so an earlier choice survives.
Result ContactsImportOpen(Core& c) {
  if (!c.d.Contacts || !c.d.ContactCodec) return Unavailable("contacts_import");
  if (!files::CanOpen(c)) return files::DialogUnavailable();
  auto path = files::Open(c, BookDialog(c, "dialog.contacts.openTitle"));
  // A missing dialog can also come to light when it is opened, despite the check above, and gets
  // the same answer as that check.
  if (!path && base::Is(path.error(), ErrNoFileDialog)) return files::DialogUnavailable();
  if (!path) return FailKey(std::string(files::kDialogFailed), "error.contact.readFailed", path.error().Message());
  // An empty path means the user closed the dialog. That is a normal outcome, so it is answered as
  // Ok with canceled.
  if (path->empty()) return Ok(Json{{"canceled", true}});

  // One byte more than allowed is requested, so that a file over the limit can be told from one
  // exactly at it, without reading the whole of it.
  auto data = files::ReadAtMost(*path, contacts::kMaxFileBytes + 1);
  if (!data) return FailKey("contacts_read", "error.contact.readFailed", data.error().Message());
  contacts::Format format = FormatByName(*path);
  // The extension has the first word. The content is examined just when the name does not tell, as
  // with "contacts.txt".
  if (format.empty()) format = contactfile::Sniff(*data);
  auto cards = c.d.ContactCodec->Decode(*data, format);
  if (!cards) {
    c.log.Warn("contacts: file refused", {{"format", format}, {"err", cards.error()}});
    return ContactRefusal("contacts_read", cards.error());
  }
  auto plan = c.d.Contacts->Preview(c.bgCtx(), *cards);
  if (!plan) return ContactRefusal("contacts_read", plan.error());
  {
    // Built before the lock is taken, to keep the locked part short. The cards are moved out here,
    // so Preview above must already have used them.
    auto pending = std::make_shared<const PendingContacts>(PendingContacts{std::move(*cards), format});
    std::lock_guard lock(c.mu);
    c.g.pendingContacts = std::move(pending);
  }
  Json invalid = Json::array();
  for (const auto& inv : plan->Invalid) {
    // Limits the listed cards, not the count. With 35 invalid cards the page gets the first 20 in
    // detail and invalidCount 35.
    if (static_cast<int>(invalid.size()) == kShownInvalid) break;
    invalid.push_back(Json{{"position", inv.Position}, {"name", inv.Name}, {"key", InvalidKey(inv.Err)}});
  }
  Json j = Json::object();
  j["file"] = files::BaseName(*path);
  j["format"] = format;
  j["cards"] = plan->Cards;
  j["new"] = plan->New;
  j["matching"] = plan->Matching;
  j["invalidCount"] = plan->Invalid.size();
  j["invalid"] = std::move(invalid);
  j["dropped"] = plan->Dropped;
  return Ok(std::move(j));
}

// Second half of an import: applies the pending cards with the chosen strategy. The strategy is
// parsed first, so an unknown one leaves the pending file as it is.
Result ContactsImportApply(Core& c, std::string strategy) {
  if (!c.d.Contacts) return Unavailable("contacts_import");
  auto parsed = contacts::ParseStrategy(strategy);
  if (!parsed) return FailKey("contacts_import", "error.contact.failed", parsed.error().Message());
  std::shared_ptr<const PendingContacts> pending;
  {
    std::lock_guard lock(c.mu);
    // Copies the shared pointer, which keeps the cards alive while Import runs without the lock,
    // even if the pending file is cancelled or replaced meanwhile.
    pending = c.g.pendingContacts;
  }
  if (!pending) return FailKey("contacts_import", "error.contact.nothingPending", "no contact file pending");
  auto rep = c.d.Contacts->Import(c.bgCtx(), pending->Cards, *parsed, pending->Format);
  // After a refusal the file stays pending, so the page can try again without opening it a second
  // time.
  if (!rep) return ContactRefusal("contacts_import", rep.error());
  {
    std::lock_guard lock(c.mu);
    // A file opened meanwhile stays pending.
    if (c.g.pendingContacts == pending) c.g.pendingContacts.reset();
  }
  return Ok(Json{{"created", rep->Created},
                 {"updated", rep->Updated},
                 {"skipped", rep->Skipped},
                 {"invalidCount", rep->Invalid.size()},
                 {"dropped", rep->Dropped}});
}

// Answers Ok even when nothing is pending. An import already running holds its own pointer and is
// not stopped by this.
Result ContactsImportCancel(Core& c) {
  std::lock_guard lock(c.mu);
  c.g.pendingContacts.reset();
  return Ok();
}

Result ContactsExport(Core& c) {
  if (!c.d.Contacts || !c.d.ContactCodec) return Unavailable("contacts_export");
  if (!files::CanSave(c)) return files::DialogUnavailable();
  // The book is read before the dialog opens, so a failure shows before the user picks a name. The
  // file holds the contacts as they were at this moment, not at the time of saving.
  auto cards = c.d.Contacts->Export(c.bgCtx());
  if (!cards) return ContactRefusal("contacts_export", cards.error());
  const std::string defaultName = "tovu-phone-contacts-" + files::LocalDate(files::Now(c)) + ".vcf";
  auto path = files::Save(c, BookDialog(c, "dialog.contacts.saveTitle", defaultName));
  if (!path && base::Is(path.error(), ErrNoFileDialog)) return files::DialogUnavailable();
  if (!path) return FailKey(std::string(files::kDialogFailed), "error.contact.exportFailed", path.error().Message());
  if (path->empty()) return Ok(Json{{"canceled", true}});

  std::string target = *path;
  contacts::Format format = FormatByName(target);
  // Remembers that the name has no known extension and will be completed. "book" becomes
  // "book.vcf" and "book.txt" becomes "book.txt.vcf", both as vCard, while "book.csv" keeps its
  // name and is written as CSV.
  const bool completed = format.empty();
  if (completed) {
    format = std::string(contacts::kFormatVCard);
    target += ".vcf";
  }
  auto bytes = c.d.ContactCodec->Encode(*cards, format);
  if (!bytes) return FailKey("contacts_export", "error.contact.exportFailed", bytes.error().Message());
  // The flag tells the writer that the target is not the path the user picked in the dialog, but
  // one completed here.
  if (auto st = files::WritePrivate(target, *bytes, completed); !st) {
    return FailKey("contacts_export", "error.contact.exportFailed", st.error().Message());
  }
  c.log.Info("contacts: exported", {{"format", format}, {"contacts", cards->size()}});
  // Names the file actually written, including an added extension, and not the text typed in the
  // dialog.
  return Ok(Json{{"file", files::BaseName(target)}, {"format", format}, {"count", cards->size()}});
}

// Looks up names for a batch of peers. Those without a match are left out of the object, so the
// page must treat a missing key as unknown. Without a resolver the object is empty, and that is
// not an error.
Result ContactNames(Core& c, std::vector<std::string> peers) {
  Json names = Json::object();
  if (c.d.Resolver) {
    const base::Context ctx = c.bgCtx();
    for (const std::string& peer : peers) {
      // Keyed by the peer text exactly as the page sent it, so it can match the answers to its
      // request. A peer listed twice ends up as one entry.
      if (auto ref = c.d.Resolver->ResolvePeer(ctx, peer)) names[peer] = ref->Name;
    }
  }
  return Ok(Json{{"names", std::move(names)}});
}

}  // namespace bookops

// Adds the address book's operations under the names the page calls. ContactSave relies on the Arg
// specialization for ContactForm above, which has to be declared before Bind is used with it.
void addContactOps(std::vector<Op>& ops) {
  using namespace bookops;
  ops.push_back(Bind("ContactsList", &ContactsList));
  ops.push_back(Bind("ContactGet", &ContactGet));
  ops.push_back(Bind("ContactSave", &ContactSave));
  ops.push_back(Bind("ContactDelete", &ContactDelete));
  ops.push_back(Bind("ContactSetFavorite", &ContactSetFavorite));
  ops.push_back(Bind("ContactBlock", &ContactBlock));
  ops.push_back(Bind("ContactSetAvatar", &ContactSetAvatar));
  ops.push_back(Bind("ContactRemoveAvatar", &ContactRemoveAvatar));
  ops.push_back(Bind("ContactFetchPicture", &ContactFetchPicture));
  ops.push_back(Bind("ContactGroups", &ContactGroups));
  ops.push_back(Bind("ContactGroupCreate", &ContactGroupCreate));
  ops.push_back(Bind("ContactGroupRename", &ContactGroupRename));
  ops.push_back(Bind("ContactGroupDelete", &ContactGroupDelete));
  ops.push_back(Bind("ContactsImportOpen", &ContactsImportOpen));
  ops.push_back(Bind("ContactsImportApply", &ContactsImportApply));
  ops.push_back(Bind("ContactsImportCancel", &ContactsImportCancel));
  ops.push_back(Bind("ContactsExport", &ContactsExport));
  ops.push_back(Bind("ContactNames", &ContactNames));
}

}  // namespace tovu::uibridge
