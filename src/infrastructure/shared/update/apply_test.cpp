/*
 * Tests installing, undoing and downloading an update without starting a program. The apply tests
 * work on files in a temporary folder and replace the two Platform functions that find and
 * relaunch the executable, so the swap takes place on disk while relaunches are only recorded. The
 * download tests let a client fetch from a test service whose content and behaviour each test
 * sets. Both groups describe their artifact through ManifestFor, which derives size and digest
 * from the bytes, and provoke refusals by breaking that match.
 */
#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/shared/update/testutil_test.hpp"

namespace tovu::shared::update {
namespace {

namespace fs = std::filesystem;
using releasetest::ArtifactMode;

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type:
// 0100755 becomes 0755. A file that cannot be read gives 0, which equals none of the modes
// expected here.
unsigned PermissionsOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The release id is built before version is moved from; the other way round it would lose its
// number. Version "2.0.1" gives "rel-2.0.1".
Manifest ManifestFor(std::string_view bytes, std::string kind = "binary-swap", std::string version = "2.0.0") {
  Manifest m;
  m.Signed.Schema = std::string(wire::kSchema);
  m.Signed.ReleaseID = "rel-" + version;
  m.Signed.Version = std::move(version);
  m.Signed.Artifact = {std::move(kind), "https://example.invalid/tovu-phone", static_cast<std::int64_t>(bytes.size()),
                       releasetest::Sha256Hex(bytes)};
  m.Signature = {"ed25519", "qeta-rel-2026b", "c2ln"};
  return m;
}

// A program folder with a running "exe", a staged new one, and a platform
// that finds that exe and records relaunches instead of starting anything.
class ApplyTest : public testing::Test {
 protected:
  // The modes are set explicitly so that the umask has no say. The staged file starts at 0600, so
  // a later 0755 on the program can only come from Apply.
  void SetUp() override {
    fs::create_directories(tmp_ / "app");
    fs::create_directories(tmp_ / "updates");
    testsupport::WriteFile(exe_, "old program");
    ::chmod(exe_.c_str(), 0755);
    testsupport::WriteFile(staged_.Path, kNew);
    ::chmod(staged_.Path.c_str(), 0600);
    // The flag is read at each call, so a test can make the executable impossible to find halfway
    // through.
    platform_.Executable = [this]() -> base::Result<fs::path> {
      if (!locatable_) return base::Fail(base::Error("readlink /proc/self/exe: no such file"));
      return exe_;
    };
    // The path is noted before the error is decided, so relaunched_ also holds attempts that
    // failed.
    platform_.Relaunch = [this](const fs::path& exe) -> base::Status {
      relaunched_.push_back(exe);
      if (!relaunch_error_.empty()) return base::Fail(base::Error(relaunch_error_));
      return {};
    };
  }
  std::string Read(const fs::path& p) const { return testsupport::ReadFile(p); }

