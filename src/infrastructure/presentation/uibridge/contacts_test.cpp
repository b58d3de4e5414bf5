// The address-book operations over the real contact service on a temporary
// SQLite database, with the contact file codec, the picture store and the
// file dialogs replaced by path hooks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "application/vorsa/contacts/service.hpp"
#include "base/format.hpp"
#include "infrastructure/presentation/uibridge/bridge_test.hpp"
#include "infrastructure/presentation/uibridge/refusals.hpp"
#include "infrastructure/shared/ids/ids.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/vorsa/avatarfile/avatarfile.hpp"
#include "infrastructure/vorsa/contactfile/contactfile.hpp"
#include "infrastructure/vorsa/contactsqlite/contactsqlite.hpp"

namespace tovu::uibridge {
namespace {

using ::testing::ElementsAre;
using testing::SameJson;
namespace fs = std::filesystem;
namespace ts = testsupport;

// Adapts the real identifier generator to the port the contact service expects, so that contacts
// and groups saved in these tests get identifiers the way the service asks for them.
class BookIDs final : public shared::port::IDGenerator {
 public:
  std::string NewID() const override { return gen_.NewID(); }

 private:
  ids::Generator gen_;
};

// A valid 1x1 PNG.
constexpr std::string_view kDotPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Binary mode keeps the CRLF line ends of the test files as written. The stream closes on return,
// so the text is on disk before an import opens the file.
void WriteBookFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string, which then fails the caller's check on
// the content.
std::string ReadBookFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Base for the address-book tests. Page operations run through the bridge into a real contact
// service, whose database and pictures live in a temporary directory, so a test sees what was
// really stored. Tests start the bridge themselves, because some of them change the dependencies
// first.
class ContactOpsTest : public testing::BridgeFixture {
 protected:
  // One store object serves as both the contact and the group repository, and the unit of work is
  // built on the same database. Contact and group writes can then share a transaction. The fake
  // clock supplies the times, which makes them predictable in the checks.
  ContactOpsTest() {
    auto opened = sqlitedb::Open(dir / "tovu.db");
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    db = *opened;
    auto store = std::make_shared<contactsqlite::Store>(db, f.Clock);
    contacts::Deps cd;
    cd.Repo = store;
    cd.Groups = store;
    cd.UoW = sqlitedb::NewUnitOfWork(db);
    cd.Clock = f.Clock;
    cd.IDs = std::make_shared<BookIDs>();
    cd.Log = f.Log();
    cd.Avatars = std::make_shared<avatarfile::Store>(dir / "avatars");
    book = std::make_shared<contacts::Service>(cd);
  }

  // The dialog hooks read the path members when they are called, not when they are set up. A test
  // can thus start the bridge once and change openPath or savePath before the next operation. An
  // empty path means that the person cancelled the dialog.
  BridgeDeps BookDeps() {
    BridgeDeps b = Deps();
    b.Resolver = nullptr;  // the book names peers
    b.Contacts = book;
    b.ContactCodec = std::make_shared<contactfile::Codec>();
    b.PickOpenPath = [this]() -> base::Result<std::string> { return openPath; };
    // Besides answering, this hook keeps the file name the bridge proposed, which the export test
    // compares afterwards.
    b.PickSavePath = [this](std::string_view name) -> base::Result<std::string> {
      savedDefault = std::string(name);
      return savePath;
    };
    return b;
  }
  void StartBook() { Start(BookDeps()); }

  // Creates a contact, as the identifier passed is empty, and returns the new identifier. The form
  // is inserted as raw JSON, so it must be a complete object. A refused save is reported with its
  // reply before the missing identifier is read.
  std::string Save(const std::string& form) {
    Json r = Call("ContactSave", "[\"\"," + form + "]");
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r["data"]["id"].get<std::string>();
  }

