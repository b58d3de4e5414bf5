// The recordings route against real files (ranges, conditions, refusals of
// everything outside the folder) and the local-data eraser on a real
// database with the stores the program keeps beside it.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "application/vorsa/callrec/callrec.hpp"
#include "application/vorsa/chat/chat.hpp"
#include "application/vorsa/contacts/service.hpp"
#include "base/text.hpp"
#include "infrastructure/shared/ids/ids.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/vorsa/contactsqlite/contactsqlite.hpp"
#include "main/gui/gui_test.hpp"

namespace tovu::gui {
namespace {

namespace fs = std::filesystem;

// The stream closes when the function returns, so the bytes can be read back at once.
void WriteBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

avatarfile::Request Get(std::string path, std::vector<avatarfile::Header> headers = {}) {
  return {"GET", std::move(path), std::move(headers)};
}

// A WAV-sized body: a 44-byte header followed by samples.
std::string WavBody() {
  // The text is 16 bytes, padded with 'h' to 44; the 1000 letters after it make 1044 bytes in all.
  // The letters cycle from 'a' to 'z', so a range cut at the wrong offset shows up in the
  // comparison.
  std::string body = "RIFF....WAVEfmt ";
  body.resize(44, 'h');
  for (int i = 0; i < 1000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  return body;
}

// A finished five-second recording with the given stored path. The path is free to disagree with
// the id, which the refusal cases use.
recording::Recording Finished(const std::string& id, const fs::path& path) {
  const Time start = ts::FakeClock::DefaultStart();
  return recording::Recording::Rehydrate(id, call::ID("call-" + id), path.string(), start,
                                         start + std::chrono::seconds(5), 1044, "", false);
}

// One finished recording with its file in the folder, a file beside the folder that must stay out
// of reach, and the route in front of a stand-by page handler.
class RecordingRouteTest : public ::testing::Test {
 protected:
  RecordingRouteTest() {
    fs::create_directory(dir_);
    WriteBytes(dir_ / (id_ + ".wav"), body_);
    WriteBytes(tmp_ / "secret.wav", "outside the folder");
    store_->AddDone(Finished(id_, dir_ / (id_ + ".wav")));
    // The page handler echoes the path after "page:", so a test can tell a request that was passed
    // on from one the route answered itself.
    handler_ = RecordingHandler(dir_, FinishedRecordings(store_), [](const avatarfile::Request& r) {
      avatarfile::Response next;
      next.Body = "page:" + r.Path;
      return next;
    });
  }

  ts::TempDir tmp_{"gui-rec"};
  // Members are built in the order declared: this path needs tmp_ before it, and the constructor
  // body needs them all.
  const fs::path dir_ = tmp_ / "recordings";
  const std::string id_ = ts::TestULID(1);
  const std::string body_ = WavBody();
  std::shared_ptr<callrec::Store> store_ = std::make_shared<callrec::Store>(nullptr);
  avatarfile::HandlerFunc handler_;
};

TEST_F(RecordingRouteTest, ServesAFinishedRecordingWithRangesAndConditions) {
  // The id works with and without the suffix, since the route strips one ".wav" before the lookup.
  for (const std::string& path : {"/rec/" + id_, "/rec/" + id_ + ".wav"}) {
    SCOPED_TRACE(path);
    auto r = handler_(Get(path));
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, body_);
    EXPECT_EQ(r.Get("Content-Type"), "audio/wav");
  }

  // Both ends of a byte range count, so 0-43 is 44 bytes, the whole header, and the total after
  // the slash is the full 1044.
  auto head = handler_(Get("/rec/" + id_, {{"Range", "bytes=0-43"}}));
  EXPECT_EQ(head.Status, 206);
  EXPECT_EQ(head.Body, body_.substr(0, 44));
  EXPECT_EQ(head.Get("Content-Range"), fmt::format("bytes 0-43/{}", body_.size()));

  // The date the route itself sent is handed back as the condition, so the unchanged file must
  // answer 304 with no body.
  const auto modified = handler_(Get("/rec/" + id_)).Get("Last-Modified");
  ASSERT_TRUE(modified.has_value());
  auto same = handler_(Get("/rec/" + id_, {{"If-Modified-Since", *modified}}));
  EXPECT_EQ(same.Status, 304);
  EXPECT_TRUE(same.Body.empty());

  EXPECT_EQ(handler_(Get("/index.html")).Body, "page:/index.html");
}

// Every way to reach anything but a finished recording's own file answers
// the same 404.
TEST_F(RecordingRouteTest, RefusesEverythingButARecordingsOwnFile) {
  const std::string active = ts::TestULID(2);     // still recording
  const std::string unknown = ts::TestULID(3);    // never recorded
  const std::string linked = ts::TestULID(4);     // a link planted in the folder
  const std::string outside = ts::TestULID(5);    // stored path outside the folder
  const std::string misnamed = ts::TestULID(6);   // stored under another name
  const std::string folder = ts::TestULID(7);     // a folder with the file's name
  WriteBytes(dir_ / (active + ".wav"), body_);
  // The file is on disk under the right name and the store knows the recording, but only as
  // active. The lookup must not offer it until it is finished.
  ASSERT_TRUE(store_->SetActive(call::ID("call-active"),
                                callrec::Active{*recording::Recording::Start(active, call::ID("call-active"),
                                                                             (dir_ / (active + ".wav")).string(),
                                                                             ts::FakeClock::DefaultStart()),
                                                nullptr}));
  // The stored path equals the link's own path, so the path comparison passes and it is O_NOFOLLOW
  // on the file that refuses it.
  fs::create_symlink(tmp_ / "secret.wav", dir_ / (linked + ".wav"));
  store_->AddDone(Finished(linked, dir_ / (linked + ".wav")));
  // The name is right but the folder is not, so the path comparison refuses it before anything is
  // opened.
  WriteBytes(tmp_ / (outside + ".wav"), "outside the folder");
  store_->AddDone(Finished(outside, tmp_ / (outside + ".wav")));
  // Both this file and the one the stored path names exist in the folder, yet neither may be
  // served, because the two names disagree.
  WriteBytes(dir_ / (misnamed + ".wav"), body_);
  store_->AddDone(Finished(misnamed, dir_ / (id_ + ".wav")));
  // A directory can be opened read-only, so this one gets through OpenRecording, and the 404 has
  // to come from ServeFile.
  fs::create_directory(dir_ / (folder + ".wav"));
  store_->AddDone(Finished(folder, dir_ / (folder + ".wav")));

  const std::string lower = base::ToLowerAscii(id_);
  // The route does no percent-decoding, so "%2F" and "%00" reach the id check as plain characters.
  // The other forms try dots, absolute paths, backslashes and a doubled suffix.
  for (const std::string& path : std::vector<std::string>{
           "/rec/" + active,
           "/rec/" + unknown,
           "/rec/" + linked,
           "/rec/" + outside,
           "/rec/" + misnamed,
           "/rec/" + folder,
           "/rec/" + lower,  // a ULID in lower case names another file
           "/rec/",
           "/rec/../secret.wav",
           "/rec/..",
           "/rec/" + id_ + "/../../secret",
           "/rec/..%2Fsecret.wav",
           "/rec/%2e%2e%2fsecret.wav",
           "/rec/" + id_ + "%2F..",
           "/rec/" + (tmp_ / "secret.wav").string(),
           "/rec//etc/passwd",
           "/rec/" + id_ + ".wav.wav",
           "/rec/" + id_ + "\\..\\secret",
           "/rec/" + id_ + "%00",
       }) {
    SCOPED_TRACE(path);
    auto r = handler_(Get(path));
    EXPECT_EQ(r.Status, 404);
    // The body is compared too, so that a refusal does not tell which of the checks failed.
    EXPECT_EQ(r.Body, "404 page not found\n");
  }

  // A recordings folder that is itself a link is not followed either.
  const fs::path via = tmp_ / "via-link";
  fs::create_directory_symlink(dir_, via);
  // The lookup answers with the path through the link, and the comparison is purely lexical, so it
  // passes. Only O_NOFOLLOW on the folder is left to refuse the request.
  auto throughLink = RecordingHandler(via, [&](std::string_view) -> std::optional<std::string> {
    return (via / (id_ + ".wav")).string();
  }, [](const avatarfile::Request&) { return avatarfile::Response{}; });
  EXPECT_EQ(throughLink(Get("/rec/" + id_)).Status, 404);
}

// The pictures come first, then the recordings, then the page's files.
TEST_F(RecordingRouteTest, AssetsGoToPicturesRecordingsThenThePage) {
  auto pictures = std::make_shared<avatarfile::Store>(tmp_ / "avatars");
  auto assets = AssetMiddleware(pictures, dir_, FinishedRecordings(store_),
                                [](const avatarfile::Request& r) { return avatarfile::Response{200, {}, "page:" + r.Path}; });
  // A 404 instead of a "page:" body shows that the pictures handler claimed the path and did not
  // pass it on.
  EXPECT_EQ(assets(Get("/avatar/none.png")).Status, 404);
  EXPECT_EQ(assets(Get("/rec/" + id_)).Body, body_);
  EXPECT_EQ(assets(Get("/app.js")).Body, "page:/app.js");
}

// ---------------------------------------------------------------- eraser

class EraserIDs final : public sport::IDGenerator {
 public:
  std::string NewID() const override { return gen_.NewID(); }