  static constexpr std::string_view kNew = "new program, version 2";
  // Members are initialised in the order of declaration: the paths need tmp_, and staged_ needs
  // manifest_, so neither may move below its user.
  testsupport::TempDir tmp_{"update-apply"};
  const fs::path exe_ = tmp_ / "app/tovu-phone";
  const Manifest manifest_ = ManifestFor(kNew);
  const Staged staged_{tmp_ / "updates/tovu-phone", manifest_};
  // Starts as a copy of the system platform so that Files keeps the normal file operations; SetUp
  // then replaces the other two functions.
  Platform platform_ = SystemPlatform();
  bool locatable_ = true;
  std::string relaunch_error_;
  std::vector<fs::path> relaunched_;
};

TEST_F(ApplyTest, SwapsTheStagedProgramInMakesItExecutableAndRelaunches) {
  auto st = Apply(staged_, manifest_, platform_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Read(exe_), kNew);
  // The swap keeps the mode of the staged file, so Apply has to make it executable before moving
  // it into place.
  EXPECT_EQ(PermissionsOf(exe_), 0755u);
  EXPECT_EQ(Read(release::update::BackupPath(exe_)), "old program");
  EXPECT_EQ(relaunched_, std::vector<fs::path>{exe_});
  EXPECT_TRUE(HasBackup(platform_));
}

TEST_F(ApplyTest, RefusesAndChangesNothing) {
  // Each case changes one thing and leaves the rest valid, so the error can be traced to a single
  // check. A null sentinel means that only the text is compared.
  struct Case {
    std::string name;
    Staged staged;
    Manifest manifest;
    std::function<void()> arrange;
    const base::Sentinel* sentinel;
    std::string text;
  };
  const Manifest installer = ManifestFor(kNew, "installer-nsis");
  // The bytes, and so size and digest, equal those of the staged file. Only comparing the two
  // manifests can tell that it belongs to another release.
  const Manifest other_release = ManifestFor(kNew, "binary-swap", "2.0.1");
  // The overwritten file keeps its 22 bytes, so it passes the size check and fails on sha256; the
  // removed file already fails on size. The ends of the two messages tell these apart.
  const std::vector<Case> cases = {
      {"installer", {staged_.Path, installer}, installer, [] {}, &ErrUnsupportedKind,
       "update: apply: unsupported artifact kind \"installer-nsis\""},
      {"unknown kind", {staged_.Path, ManifestFor(kNew, "tarball")}, ManifestFor(kNew, "tarball"), [] {},
       &ErrUnsupportedKind, "update: apply: unsupported artifact kind \"tarball\""},
      {"staged for another release", staged_, other_release, [] {}, &ErrUpdNotStaged,
       "UPD_NOT_STAGED: the staged file is of release \"rel-2.0.0\" \"2.0.0\", not of \"rel-2.0.1\" \"2.0.1\""},
      {"changed since its download", staged_, manifest_,
       [this] { testsupport::WriteFile(staged_.Path, std::string(kNew.size(), '!')); }, &release::update::ErrStagedMismatch,
       "update: apply: release/update: staged artifact failed size or sha256: sha256"},
      {"gone since its download", staged_, manifest_, [this] { fs::remove(staged_.Path); },
       &release::update::ErrStagedMismatch, "update: apply: release/update: staged artifact failed size or sha256: size"},
      {"executable not found", staged_, manifest_, [this] { locatable_ = false; }, nullptr,
       "update: swap: locate exe: readlink /proc/self/exe: no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases overwrite or delete the staged file, so it is written anew each time. The
    // program is not, because no case may have touched it.
    testsupport::WriteFile(staged_.Path, kNew);
    locatable_ = true;
    c.arrange();
    auto st = Apply(c.staged, c.manifest, platform_);
    ASSERT_FALSE(st.has_value());
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(st.error(), *c.sentinel));
    }
    EXPECT_EQ(st.error().Message(), c.text);
    EXPECT_EQ(Read(exe_), "old program");
    EXPECT_FALSE(fs::exists(release::update::BackupPath(exe_)));
    EXPECT_TRUE(relaunched_.empty());
  }
}

// A link put in the staged file's place is not followed: neither its
// target's mode is changed nor does a link become the program.
TEST_F(ApplyTest, AStagedFileReplacedByALinkIsRefused) {
  // The target has exactly the expected content, so size and digest would match if the link were
  // followed. The refusal can only come from the file being a link.
  const fs::path target = tmp_ / "elsewhere";
  testsupport::WriteFile(target, kNew);
  ::chmod(target.c_str(), 0600);
  fs::remove(staged_.Path);
  fs::create_symlink(target, staged_.Path);
  auto st = Apply(staged_, manifest_, platform_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), release::update::ErrStagedMismatch)) << st.error().Message();
  // Had Apply changed the mode through the link, the target would now be 0755.
  EXPECT_EQ(PermissionsOf(target), 0600u);
  EXPECT_FALSE(fs::is_symlink(exe_));
  EXPECT_EQ(Read(exe_), "old program");
  EXPECT_TRUE(relaunched_.empty());
}

// The relaunch is the last step, after the swap, and Apply does not undo the swap when it fails. A
// caller must therefore not read every error as "the old program is still in place".
TEST_F(ApplyTest, ARelaunchFailureIsAnsweredAndTheSwapStands) {
  relaunch_error_ = "proc: relaunch: start helper: out of processes";
  auto st = Apply(staged_, manifest_, platform_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), relaunch_error_);
  EXPECT_EQ(Read(exe_), kNew);
}