  ts::TempDir dir{"uibridge-book"};
  std::shared_ptr<sqlitedb::Database> db;
  std::shared_ptr<contacts::Service> book;
  std::string openPath;
  std::string savePath;
  std::string savedDefault;
};

// An error here often wraps several known errors at once, so the order of the rules decides which
// key the page gets. The specific ones have to be tried before the general ones that enclose them.
TEST(ContactRefusalTest, FirstMatchingRuleGivesTheKey) {
  // Matches three rules at the same time: the method row, the name and the methods. The row must
  // win, and its payload must reach the page as data.position, here 3.
  const base::Error method =
      base::Errorf("method 3: {}: {}", contact::ErrMethods, contact::ErrName).WithPayload(contacts::MethodError{3});
  // The wanted text is the complete reply, so a stray field would fail as well. The message is the
  // error's own text, unchanged, and the last row shows that an unknown error falls back to
  // error.contact.failed.
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"picture too large before picture",
       base::Errorf("{}: {}: {}", contact::ErrValidation, contact::ErrPicture, contact::ErrPictureTooLarge),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.avatarTooLarge","message":"contact: validation: contact: picture: contact: picture too large"}})"},
      {"picture", base::Errorf("{}: bad", contact::ErrPicture),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.avatarInvalid","message":"contact: picture: bad"}})"},
      {"no picture store", base::Error(contacts::ErrNoPictureStore),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.avatarUnavailable","message":"contacts: no picture store"}})"},
      {"method row before the fields it wraps", method,
       R"({"ok":false,"data":{"position":3},"error":{"code":"op","key":"error.contact.method","message":"method 3: contact: methods: contact: name"}})"},
      {"name", base::Errorf("{}: empty", contact::ErrName),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.name","message":"contact: name: empty"}})"},
      {"organization", base::Error(contact::ErrOrganization),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.org","message":"contact: organization"}})"},
      {"note", base::Error(contact::ErrNote),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.note","message":"contact: note"}})"},
      {"no methods before methods",
       base::Errorf("{}: {}: {}", contact::ErrValidation, contact::ErrMethods, contact::ErrNoMethods),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.noMethods","message":"contact: validation: contact: methods: a contact needs at least one"}})"},
      {"methods", base::Error(contact::ErrMethods),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.methods","message":"contact: methods"}})"},
      {"group name", base::Error(contact::ErrGroupName),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.groupName","message":"contact: group name"}})"},
      {"group taken", base::Error(contact::ErrGroupNameTaken),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.groupTaken","message":"contact: another group has this name"}})"},
      {"group not found", base::Error(contact::ErrGroupNotFound),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.groupNotFound","message":"contact: group not found"}})"},
      {"not found", base::Wrap("get contact", base::Error(shared::port::ErrNotFound)),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.notFound","message":"get contact: not found"}})"},
      {"not a contact file", base::Error(contacts::ErrNotContactFile),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.notContacts","message":"contacts: not a contact file"}})"},
      {"file too large", base::Error(contacts::ErrFileTooLarge),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.tooLarge","message":"contacts: file too large"}})"},
      {"anything else", base::Error("disk I/O error"),
       R"({"ok":false,"error":{"code":"op","key":"error.contact.failed","message":"disk I/O error"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The code is whatever the calling operation passes in, here "op". Only the key and the data
    // depend on the error.
    EXPECT_TRUE(SameJson(ToJson(ContactRefusal("op", c.err)), c.want));
  }
}

TEST_F(ContactOpsTest, EditListReadAndDeleteThroughTheService) {
  StartBook();
  const std::string group = Call("ContactGroupCreate", R"(["Família"])")["data"]["id"];
  // Two methods may both be primary because they are of different kinds. Ana's number comes first
  // in the form, yet the list below must lead with her SIP address.
  const std::string ana = Save(R"({"name":"Ana Souza","org":"Padaria","group":")" + group +
                               R"(","methods":[{"kind":"tel","value":"+5511987654321","primary":true},
                                   {"kind":"sip","value":"sip:ana@pbx.example.com","primary":true}]})");
  // Has neither a number nor a SIP address, so the e-mail address is all that can lead her row.
  const std::string bia = Save(R"({"name":"Bia","methods":[{"kind":"email","value":"bia@example.com","primary":true}]})");
  // An identifier of blanks only creates.
  Json blank = Call("ContactSave", R"(["  ",{"name":"Caio","methods":[{"kind":"tel","value":"6002"}]}])");
  EXPECT_TRUE(blank["data"]["created"].get<bool>());

  // The arguments are the search text, the group and whether to show favorites only. Empty text
  // and an empty group do not filter.
  Json list = Call("ContactsList", R"(["","",false])");
  EXPECT_EQ(list["data"]["total"], 3);
  EXPECT_EQ(list["data"]["limit"], 300);
  // Rows are looked up by name, so these checks do not depend on the order of the list.
  std::map<std::string, Json> leads;
  for (const Json& row : list["data"]["contacts"]) leads[row["name"]] = row["lead"];
  // Both of Ana's methods are primary, and SIP goes before the telephone number.
  EXPECT_TRUE(SameJson(leads["Ana Souza"], R"({"kind":"sip","value":"sip:ana@pbx.example.com"})"));
  EXPECT_TRUE(SameJson(leads["Bia"], R"({"kind":"email","value":"bia@example.com"})"));
  // The service marks the first method of each kind primary.
  EXPECT_TRUE(SameJson(leads["Caio"], R"({"kind":"tel","value":"6002"})"));

  Json detail = Call("ContactGet", "[\"" + ana + "\"]")["data"];
  EXPECT_EQ(detail["groupName"], "Família");
  EXPECT_EQ(detail["org"], "Padaria");
  EXPECT_EQ(detail["methods"].size(), 2u);
  // The reply gives whole seconds, so the clock's time is rounded down before the comparison.
  EXPECT_EQ(detail["createdAt"], base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(f.Clock->Now())));

  Json groups = Call("ContactGroups")["data"]["groups"];
  ASSERT_EQ(groups.size(), 1u);
  // Only Ana was saved with the group; the other two contacts must not be counted.
  EXPECT_EQ(groups[0]["count"], 1);

  // Marking Bia lets the next two checks tell the filters apart: favorites only finds her, the
  // group filter finds Ana.
  EXPECT_TRUE(Call("ContactSetFavorite", "[\"" + bia + "\",true]")["ok"].get<bool>());
  EXPECT_EQ(Call("ContactsList", R"(["","",true])")["data"]["total"], 1);
  EXPECT_EQ(Call("ContactsList", "[\"\",\"" + group + "\",false]")["data"]["total"], 1);
  // Search by number reaches the number index.
  EXPECT_EQ(Call("ContactsList", R"(["98765","",false])")["data"]["total"], 1);

  // Addresses without a contact are left out of the answer instead of coming back as empty names.
  Json names = Call("ContactNames", R"([["+5511987654321","sip:nobody@x"]])");
  EXPECT_TRUE(SameJson(names, R"({"ok":true,"data":{"names":{"+5511987654321":"Ana Souza"}}})"));

  EXPECT_TRUE(Call("ContactGroupRename", "[\"" + group + "\",\"Casa\"]")["ok"].get<bool>());
  EXPECT_TRUE(Call("ContactDelete", "[\"" + ana + "\"]")["ok"].get<bool>());
  // A deleted contact is refused with a key, not answered with empty data.
  EXPECT_EQ(Call("ContactGet", "[\"" + ana + "\"]")["error"]["key"], "error.contact.notFound");
  // The group is still found by its identifier after the rename.
  EXPECT_TRUE(Call("ContactGroupDelete", "[\"" + group + "\"]")["ok"].get<bool>());
}

