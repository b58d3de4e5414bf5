/*
 * Runs Download and LocalName against their promises, mostly through a fixture that pairs a local
 * release service with a fresh temporary folder. A test typically plants a partial file or sets
 * how the service answers, calls Fetch, and then compares the files on disk, the requests the
 * service recorded and the exact error text. The paths of the final and the partial file follow
 * from the last element of the served URL. Requests and progress reports pile up over a whole
 * test, so tests that fetch more than once compare against an earlier count or look at the last
 * request.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "platform/release/releasetest/releasetest.hpp"
#include "platform/release/update/update.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::release::update {
namespace {

namespace fs = std::filesystem;
using releasetest::ArtifactMode;

// Yields a repeatable pattern with a period of 251 bytes: 0, 31, 62 and so on. Another salt shifts
// every value, so Bytes(5000, 7) differs from Bytes(5000) at each position while having the same
// length.
std::string Bytes(std::size_t n, int salt = 0) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((i * 31 + static_cast<std::size_t>(salt)) % 251));
  return out;
}

// Keeps the permission bits and drops the file type. 0 also stands for a failed stat, so a missing
// file can't pass for 0600.
unsigned FileMode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class DownloadTest : public testing::Test {
 protected:
  // The artifact's URL is asked for only after the service has started. Size and digest are fixed
  // here, so a test that later changes what is served creates a mismatch.
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    service_.SetArtifact(bytes_);
    artifact_ = {"binary-swap", service_.URL(kPath), static_cast<std::int64_t>(bytes_.size()), releasetest::Sha256Hex(bytes_)};
  }

  // Uses the fixture's client unless a test brings its own, and appends each progress report to
  // progress_, which is not cleared between calls.
  base::Result<fs::path> Fetch(const HttpClient* http = nullptr, const base::Context& ctx = base::Context::Background()) {
    return Download(ctx, artifact_, dir_, http != nullptr ? http : &http_,
                    [this](std::int64_t done, std::int64_t total) { progress_.emplace_back(done, total); }, "fallback.bin");
  }
  // Puts data where an earlier, interrupted download would have left it. The folder gets default
  // modes here, so Download has to tighten them.
  void Plant(const std::string& data) {
    fs::create_directories(dir_);
    testsupport::WriteFile(partial_, data);
  }
  std::vector<releasetest::Request> ArtifactRequests() const { return service_.RequestsTo(kPath); }
  // The progress reports rise and end at `last`.
  void ExpectMonotonicProgress(std::int64_t last) const {
    ASSERT_FALSE(progress_.empty());
    // Strictly rising, so this holds only after a single Fetch; a second one would start again
    // from a lower count.
    for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_LT(progress_[i - 1].first, progress_[i].first);
    for (const auto& p : progress_) EXPECT_EQ(p.second, static_cast<std::int64_t>(bytes_.size()));
    EXPECT_EQ(progress_.back().first, last);
  }

  // The last element names the staged file, so final_ and partial_ below must agree with it.
  static constexpr std::string_view kPath = "/releases/2.0.0/tovu-phone";
  const std::string bytes_ = Bytes(5000);
  // Members are initialized in the order of declaration: dir_ needs tmp_, and the two file paths
  // need dir_.
  testsupport::TempDir tmp_{"release-download"};
  const fs::path dir_ = tmp_ / "data/updates";
  const fs::path final_ = dir_ / "tovu-phone";
  const fs::path partial_ = dir_ / "tovu-phone.part";
  releasetest::ReleaseService service_;
  // The limit ends a hung transfer with an error instead of hanging the test run.
  HttpClient http_{HttpOptions{.Timeout = std::chrono::seconds(20)}};
  wire::Artifact artifact_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
};

TEST_F(DownloadTest, StagesTheFileUnderItsNameAfterChecking) {
  auto got = Fetch();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, final_);
  EXPECT_EQ(testsupport::ReadFile(final_), bytes_);
  // The partial file is renamed and not copied, so nothing remains under its name, and the 0600 it
  // was created with carries over to the final file.
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_EQ(FileMode(dir_), 0700u);
  EXPECT_EQ(FileMode(final_), 0600u);
  ExpectMonotonicProgress(5000);
  ASSERT_EQ(ArtifactRequests().size(), 1u);
  EXPECT_FALSE(ArtifactRequests()[0].Header("Range").has_value());
}

TEST_F(DownloadTest, ResumesAPartialFileWithARangeRequest) {
  Plant(bytes_.substr(0, 1000));
  auto got = Fetch();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(testsupport::ReadFile(final_), bytes_);
  ASSERT_EQ(ArtifactRequests().size(), 1u);
  EXPECT_EQ(ArtifactRequests()[0].Header("Range"), "bytes=1000-");
  ExpectMonotonicProgress(5000);
  // The first report already includes the 1000 planted bytes, which shows that counting starts at
  // the resume offset.
  EXPECT_GT(progress_.front().first, 1000);
}

TEST_F(DownloadTest, AWholeAnswerToARangeRequestRestartsTheFile) {
  Plant(std::string(1000, 'x'));  // bytes that are not the file's: only a restart mends them
  service_.SetArtifactMode(ArtifactMode::kIgnoreRange);
  auto got = Fetch();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(testsupport::ReadFile(final_), bytes_);
  EXPECT_EQ(ArtifactRequests()[0].Header("Range"), "bytes=1000-");
  // Ending at 5000 shows that the count went back to 0; had the whole answer been appended, it
  // would have ended at 6000.
  ExpectMonotonicProgress(5000);
}

TEST_F(DownloadTest, APartialFileThatCannotBeResumedStartsOver) {
  // 5005 bytes can't be a prefix of the artifact, and 5000 bytes of another salt pass the size
  // test but fail the digest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"longer than the artifact", bytes_ + "extra"},
      {"full size, wrong digest", Bytes(5000, 7)},
  };
  for (const auto& [name, planted] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_);
    Plant(planted);
    // The service keeps its record across both cases, so the new request is counted relative to
    // this number.
    const std::size_t before = ArtifactRequests().size();
    auto got = Fetch();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(testsupport::ReadFile(final_), bytes_);
    ASSERT_EQ(ArtifactRequests().size(), before + 1);
    EXPECT_FALSE(ArtifactRequests().back().Header("Range").has_value());
  }
}

TEST_F(DownloadTest, ACompleteVerifiedPartialIsPromotedWithoutAnyRequest) {
  Plant(bytes_);
  auto got = Fetch();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(testsupport::ReadFile(final_), bytes_);
  // Covers requests to any path, not just the artifact's: the local check alone is enough to
  // promote the file.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(DownloadTest, AWrongDigestDeletesThePartialFile) {
  service_.SetArtifactMode(ArtifactMode::kWrongBytes);
  auto got = Fetch();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrStagedMismatch));
  // The last word tells which check failed: "sha256" means that the size had already matched.
  EXPECT_EQ(got.error().Message(), "release/update: staged artifact failed size or sha256: sha256");
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_FALSE(fs::exists(final_));
}

TEST_F(DownloadTest, AWrongSizeDeletesThePartialFile) {
  // The artifact still states 5000 bytes while 4999 are served, so the size check fails before any
  // hashing.
  service_.SetArtifact(bytes_.substr(0, 4999));
  auto got = Fetch();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "release/update: staged artifact failed size or sha256: size");
  EXPECT_FALSE(fs::exists(partial_));
}

// Whoever can plant a link in the folder must not get the download (or the
// staged program) written through it to a file of their choosing.
TEST_F(DownloadTest, ALinkPlantedAtThePartialFileIsNeverFollowed) {
  const fs::path target = tmp_ / "elsewhere";
  // The empty target would look like a fresh start and the 1000-byte prefix like a resumable file,
  // so following the link would go wrong on two different routes.
  for (const std::string& planted : {std::string(), bytes_.substr(0, 1000)}) {
    SCOPED_TRACE(planted.size());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    testsupport::WriteFile(target, planted);
    fs::create_symlink(target, partial_);
    auto got = Fetch();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Comparing inside EXPECT_TRUE keeps thousands of raw bytes out of a failure message.
    EXPECT_TRUE(testsupport::ReadFile(target) == planted);
    // symlink_status does not follow links, so a link moved to the final name would fail here even
    // if it pointed to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(final_)));
    EXPECT_TRUE(testsupport::ReadFile(final_) == bytes_);
    EXPECT_EQ(FileMode(final_), 0600u);
  }
}

TEST_F(DownloadTest, APartialEntryThatIsNotARegularFileIsReplacedOrRefused) {
  // A FIFO: opening it to write would wait for a reader for good.
  fs::create_directories(dir_);
  ASSERT_EQ(::mkfifo(partial_.c_str(), 0600), 0);
  // Runs on its own thread so that a blocked open can be noticed after 20 seconds.
  auto fetching = std::async(std::launch::async, [this] { return Fetch(); });
  if (fetching.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the blocked writer go before failing, so the test ends.
    const int unblock = ::open(partial_.c_str(), O_RDONLY | O_NONBLOCK);
    fetching.wait();
    if (unblock >= 0) ::close(unblock);
    FAIL() << "the download waited on a FIFO";
  }
  auto got = fetching.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(final_)));
  EXPECT_TRUE(testsupport::ReadFile(final_) == bytes_);

  // A folder cannot be put aside: the download says so.
  fs::remove_all(dir_);
  // The entry inside shows that the refusal removes nothing, not even a part of the folder's
  // content.
  fs::create_directories(partial_ / "inside");
  auto refused = Fetch();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("not a regular file"), std::string::npos) << refused.error().Message();
  EXPECT_TRUE(fs::exists(partial_ / "inside"));
  EXPECT_FALSE(fs::exists(final_));
}

TEST_F(DownloadTest, LooserModesOfTheFolderAndThePartialFileAreTightened) {
  Plant(bytes_.substr(0, 1000));
  // 0755 and 0644 both have bits within 077, so each takes the fchmod path. The range header
  // checked below shows that the partial file was tightened and resumed, not replaced.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(partial_.c_str(), 0644), 0);
  auto got = Fetch();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(ArtifactRequests()[0].Header("Range"), "bytes=1000-");
  EXPECT_EQ(FileMode(dir_), 0700u);
  EXPECT_EQ(FileMode(final_), 0600u);
}

// The folder itself is not taken through a link either.
TEST_F(DownloadTest, AFolderThatIsALinkIsRefused) {
  const fs::path real = tmp_ / "real";
  fs::create_directories(real);
  // Only the parent is created, so that the link itself can take the folder's place.
  fs::create_directories(dir_.parent_path());
  fs::create_symlink(real, dir_);
  auto got = Fetch();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(fs::is_empty(real));
  // The folder is opened before any request is made, so its refusal costs no traffic.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(DownloadTest, TheExpectedDigestMatchesInAnyCaseAndWithSurroundingSpace) {
  const std::string hex = artifact_.SHA256;
  std::string upper = hex;
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& expected : {upper, hex + "\n", " " + hex + "\r\n"}) {
    fs::remove_all(dir_);
    artifact_.SHA256 = expected;
    auto got = Fetch();
    EXPECT_TRUE(got.has_value()) << base::Quote(expected);
  }
}

TEST_F(DownloadTest, ACutTransferLeavesAPartialFileThatTheNextAttemptResumes) {
  service_.SetArtifactMode(ArtifactMode::kCut, 2000);
  auto cut = Fetch();
  ASSERT_FALSE(cut.has_value());
  // The text comes from the transfer and not from the check of the finished file, which is why the
  // 2000 bytes are still there to resume from.
  EXPECT_TRUE(cut.error().Message().starts_with("release/update: GET ")) << cut.error().Message();
  EXPECT_EQ(testsupport::ReadFile(partial_), bytes_.substr(0, 2000));

  service_.SetArtifactMode(ArtifactMode::kRange);
  auto got = Fetch();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(testsupport::ReadFile(final_), bytes_);
  EXPECT_EQ(ArtifactRequests().back().Header("Range"), "bytes=2000-");
}

TEST_F(DownloadTest, AStalledTransferEndsOnTheLowSpeedLimitAndCanBeResumed) {
  service_.SetArtifactMode(ArtifactMode::kStall, 3000);
  // Asks for at least 1048576 bytes a second, measured over one second; a server that goes silent
  // after 3000 bytes falls below that.
  const HttpClient patient_but_not_forever({.LowSpeedBytes = 1 << 20, .LowSpeedTime = std::chrono::seconds(1)});
  auto stalled = Fetch(&patient_but_not_forever);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(base::Is(stalled.error(), base::ErrDeadlineExceeded)) << stalled.error().Message();
  EXPECT_EQ(testsupport::ReadFile(partial_), bytes_.substr(0, 3000));

  service_.SetArtifactMode(ArtifactMode::kRange);
  auto got = Fetch();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(ArtifactRequests().back().Header("Range"), "bytes=3000-");
}

TEST_F(DownloadTest, TheCallersContextEndsAStalledTransfer) {
  service_.SetArtifactMode(ArtifactMode::kStall, 1500);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([&, cancel = cancel] {
    // Waits for the service to report the stall, since cancelling earlier could end the transfer
    // before the 1500 bytes were sent.
    service_.WaitForStalls(1, std::chrono::seconds(10));
    cancel();
  });
  auto got = Fetch(nullptr, ctx);
  // Joined before the first assertion, because a failing ASSERT returns from the test and
  // destroying a joinable thread terminates the program.
  stopper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
  EXPECT_EQ(testsupport::ReadFile(partial_), bytes_.substr(0, 1500));
}

TEST_F(DownloadTest, AnswersOtherThanTheFileKeepThePartialFile) {
  Plant(bytes_.substr(0, 100));
  // The sink turns both answers away before the writer opens, so the second round starts from the
  // same 100 bytes as the first.
  for (auto [mode, text] : {std::pair{ArtifactMode::kNotFound, "release/update: HTTP 404"},
                            std::pair{ArtifactMode::kError, "release/update: HTTP 500"}}) {
    service_.SetArtifactMode(mode);
    auto got = Fetch();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), text);
    EXPECT_EQ(testsupport::ReadFile(partial_), bytes_.substr(0, 100));
  }
}

TEST_F(DownloadTest, RedirectsAreFollowedWithinTheSchemeOnly) {
  service_.SetArtifactMode(ArtifactMode::kRedirect, 0, service_.URL("/mirror/tovu-phone"));
  auto got = Fetch();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(testsupport::ReadFile(final_), bytes_);
  EXPECT_EQ(service_.RequestsTo("/mirror/tovu-phone").size(), 1u);

  fs::remove_all(dir_);
  // The address leads to the same service under another scheme, so the scheme is what sets it
  // apart from the redirect that worked.
  const std::string https_port = fmt::format("https://127.0.0.1:{}/mirror/tovu-phone", service_.Port());
  for (const std::string& target : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/tovu-phone"), https_port}) {
    SCOPED_TRACE(target);
    service_.SetArtifactMode(ArtifactMode::kRedirect, 0, target);
    auto refused = Fetch();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().Message().find("not supported"), std::string::npos) << refused.error().Message();
    EXPECT_FALSE(fs::exists(final_));
  }
  // Nor does an artifact address of another scheme get anywhere.
  artifact_.URL = "file:///etc/passwd";
  // The URL parses and yields the plain name "passwd", so LocalName lets it pass and the refusal
  // comes from the HTTP client.
  auto local = Fetch();
  ASSERT_FALSE(local.has_value());
  EXPECT_NE(local.error().Message().find("not supported"), std::string::npos) << local.error().Message();
}

TEST(Download, RefusesAnArtifactWithoutURLSizeOrDigest) {
  testsupport::TempDir tmp("release-download");
  // Each case spoils one field and keeps the others filled in; the size is tried at zero and below
  // zero.
  const std::vector<wire::Artifact> cases = {
      {"binary-swap", "", 10, "ab"},
      {"binary-swap", "http://127.0.0.1:1/x", 0, "ab"},
      {"binary-swap", "http://127.0.0.1:1/x", -5, "ab"},
      {"binary-swap", "http://127.0.0.1:1/x", 10, ""},
  };
  for (const auto& a : cases) {
    auto got = Download(base::Context::Background(), a, tmp.path(), nullptr, nullptr, "f");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrArtifactIncomplete)) << got.error().Message();
  }
  // The fields are checked before the folder is opened, so a refused artifact leaves no trace on
  // disk.
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing is created";
}

TEST(LocalName, TakesThePathsLastElementOrTheFallback) {
  // The bare message means that no fallback was given; a suffix marks an unsuitable fallback or an
  // unparseable URL.
  const std::string kNoName = "release/update: no usable filename from the url, and no fallback given";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // url, fallback, the name or the whole error
      {"https://x.invalid/dl/setup.exe", "f.bin", "setup.exe"},
      {"https://x.invalid/dl/setup.exe/", "f.bin", "setup.exe"},
      {"https://x.invalid/dl/setup.exe?v=2#top", "f.bin", "setup.exe"},
      {"https://x.invalid/dl/a%20b", "f.bin", "a b"},
      {"https://x.invalid/dl/a%2Fb", "f.bin", "b"},  // an escaped slash still separates
      {"https://x.invalid", "f.bin", "f.bin"},
      {"https://x.invalid/", "f.bin", "f.bin"},
      {"https://x.invalid///", "f.bin", "f.bin"},
      {"https://x.invalid/dl/..", "f.bin", "f.bin"},
      {"https://x.invalid/dl/.", "f.bin", "f.bin"},
      {"https://x.invalid/dl/a%5Cb", "f.bin", "f.bin"},  // a backslash is no plain name
      {"https://x.invalid/", "", kNoName},
      {"https://x.invalid/", "dir\\f.bin", kNoName + ": the fallback is not a plain filename"},
      {"https://x.invalid/", "../f.bin", kNoName + ": the fallback is not a plain filename"},
      {"not a url", "f.bin", kNoName + ": unparseable url"},
      {"https://x.invalid/a%00b", "f.bin", kNoName + ": unparseable url"},
  };
  for (const auto& [url, fallback, want] : cases) {
    auto got = LocalName(url, fallback);
    // The third column has two meanings: the name on success, the complete error message on
    // failure. An unexpected outcome therefore fails the comparison on either branch.
    if (got) {
      EXPECT_EQ(*got, want) << url;
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrNoFilename)) << url;
      EXPECT_EQ(got.error().Message(), want) << url;
    }
  }
}

}  // namespace
}  // namespace tovu::release::update