TEST_F(ApplyTest, RestoringPutsTheBackupBackAndRelaunchesIt) {
  // Without a backup both fields stay unset: nothing was done and nothing went wrong, which
  // differs from a failed restore.
  Restored none = RestoreBackup(platform_);
  EXPECT_FALSE(none.Done);
  EXPECT_FALSE(none.Error.has_value());
  EXPECT_TRUE(relaunched_.empty()) << "no backup, no relaunch";

  ASSERT_TRUE(Apply(staged_, manifest_, platform_).has_value());
  // Apply has recorded its own relaunch, so the list is emptied first. The error is likewise set
  // only now, so that it meets the restore and not Apply.
  relaunched_.clear();
  relaunch_error_ = "proc: relaunch: start helper: out of processes";
  Restored r = RestoreBackup(platform_);
  // Done and Error can both be set: the files are back, but the relaunch failed. Done speaks for
  // the files alone.
  EXPECT_TRUE(r.Done);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Message(), relaunch_error_);
  EXPECT_EQ(relaunched_, std::vector<fs::path>{exe_});
  EXPECT_EQ(Read(exe_), "old program");
  // The replaced program is moved aside rather than deleted, and the backup is used up by becoming
  // the program again. CleanBackup then removes the file set aside.
  EXPECT_EQ(Read(release::update::SetAsidePath(exe_)), kNew);
  EXPECT_FALSE(HasBackup(platform_));

  CleanBackup(platform_);
  EXPECT_FALSE(fs::exists(release::update::SetAsidePath(exe_)));

  // Without the executable's path there is no backup path either, so restoring reports an error
  // while HasBackup simply answers no.
  locatable_ = false;
  Restored lost = RestoreBackup(platform_);
  EXPECT_FALSE(lost.Done);
  EXPECT_TRUE(lost.Error.has_value());
  EXPECT_FALSE(HasBackup(platform_));
}

// ---- the client's download ----

class ClientDownloadTest : public testutil::ServiceTest {
 protected:
  // The base class goes first, since the artifact is handed to the service it provides.
  void SetUp() override {
    ServiceTest::SetUp();
    service_.SetArtifact(bytes_);
  }
  // The URL is part of the manifest, and its last segment is where the client takes the file name
  // from, so tests choose that name through path.
  Manifest Served(std::string path = "/artifacts/tovu-phone", std::string version = "2.0.0") {
    Manifest m = ManifestFor(bytes_, "binary-swap", std::move(version));
    m.Signed.Artifact.URL = service_.URL(path);
    return m;
  }

  // 8000 bytes in two different runs, so that a wrong order or a missing piece would change the
  // content. The total comes back in the progress figures.
  const std::string bytes_ = std::string(5000, 'a') + std::string(3000, 'b');
  testsupport::TempDir tmp_{"update-download"};
  const fs::path dir_ = tmp_ / "updates";
};

TEST_F(ClientDownloadTest, StagesTheFileWithItsManifest) {
  auto client = MakeClient();
  const Manifest m = Served();
  // The download folder has not been created by the test, so Download has to see to it. A null
  // callback means that no progress is wanted.
  auto staged = client->Download(ctx_, m, dir_, nullptr);
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  EXPECT_EQ(staged->Path, dir_ / "tovu-phone");
  EXPECT_EQ(staged->Manifest, m);
  EXPECT_EQ(testsupport::ReadFile(staged->Path), bytes_);
}

// A signed artifact may bear any plain name, the state file's too: in a
// folder of its own it cannot replace the installation's identity or the
// sequence record that keeps older manifests out.
TEST_F(ClientDownloadTest, AnArtifactNamedAfterTheStateFileLeavesTheStateAlone) {
  const Folders folders = FoldersIn(tmp_ / "data");
  auto client = MakeClient();
  auto state = State::Load(folders.StateFile);
  // The sequence number goes through the state object and is read back from a fresh load below, so
  // the test covers what is on disk, not what is in memory.
  state->RecordSeq(client->TupleKey(), 7);
  auto staged = client->Download(ctx_, Served("/artifacts/state.json"), folders.Downloads, nullptr);
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  EXPECT_EQ(staged->Path.filename(), "state.json");
  EXPECT_NE(staged->Path, folders.StateFile);
  auto reloaded = State::Load(folders.StateFile);
  EXPECT_EQ(reloaded->InstanceID(), state->InstanceID());
  EXPECT_EQ(reloaded->Seq(client->TupleKey()), 7);
}

// What older versions left beside the state file goes; the state and the
// downloads folder stay.
TEST_F(ClientDownloadTest, DownloadsLeftBesideTheStateFileAreRemoved) {
  const Folders folders = FoldersIn(tmp_ / "data");
  // Loading is enough to put state.json on disk: the test writes no such file itself, yet expects
  // it in the listing.
  auto state = State::Load(folders.StateFile);
  const fs::path old = folders.StateFile.parent_path();
  testsupport::WriteFile(old / "tovu-phone", "staged by 1.0");
  testsupport::WriteFile(old / "tovu-phone.part", "half");
  // The link points to nothing, as "elsewhere" is never created. The clean-up must therefore act
  // on the link itself; a check that follows it would find no file and leave it behind.
  fs::create_symlink(tmp_ / "elsewhere", old / "setup.exe.part");
  fs::create_directories(folders.Downloads);
  // Has the same name as one of the leftovers but lies in the current folder, so removal must go
  // by place and not by name alone.
  testsupport::WriteFile(folders.Downloads / "tovu-phone.part", "current");
  DropOldDownloads(tmp_ / "data");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(old)) left.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"downloads", "state.json"}));
  EXPECT_EQ(testsupport::ReadFile(folders.Downloads / "tovu-phone.part"), "current");
  EXPECT_EQ(State::Load(folders.StateFile)->InstanceID(), state->InstanceID());
  DropOldDownloads("");  // no data folder: nothing to do
}