TEST_F(ContactOpsTest, RefusalsCarryTheOperationsCodeAndTheMethodRow) {
  StartBook();
  // The first row is blank and is passed over; the second is the one refused. Positions start at 1
  // and count blank rows too, so the page can mark the row the person sees, here row 2.
  Json bad = Call("ContactSave", R"(["",{"name":"Ana","methods":[{"kind":"tel","value":""},
                                    {"kind":"tel","value":"not a number!"}]}])");
  EXPECT_EQ(bad["error"]["code"], "contact_save");
  EXPECT_EQ(bad["error"]["key"], "error.contact.method");
  EXPECT_EQ(bad["data"]["position"], 2);  // the blank row counts

  // An unknown group is refused. An empty list would look to the person like a group without
  // contacts.
  EXPECT_TRUE(SameJson(Call("ContactsList", R"(["","not-a-group",false])")["error"],
                       R"({"code":"contacts_list","key":"error.contact.groupNotFound","message":"contact: group not found: \"not-a-group\""})"));
  Call("ContactGroupCreate", R"(["Trabalho"])");
  // The same name a second time is a conflict, while a name of blanks fails as a name.
  EXPECT_EQ(Call("ContactGroupCreate", R"(["Trabalho"])")["error"]["key"], "error.contact.groupTaken");
  EXPECT_EQ(Call("ContactGroupCreate", R"(["  "])")["error"]["key"], "error.contact.groupName");
}