 private:
  ids::Generator gen_;
};

// Text that turns up nowhere else in the database, so a single hit in the raw bytes means erased
// data was left behind. It goes into a contact, a call and a message.
constexpr std::string_view kMarker = "Quixotic-Zephyr";

class EraserTest : public ::testing::Test {
 protected:
  fs::path DbPath() const { return tmp_ / "tovu.db"; }

  // One store serves as both Repo and Groups, on the same database as the unit of work.
  std::shared_ptr<contacts::Service> Book(const std::shared_ptr<sqlitedb::Database>& db) {
    auto store = std::make_shared<contactsqlite::Store>(db, clock_);
    contacts::Deps d;
    d.Repo = store;
    d.Groups = store;
    d.UoW = sqlitedb::NewUnitOfWork(db);
    d.Clock = clock_;
    d.IDs = std::make_shared<EraserIDs>();
    return std::make_shared<contacts::Service>(d);
  }

  std::int64_t Count(sqlitedb::Database& db, const std::string& sql) {
    auto row = db.QueryRow(kBg, sql);
    // Starts at -1 so that a failed query cannot pass for an empty table.
    std::int64_t n = -1;
    EXPECT_TRUE(row && row->Scan(n)) << sql;
    return n;
  }

  ts::TempDir tmp_{"gui-erase"};
  std::shared_ptr<ts::TestClock> clock_ = std::make_shared<ts::TestClock>();
};

// The missing database has to stop the erase before its file steps: the folder is set, and its WAV
// file must still be there.
TEST_F(EraserTest, WithoutADatabaseNothingIsTouched) {
  const fs::path rec = tmp_ / "recordings";
  fs::create_directory(rec);
  WriteBytes(rec / "a.wav", "x");
  LocalData none;
  none.RecordingsDir = rec;
  auto st = ClearLocalData(none);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "local storage unavailable (in-memory mode)");
  EXPECT_TRUE(fs::exists(rec / "a.wav"));
}

// Contacts, history, messages, DTMF and recordings on a real file: after the
// erase nothing of them is left in the database file, its log or its
// backup; a later start opens an empty, consistent database with the
// accounts; the WAV files go, other files and the settings stay.
TEST_F(EraserTest, ALaterStartFindsAnEmptyConsistentDatabase) {
  const fs::path rec = tmp_ / "recordings";
  // Creates the recordings folder as well as a directory whose name ends in ".wav", which the
  // eraser must skip.
  fs::create_directories(rec / "sub.wav");
  const std::string id = ts::TestULID(1);
  WriteBytes(rec / (id + ".wav"), WavBody());
  // The upper-case suffix checks that the eraser ignores case.
  WriteBytes(rec / "OLD.WAV", "x");
  WriteBytes(rec / "notes.txt", "kept");
  WriteBytes(tmp_ / "settings.json", R"({"UI":{}})");
  auto pictures = std::make_shared<avatarfile::Store>(tmp_ / "avatars");
  fs::create_directories(pictures->Dir());
  WriteBytes(pictures->Dir() / "p.png", "png");

  {
    // The inner scope drops the database and the stores that share it before the files are read
    // and opened again.
    auto opened = sqlitedb::Open(DbPath());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    auto db = *opened;
    auto book = Book(db);
    contacts::Input in;
    in.Name = std::string(kMarker) + " Souza";
    in.Methods = {{"tel", "+5511987654321", true}, {"sip", "sip:quixotic@pbx.example.com", true}};
    ASSERT_TRUE(book->Create(kBg, in).has_value());
    const std::string m(kMarker);
    // The account row is the control: it has to survive while the other four go.
    for (const std::string& sql : std::vector<std::string>{
             "INSERT INTO call_log (id, direction, peer, result, started_at) VALUES ('h1', 1, 'sip:" + m + "@pbx', 1, 1)",
             "INSERT INTO call_rec (id, path, started_at, ended_at) VALUES ('" + id + "', '" +
                 (rec / (id + ".wav")).string() + "', 1, 2)",
             "INSERT INTO call_msg (id, peer, direction, body, status, at) VALUES ('m1', 'sip:a@pbx', 1, '" + m +
                 " says hello', 1, 1)",
             "INSERT INTO call_dtmf (call_id, direction, digit, at) VALUES ('c1', 1, '5', 1)",
             std::string("INSERT INTO accounts (id, label, aor_uri, auth_username, secret_ref, registrar_uri, "
                         "transport, codec_policy_json, nat_policy_json, created_at, updated_at) VALUES "
                         "('01HZZZZZZZZZZZZZZZZZZZZZZZ', 'Office', 'sip:6001@pbx', '6001', 'ref', 'sip:pbx', "
                         "'udp', '{}', '{}', 't', 't')"),
         }) {
      auto r = db->Exec(kBg, sql);
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
    }
    ASSERT_TRUE(sqlitedb::Backup(*db, DbPath()).has_value());  // an older backup holds it all too

    auto recordings = std::make_shared<callrec::Store>(nullptr);
    // The finished list in memory has to be emptied as well, or the route's lookup would still
    // find the recording.
    recordings->AddDone(Finished(id, rec / (id + ".wav")));
    ASSERT_TRUE(recordings->ByID(id).has_value());

    // Chats stays unset, and the eraser skips a store that is not there.
    LocalData data;
    data.Database = db;
    data.Recordings = recordings;
    data.Contacts = book;
    data.Pictures = pictures;
    data.RecordingsDir = rec;
    auto st = ClearLocalData(data);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_FALSE(recordings->ByID(id).has_value());
    // Closed before the raw files are read, so the search sees what a later start would find.
    ASSERT_TRUE(db->Close().has_value());
  }

  for (const fs::path& file : {DbPath(), sqlitedb::BackupPath(DbPath()), fs::path(DbPath().string() + "-wal")}) {
    // The log or the backup may be gone altogether by now, which is just as good as clean.
    if (!fs::exists(file)) continue;
    // Searches bytes instead of rows, because SQLite can keep deleted content in free pages where
    // a query no longer sees it.
    EXPECT_EQ(ReadBytes(file).find(kMarker), std::string::npos) << file.filename();
  }
  EXPECT_FALSE(fs::exists(rec / (id + ".wav")));
  EXPECT_FALSE(fs::exists(rec / "OLD.WAV"));
  EXPECT_TRUE(fs::exists(rec / "notes.txt"));
  // Kept by the directory check, although its name matches the suffix.
  EXPECT_TRUE(fs::is_directory(rec / "sub.wav"));
  EXPECT_FALSE(fs::exists(pictures->Dir() / "p.png"));
  EXPECT_EQ(ReadBytes(tmp_ / "settings.json"), R"({"UI":{}})");

  auto reopened = sqlitedb::Open(DbPath());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  auto& db = **reopened;
  auto check = db.QueryRow(kBg, "PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->TextAt(0), "ok");
  // The search and number tables are counted too, so no entry may outlive its contact.
  for (const char* table : {"call_log", "call_rec", "call_msg", "call_dtmf", "contacts", "contact_methods",
                            "contact_groups", "contacts_fts", "contact_numbers"}) {
    EXPECT_EQ(Count(db, fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM accounts"), 1);
  ASSERT_TRUE(db.Close().has_value());
}

}  // namespace
}  // namespace tovu::gui