TEST_F(ClientDownloadTest, FallsBackToANameFromTheVersion) {
  auto client = MakeClient();
  // The path "/" has no last segment to use as a name, so one is built from the version in the
  // manifest.
  auto staged = client->Download(ctx_, Served("/"), dir_, nullptr);
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  EXPECT_EQ(staged->Path, dir_ / "qiv-tovu-platform-2.0.0-setup.exe");
}

TEST_F(ClientDownloadTest, ShapeFaultsAreBadShapeAndADigestMismatchIsNot) {
  auto client = MakeClient();
  Manifest sizeless = Served();
  // A size of zero makes the manifest itself unusable. The error answers to two sentinels, the
  // general one for a bad shape and the one naming the cause.
  sizeless.Signed.Artifact.SizeBytes = 0;
  auto a = client->Download(ctx_, sizeless, dir_, nullptr);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), ErrUpdBadShape));
  EXPECT_TRUE(base::Is(a.error(), release::update::ErrArtifactIncomplete));

  // Neither source gives a name: the URL ends in "/", and the version holds a backslash, so the
  // name built from it is not a plain one.
  auto b = client->Download(ctx_, Served("/", "2.0\\0"), dir_, nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(),
            "UPD_BAD_SHAPE: release/update: no usable filename from the url, and no fallback given: the fallback is not a "
            "plain filename");

  // The manifest is in order here and only the delivered bytes are wrong. That must not count as a
  // bad shape, so callers can tell a bad manifest from a bad transfer.
  service_.SetArtifactMode(ArtifactMode::kWrongBytes);
  auto c = client->Download(ctx_, Served(), dir_, nullptr);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), release::update::ErrStagedMismatch));
  EXPECT_FALSE(base::Is(c.error(), ErrUpdBadShape));
}

TEST_F(ClientDownloadTest, ASecondRequestWhileOneRunsJoinsIt) {
  // The transfer halts after 1000 of the 8000 bytes, which holds it open long enough for a second
  // request to arrive.
  service_.SetArtifactMode(ArtifactMode::kStall, 1000);
  auto client = MakeClient();
  const Manifest m = Served();
  std::vector<std::pair<std::int64_t, std::int64_t>> leader_progress, joiner_progress;

  auto leader = std::async(std::launch::async, [&] {
    return client->Download(ctx_, m, dir_, [&](std::int64_t d, std::int64_t t) { leader_progress.emplace_back(d, t); });
  });
  // Makes sure the first request is the one with the transfer; without the wait the two could swap
  // roles.
  ASSERT_TRUE(service_.WaitForStalls(1, std::chrono::seconds(20)));
  std::promise<void> joined;
  auto joiner = std::async(std::launch::async, [&] {
    bool first = true;
    return client->Download(ctx_, m, dir_, [&](std::int64_t d, std::int64_t t) {
      joiner_progress.emplace_back(d, t);
      // A promise can be fulfilled only once and a second set_value would throw, so only the first
      // progress call signals.
      if (std::exchange(first, false)) joined.set_value();
    });
  });
  // The joiner is known to have joined once it gets its first progress figure. Releasing the stall
  // earlier could end the transfer before it arrived, and it would then start one of its own.
  ASSERT_EQ(joined.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  service_.ReleaseStalls();

  auto a = leader.get();
  auto b = joiner.get();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(a->Path, b->Path);
  EXPECT_EQ(service_.RequestsTo("/artifacts/tovu-phone").size(), 1u) << "one transfer for both";
  ASSERT_FALSE(joiner_progress.empty());
  // The joiner hears at once where the running transfer stands, 1000 of 8000, and does not start
  // from zero.
  EXPECT_EQ(joiner_progress.front(), std::make_pair(std::int64_t{1000}, std::int64_t{8000}));
  EXPECT_EQ(joiner_progress.back(), std::make_pair(std::int64_t{8000}, std::int64_t{8000}));
  EXPECT_EQ(leader_progress.back(), joiner_progress.back());

  // Once it is over, a new request makes a transfer of its own.
  service_.SetArtifactMode(ArtifactMode::kRange);
  // Joining applies only while a transfer runs. The finished one is not reused, so the service
  // counts a second request.
  auto again = client->Download(ctx_, m, dir_, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(service_.RequestsTo("/artifacts/tovu-phone").size(), 2u);
}

}  // namespace
}  // namespace tovu::shared::update