TEST_F(ContactOpsTest, BlockHandsOverEveryNumberAndSkipsStars) {
  StartBook();
  // One value for each way a method can be treated: a number with a plus sign, a SIP user, an
  // e-mail address, which cannot be blocked, and a number with a star, which is skipped.
  const std::string id = Save(R"({"name":"Ana","methods":[
      {"kind":"tel","value":"+5511987654321","primary":true},
      {"kind":"sip","value":"6001"},
      {"kind":"email","value":"ana@example.com"},
      {"kind":"tel","value":"0800*"}]})");
  Json r = Call("ContactBlock", "[\"" + id + "\"]");
  // The stored values are the service's canonical ones.
  EXPECT_TRUE(SameJson(r, R"({"ok":true,"data":{"blocked":3,"skipped":1}})")) << r.dump();
  // The reply counts patterns, not methods. The first number gives two, with and without the plus
  // sign, and the SIP value gives one, hence 3 blocked. The e-mail address appears in neither
  // count, and the starred number is the 1 skipped.
  EXPECT_THAT(policies->Snapshot().Blocked.Patterns(),
              ElementsAre("+5511987654321", "5511987654321", ::testing::HasSubstr("6001")));

  // A second bridge over the same book, so the contact still exists and only the missing policies
  // can cause the refusal.
  BridgeDeps noPolicies = BookDeps();
  noPolicies.Calls.Policies = nullptr;
  app = std::make_unique<App>(std::move(noPolicies));
  EXPECT_TRUE(SameJson(Call("ContactBlock", "[\"" + id + "\"]")["error"],
                       R"({"code":"contact_block","key":"error.unavailable","message":"blocking unavailable"})"));
}

// Sets, reads and removes a real picture, then goes through data URLs that must be refused,
// including the two lengths on either side of the limit.
TEST_F(ContactOpsTest, PictureDataURLBounds) {
  StartBook();
  const std::string id = Save(R"({"name":"Ana","methods":[{"kind":"sip","value":"6001"}]})");
  const std::string head = "data:image/png;base64,";

  Json set = Call("ContactSetAvatar", Dump(Json::array({id, head + std::string(kDotPng)})));
  ASSERT_TRUE(set["ok"].get<bool>()) << set.dump();
  const std::string url = set["data"]["avatarUrl"];
  EXPECT_TRUE(url.starts_with("/avatar/")) << url;
  // The address returned by the change and the one in the contact's details must agree, since the
  // page may use either. After removal the field is an empty string, not absent.
  EXPECT_EQ(Call("ContactGet", "[\"" + id + "\"]")["data"]["avatarUrl"], url);
  EXPECT_TRUE(Call("ContactRemoveAvatar", "[\"" + id + "\"]")["ok"].get<bool>());
  EXPECT_EQ(Call("ContactGet", "[\"" + id + "\"]")["data"]["avatarUrl"], "");

  // The limit covers the whole URL, prefix included. The prefix has 22 characters, so the first
  // case adds 1398146 letters to reach 1398168 exactly. That is not a multiple of four, so the
  // text passes the length check and then fails as base64. One more letter is refused for its
  // length, before any decoding.
  struct Case {
    const char* name;
    std::string url;
    std::string key;
    std::string message;  // a part of it
  } cases[] = {
      // At the bound the text is decoded (and found not to be base64).
      {"exactly at the bound", head + std::string(1398168 - head.size(), 'A'), "error.contact.avatarInvalid",
       "illegal base64"},
      {"one over the bound", head + std::string(1398169 - head.size(), 'A'), "error.contact.avatarTooLarge",
       "1398169 characters"},
      {"no ;base64", "data:image/png," + std::string(kDotPng), "error.contact.avatarInvalid",
       "not a base64 image data URL"},
      {"no comma", "data:image/png;base64", "error.contact.avatarInvalid", "not a base64 image data URL"},
      {"not an image type", "data:text/plain;base64,QUJD", "error.contact.avatarInvalid", "not a base64 image"},
      {"bad base64", head + "QUJ=", "error.contact.avatarInvalid", "illegal base64"},
      {"not a picture", head + "QUJD", "error.contact.avatarInvalid", "neither a PNG nor a GIF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = Call("ContactSetAvatar", Dump(Json::array({id, c.url})));
    // Every refusal shares the operation's code; the key is what tells the page which wording to
    // show.
    EXPECT_EQ(r["error"]["code"], "contact_avatar");
    EXPECT_EQ(r["error"]["key"], c.key);
    EXPECT_THAT(r["error"]["message"].get<std::string>(), ::testing::HasSubstr(c.message));
  }
}

// The fetch itself is replaced by a hook, so the test covers what the bridge adds: trimming the
// address, building the data URL and turning fetch errors into keys.
TEST_F(ContactOpsTest, FetchedPictureBecomesADataURLAndRefusalsTheirKeys) {
  BridgeDeps b = BookDeps();
  base::Error next(avatarfile::ErrNotHTTP);
  bool fail = false;
  // Captures next and fail by reference, so the test can switch from success to a chosen error
  // without building a new bridge. Both locals have to outlive the calls made below.
  b.FetchPicture = [&](const base::Context&, std::string_view address) -> base::Result<FetchedPicture> {
    EXPECT_EQ(address, "https://example.com/a.png");  // trimmed
    if (fail) return base::Fail(next);
    // The bytes need not be a real picture at this step. ABC is encoded as QUJD in the expected
    // URL, and the type is carried over as given.
    return FetchedPicture{{'A', 'B', 'C'}, "image/png"};
  };
  Start(std::move(b));
  EXPECT_TRUE(SameJson(Call("ContactFetchPicture", R"([" https://example.com/a.png "])"),
                       R"({"ok":true,"data":{"dataUrl":"data:image/png;base64,QUJD"}})"));
  fail = true;
  // The three known errors have a key of their own. Any other, like the refused connection in the
  // last row, counts as unreachable.
  const std::pair<base::Error, std::string> cases[] = {
      {base::Error(avatarfile::ErrNotHTTP), "error.contact.pictureAddress"},
      {base::Error(avatarfile::ErrNotImage), "error.contact.pictureNotImage"},
      {base::Error(avatarfile::ErrTooLarge), "error.contact.pictureTooLarge"},
      {base::Error("dial tcp: connection refused"), "error.contact.pictureUnreachable"},
  };
  for (const auto& [err, key] : cases) {
    next = err;
    Json r = Call("ContactFetchPicture", R"(["https://example.com/a.png"])");
    EXPECT_EQ(r["error"]["code"], "contact_picture");
    EXPECT_EQ(r["error"]["key"], key) << err.Message();
  }
}

// Each file is opened through the dialog hook, and the preview must name the format chosen. An
// extension the bridge knows decides by itself, in any letter case; otherwise the content does.
TEST_F(ContactOpsTest, ImportChoosesTheFormatByExtensionThenByContent) {
  StartBook();
  const std::string vcard = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ana Souza\r\nTEL:+5511987654321\r\nEND:VCARD\r\n";
  const std::string csv = "Name,Phone\r\nAna Souza,+5511987654321\r\n";
  struct Case {
    const char* file;
    std::string text;
    std::string format;  // "" : refused
  } cases[] = {
      {"book.VCARD", vcard, "vcard"},
      {"book.vcf", vcard, "vcard"},
      {"book.Csv", csv, "csv"},
      {"book.txt", "  \r\n" + vcard, "vcard"},  // sniffed after blanks
      {"book", csv, "csv"},                    // no extension: sniffed
      {"dir.vcf/book", csv, "csv"},            // a dot before the last "/" is no extension
      {"book.csv", vcard, ""},                 // the name wins: not a table of contacts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Needed for the case whose file lies in a subdirectory. For the others the directory already
    // exists and the call does nothing.
    fs::create_directories((dir / c.file).parent_path());
    WriteBookFile(dir / c.file, c.text);
    openPath = (dir / c.file).string();
    Json r = Call("ContactsImportOpen");
    if (c.format.empty()) {
      // A refused file has no preview data, so the checks after this branch would not apply.
      EXPECT_EQ(r["error"]["code"], "contacts_read") << r.dump();
      continue;
    }
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["data"]["format"], c.format);
    // Only the last part of the path goes to the page, so dir.vcf/book is shown as book.
    EXPECT_EQ(r["data"]["file"], fs::path(c.file).filename().string());
    EXPECT_EQ(r["data"]["cards"], 1);
    // Opening only previews, and no case applies its import. The book stays empty through the
    // loop, and the same Ana is new each time.
    EXPECT_EQ(r["data"]["new"], 1);
  }
}

// Follows one opened file from preview to its end, by apply or by cancel. An import may be applied
// only while a file is pending, and a successful apply uses that file up.
TEST_F(ContactOpsTest, PendingImportLifecycle) {
  StartBook();
  // 35 cards whose only number is no number, then one good one.
  std::string text = "Name,Phone\r\n";
  // The value abc is dropped as a number, which leaves the card without any method and makes it
  // invalid. The count of 35 is chosen to exceed the 20 entries the preview lists.
  for (int i = 0; i < 35; ++i) text += "Nome " + std::to_string(i) + ",abc\r\n";
  text += "Ana Souza,+5511987654321\r\n";
  WriteBookFile(dir / "book.csv", text);
  openPath = (dir / "book.csv").string();

  // Before any file is opened there is nothing to apply.
  EXPECT_EQ(Call("ContactsImportApply", R"(["merge"])")["error"]["key"], "error.contact.nothingPending");
  Json preview = Call("ContactsImportOpen");
  ASSERT_TRUE(preview["ok"].get<bool>()) << preview.dump();
  EXPECT_EQ(preview["data"]["invalidCount"], 35);
  // The list of invalid cards is cut at 20, while invalidCount above still gives the full 35. The
  // page needs both to say how many more there are.
  EXPECT_EQ(preview["data"]["invalid"].size(), 20u);
  // Positions count cards from 1 and leave out the header line, so the first bad card is 1.
  EXPECT_TRUE(SameJson(preview["data"]["invalid"][0], R"({"position":1,"name":"Nome 0","key":"error.contact.noMethods"})"));
  EXPECT_EQ(Call("ContactsList", R"(["","",false])")["data"]["total"], 0);  // nothing written yet

  // A refused strategy keeps the file pending.
  EXPECT_TRUE(SameJson(Call("ContactsImportApply", R"(["replace"])")["error"]["code"], R"("contacts_import")"));
  Json applied = Call("ContactsImportApply", R"(["merge"])");
  // One contact is created from the good card. The 35 dropped values are the abc entries, one for
  // each invalid card.
  EXPECT_TRUE(SameJson(applied, R"({"ok":true,"data":{"created":1,"updated":0,"skipped":0,"invalidCount":35,"dropped":35}})"))
      << applied.dump();
  // The successful import has consumed the pending file, so a repeated click cannot import it
  // twice.
  EXPECT_EQ(Call("ContactsImportApply", R"(["merge"])")["error"]["key"], "error.contact.nothingPending");

  // Opens the same file again so that the cancel has something to discard. The apply that follows
  // must find nothing.
  ASSERT_TRUE(Call("ContactsImportOpen")["ok"].get<bool>());
  EXPECT_TRUE(Call("ContactsImportCancel")["ok"].get<bool>());
  EXPECT_TRUE(SameJson(Call("ContactsImportApply", R"([""])")["error"],
                       R"({"code":"contacts_import","key":"error.contact.nothingPending","message":"no contact file pending"})"));

  openPath = "";  // cancelled
  EXPECT_TRUE(SameJson(Call("ContactsImportOpen"), R"({"ok":true,"data":{"canceled":true}})"));
  // A path that cannot be read is a refusal with its own key, unlike the cancelled dialog just
  // above, which is a normal reply.
  openPath = (dir / "missing.vcf").string();
  EXPECT_EQ(Call("ContactsImportOpen")["error"]["key"], "error.contact.readFailed");
}

TEST_F(ContactOpsTest, ExportNamesTheFileAndPicksTheFormat) {
  // Sets local time to three hours behind UTC. The date in the proposed file name is a local one,
  // so the zone has to be fixed before the export and stay in force while the expected date is
  // worked out.
  ts::ScopedTimeZone tz("<-03>3");
  StartBook();
  Save(R"({"name":"Ana Souza","methods":[{"kind":"tel","value":"+5511987654321","primary":true}]})");

  // Without an extension the export adds .vcf and writes vCard, and the reply names the completed
  // file.
  savePath = (dir / "agenda").string();
  Json r = Call("ContactsExport");
  EXPECT_TRUE(SameJson(r, R"({"ok":true,"data":{"file":"agenda.vcf","format":"vcard","count":1}})")) << r.dump();
  std::time_t now = std::chrono::system_clock::to_time_t(f.Clock->Now());
  std::tm local{};
  localtime_r(&now, &local);
  // Eight digits for the date and the closing zero byte.
  char date[9];
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  EXPECT_EQ(savedDefault, std::string("tovu-phone-contacts-") + date + ".vcf");
  EXPECT_TRUE(ReadBookFile(dir / "agenda.vcf").starts_with("BEGIN:VCARD"));
  // Contacts are personal data, so the file must be readable and writable by its owner alone.
  EXPECT_EQ(fs::status(dir / "agenda.vcf").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  savePath = (dir / "agenda.CSV").string();
  // The extension chooses the format in any letter case, and the name is kept as typed, as the
  // next check reads agenda.CSV.
  EXPECT_EQ(Call("ContactsExport")["data"]["format"], "csv");
  EXPECT_THAT(ReadBookFile(dir / "agenda.CSV"), ::testing::HasSubstr("Ana Souza"));

  // A name the program completed never replaces a file nobody chose.
  savePath = (dir / "agenda").string();
  // The name agenda is completed to agenda.vcf, which the first export already wrote, so this one
  // is refused.
  EXPECT_EQ(Call("ContactsExport")["error"]["key"], "error.contact.exportFailed");
  // A file the person chose is replaced.
  savePath = (dir / "agenda.vcf").string();
  // The path is the same as in the refused export, but this time the full name came from the
  // dialog.
  EXPECT_TRUE(Call("ContactsExport")["ok"].get<bool>());

  savePath = "";
  EXPECT_TRUE(SameJson(Call("ContactsExport"), R"({"ok":true,"data":{"canceled":true}})"));
}

// With no path hook and no dialog in the shell, both operations must refuse with the same error. A
// silent "canceled" would hide that no dialog can be shown.
TEST_F(ContactOpsTest, DialogsNeedAHookOrTheWindow) {
  BridgeDeps b = BookDeps();
  b.PickOpenPath = nullptr;
  b.PickSavePath = nullptr;
  // Built without Startup, so at first the bridge has no window shell to ask either.
  app = std::make_unique<App>(std::move(b));
  const char* want = R"({"code":"DIALOG_UNAVAILABLE","key":"error.dialog.unavailable","message":"file dialog unavailable"})";
  EXPECT_TRUE(SameJson(Call("ContactsImportOpen")["error"], want));
  EXPECT_TRUE(SameJson(Call("ContactsExport")["error"], want));
  // The started window's shell has no dialogs either.
  app->Startup(base::Context::Background(), shell);
  EXPECT_TRUE(SameJson(Call("ContactsImportOpen")["error"], want));
}

}  // namespace
}  // namespace tovu::uibridge
