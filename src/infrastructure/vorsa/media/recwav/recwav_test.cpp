/*
 * Checks the recorder at three levels. Header and LocalDaysBefore are called directly with fixed
 * values. Files and Sink run against a temporary folder, and the result is read back from disk and
 * compared with the stats. ScriptedFile replaces the disk where a test needs a stalled or failing
 * write at an exact moment; its Control is shared between the test and the writer thread. Tests
 * that depend on that thread wait for a signal, poll for the error or call Close, which joins it.
 */
#include "infrastructure/vorsa/media/recwav/recwav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/file.hpp"

namespace tovu::recwav {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Accepted by the identifier check in Files::Create, so tests that use it get past validation.
constexpr std::string_view kID = "01JF0000000000000000000000";

// Reads four little-endian bytes from the highest down: 00 C8 00 00 gives 0xC800, or 51200. The
// cast keeps a negative char from spreading its sign into the upper bits. The caller must have
// four bytes at off.
std::uint32_t Le32(const std::string& b, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[off + static_cast<std::size_t>(i)]);
  return v;
}

// One call over the whole buffer, so it checks the chunked reading in HashFile by a different
// route.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Counts up from seed and wraps after 255. Different seeds give different blocks, so a lost or
// swapped block shows up in a comparison.
std::vector<std::uint8_t> Block(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

// Gives each test its own folder, named by process and test so that parallel runs do not meet.
// SetUp clears leftovers but does not create the folder; a test, or Files::Create, has to.
class RecwavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tovu-recwav-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST(HeaderTest, CanonicalFieldsAndLengths) {
  const auto h = Header(51200);
  const std::string b(h.begin(), h.end());
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(Le32(b, 4), 51236u);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le32(b, 16), 16u);
  // One 32-bit read covers two 16-bit fields: the format in the low half and the channel count in
  // the high half.
  EXPECT_EQ(Le32(b, 20), 1u | (1u << 16));  // PCM, mono
  EXPECT_EQ(Le32(b, 24), 8000u);
  EXPECT_EQ(Le32(b, 28), 16000u);
  EXPECT_EQ(Le32(b, 32), 2u | (16u << 16));  // block 2, 16 bits
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(Le32(b, 40), 51200u);
  // Past 4 GiB only the low 32 bits are kept.
  const auto big = Header((std::uint64_t{1} << 32) + 10);
  const std::string bb(big.begin(), big.end());
  EXPECT_EQ(Le32(bb, 40), 10u);
  // 2^32 + 10 + 36 keeps 46 in its low 32 bits.
  EXPECT_EQ(Le32(bb, 4), 46u);
}

TEST_F(RecwavTest, EmptyRecordingIsA44ByteWav) {
  // The subfolder does not exist yet, so Create has to make it; its mode is checked at the end.
  Files files(dir_ / "recordings");
  auto created = files.Create(kID);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Path, (dir_ / "recordings" / "01JF0000000000000000000000.wav").string());
  EXPECT_EQ(created->Sink->Stats(), vorsa::port::RecordingFileStats{});

  ASSERT_TRUE(created->Sink->Close());
  const std::string bytes = base::ReadFile(created->Path).value();
  const auto h = Header(0);
  // With no data the final header equals the placeholder, so the file is just those 44 bytes.
  EXPECT_EQ(bytes, std::string(h.begin(), h.end()));
  EXPECT_EQ(created->Sink->Stats(), (vorsa::port::RecordingFileStats{44, Sha256Hex(bytes)}));

  struct stat st {};
  ASSERT_EQ(::stat(created->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "recordings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RecwavTest, BlocksAreWrittenInOrderAndTheHeaderCompletedOnClose) {
  Files files(dir_);
  auto created = files.Create(kID);
  ASSERT_TRUE(created);
  std::string expected;
  // 160 blocks of 320 bytes make 51200. They are fewer than the ring's 256 slots, so none is
  // dropped however slowly the writer runs.
  for (int i = 0; i < 160; ++i) {
    const auto b = Block(320, static_cast<std::uint8_t>(i));
    expected.append(b.begin(), b.end());
    auto n = created->Sink->Write(b);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 320u);
  }
  ASSERT_TRUE(created->Sink->Close());
  const std::string bytes = base::ReadFile(created->Path).value();
  ASSERT_EQ(bytes.size(), 51244u);
  EXPECT_EQ(Le32(bytes, 4), 51236u);
  EXPECT_EQ(Le32(bytes, 40), 51200u);
  EXPECT_EQ(bytes.substr(44), expected);
  const auto stats = created->Sink->Stats();
  EXPECT_EQ(stats, (vorsa::port::RecordingFileStats{51244, Sha256Hex(bytes)}));

  // A second Close and a late Write change nothing.
  EXPECT_TRUE(created->Sink->Close());
  // The closed ring refuses the block, yet Write reports success and the drop count stays at 0.
  EXPECT_TRUE(created->Sink->Write(Block(320, 1)));
  EXPECT_EQ(created->Sink->Stats(), stats);
  EXPECT_EQ(base::ReadFile(created->Path).value(), bytes);
  EXPECT_EQ(dynamic_cast<Sink&>(*created->Sink).Dropped(), 0u);
}

TEST_F(RecwavTest, CreateRefusals) {
  ASSERT_TRUE(base::MakeDirAll(dir_));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "01JF0000000000000000000000.wav", "keep me"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "plain", "x"));
  // The cases follow the order of the checks in Create: empty id, malformed id, then the folder
  // and the file. In the last one a plain file stands where a parent folder is needed, so making
  // the folder fails.
  struct Case {
    std::filesystem::path dir;
    std::string id;
    std::string want;
  } cases[] = {
      {dir_, "", "recwav: empty recording id"},
      {dir_, "../../etc/passwd", "recwav: recording id"},
      {dir_, "01JF000000000000000000000/", "recwav: recording id"},
      {dir_, std::string(kID), "recwav: create: File exists"},
      {dir_ / "plain" / "rec", std::string(kID), "recwav: mkdir: "},
  };
  for (const auto& c : cases) {
    Files files(c.dir);
    auto r = files.Create(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.id;
  }
  EXPECT_EQ(base::ReadFile(dir_ / "01JF0000000000000000000000.wav").value(), "keep me");
  // The same two entries as before: no refused call left a file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

// A file whose data writes wait for the test, and which can be told to fail.
class ScriptedFile final : public File {
 public:
  // Lives outside the file because the sink owns the file, while the test still needs to steer it
  // and read the bytes. The failure settings are made before Start, when no writer thread exists.
  struct Control {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    int entered = 0;           // data writes begun
    int failFrom = -1;         // the data write (0-based) from which writes fail
    bool failHeader = false;
    bool failSync = false;
    std::string bytes;         // everything written, header rewrites in place
    std::size_t pos = 0;
  };
  explicit ScriptedFile(std::shared_ptr<Control> c) : c_(std::move(c)) {}

  base::Status Write(std::span<const std::uint8_t> b) override {
    std::unique_lock lock(c_->mu);
    // A header is recognised by its size and by position 0. The tests write blocks of 320 bytes,
    // which cannot be mistaken for one.
    const bool header = b.size() == kHeaderSize && c_->pos == 0;
    if (header && c_->failHeader) return base::Fail(base::Error("disk full"));
    if (!header) {
      // Counted before the wait, so a test can tell that the writer is inside a data write while
      // it is being held there.
      const int n = c_->entered++;
      c_->cv.notify_all();
      // Waiting releases the mutex, so the test can inspect the control and lift the hold in the
      // meantime.
      c_->cv.wait(lock, [&] { return !c_->hold; });
      if (c_->failFrom >= 0 && n >= c_->failFrom) return base::Fail(base::Error("I/O error"));
    }
    // Grows the buffer but never cuts it, so rewriting the header leaves the samples behind it in
    // place.
    if (c_->bytes.size() < c_->pos + b.size()) c_->bytes.resize(c_->pos + b.size());
    std::memcpy(c_->bytes.data() + c_->pos, b.data(), b.size());
    c_->pos += b.size();
    return {};
  }
  base::Status Seek(std::int64_t off, int whence) override {
    std::lock_guard lock(c_->mu);
    // Anything but SEEK_SET goes to the end and ignores off, which is enough for the sink's own
    // SEEK_END with 0.
    c_->pos = whence == SEEK_SET ? static_cast<std::size_t>(off) : c_->bytes.size();
    return {};
  }
  base::Status Sync() override {
    if (c_->failSync) return base::Fail(base::Error("sync failed"));
    return {};
  }
  base::Status Close() override { return {}; }

 private:
  std::shared_ptr<Control> c_;
};

TEST_F(RecwavTest, BackPressureDropsAndCountsWithoutBlocking) {
  ASSERT_TRUE(base::MakeDirAll(dir_));
  const auto path = dir_ / "bp.wav";
  ASSERT_TRUE(base::WriteFileAtomic(path, ""));  // Close hashes the path
  auto ctl = std::make_shared<ScriptedFile::Control>();
  ctl->hold = true;
  auto sink = Sink::Start(std::make_unique<ScriptedFile>(ctl), path);
  ASSERT_TRUE(sink);
  ASSERT_TRUE((*sink)->Write(Block(320, 0)));
  {
    std::unique_lock lock(ctl->mu);
    // Without this wait the number of free slots during the loop below would depend on when the
    // writer started.
    ctl->cv.wait(lock, [&] { return ctl->entered == 1; });  // the writer holds the first block
  }
  // The held block 0 still takes a slot, so blocks 1 to 255 fill the ring and 256 to 299 are
  // dropped: 44 in all.
  for (int i = 1; i < 300; ++i) ASSERT_TRUE((*sink)->Write(Block(320, static_cast<std::uint8_t>(i))));
  // The block being written keeps its place until it is out: the ring holds
  // 256 blocks in all.
  EXPECT_EQ((*sink)->Dropped(), 300u - kQueueBlocks);
  {
    // Close joins the writer, so the hold must be lifted first or the test would hang.
    std::lock_guard lock(ctl->mu);
    ctl->hold = false;
  }
  ctl->cv.notify_all();
  auto st = (*sink)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "recwav: dropped 44 frames under back-pressure");
  // 44 + 256 * 320 = 81964. The size comes from the bytes the writer counted, not from the file at
  // path, which stays empty here.
  EXPECT_EQ((*sink)->Stats().SizeBytes, static_cast<std::int64_t>(44 + kQueueBlocks * 320));
  EXPECT_EQ(Le32(ctl->bytes, 40), kQueueBlocks * 320u);
  EXPECT_EQ(ctl->bytes.size(), 44u + kQueueBlocks * 320u);
}

TEST_F(RecwavTest, FailuresAreReportedFirstComeFirst) {
  ASSERT_TRUE(base::MakeDirAll(dir_));
  const auto path = dir_ / "f.wav";
  ASSERT_TRUE(base::WriteFileAtomic(path, ""));

  {  // a header that cannot be written fails the start
    auto ctl = std::make_shared<ScriptedFile::Control>();
    ctl->failHeader = true;
    auto sink = Sink::Start(std::make_unique<ScriptedFile>(ctl), path);
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error().Message(), "recwav: header: disk full");
  }
  {  // a write error stops the writer, shows in Err and Write, and wins in Close
    auto ctl = std::make_shared<ScriptedFile::Control>();
    // Writes 0 and 1 succeed and write 2 fails, so 640 bytes of data are out.
    ctl->failFrom = 2;
    // Fails as well, to show that the later sync error does not replace the write error.
    ctl->failSync = true;
    auto sink = Sink::Start(std::make_unique<ScriptedFile>(ctl), path);
    ASSERT_TRUE(sink);
    for (int i = 0; i < 3; ++i) (void)(*sink)->Write(Block(320, 0));
    // The error arises on the writer's thread, so it is polled for, for about a second at least
    // before giving up.
    for (int i = 0; i < 200 && !(*sink)->Err(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE((*sink)->Err());
    EXPECT_EQ((*sink)->Err()->Message(), "I/O error");
    auto w = (*sink)->Write(Block(320, 0));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "I/O error");
    auto st = (*sink)->Close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "I/O error");
    EXPECT_EQ((*sink)->Stats().SizeBytes, 44 + 2 * 320);
    EXPECT_EQ(Le32(ctl->bytes, 40), 640u);  // the header still tells what was written
  }
  {  // without a write error, a failed sync is the outcome
    auto ctl = std::make_shared<ScriptedFile::Control>();
    ctl->failSync = true;
    auto sink = Sink::Start(std::make_unique<ScriptedFile>(ctl), path);
    ASSERT_TRUE(sink);
    auto st = (*sink)->Close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "recwav: sync: sync failed");
  }
  {  // the file vanished before hashing
    auto ctl = std::make_shared<ScriptedFile::Control>();
    // ScriptedFile keeps its bytes in memory, so nothing ever exists at this path and hashing
    // fails on open.
    auto sink = Sink::Start(std::make_unique<ScriptedFile>(ctl), dir_ / "gone.wav");
    ASSERT_TRUE(sink);
    auto st = (*sink)->Close();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("recwav: hash open: "));
    EXPECT_EQ((*sink)->Stats().SizeBytes, 44);
    EXPECT_EQ((*sink)->Stats().Sha256, "");
  }
}

TEST_F(RecwavTest, LateWritesRacingCloseAreHarmless) {
  Files files(dir_);
  auto created = files.Create(kID);
  ASSERT_TRUE(created);
  auto sink = created->Sink;
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    const auto b = Block(320, 7);
    while (!stop.load()) (void)sink->Write(b);
  });
  std::this_thread::sleep_for(20ms);
  // The producer is still pushing while this runs, and goes on until stop is set.
  auto st = sink->Close();
  stop = true;
  audio.join();
  // Whatever the race, the file is a consistent WAV matching its stats.
  const std::string bytes = base::ReadFile(created->Path).value();
  EXPECT_EQ(Le32(bytes, 40), bytes.size() - 44);
  EXPECT_EQ(sink->Stats(), (vorsa::port::RecordingFileStats{static_cast<std::int64_t>(bytes.size()), Sha256Hex(bytes)}));
  // The producer never pauses, so a full ring is a legitimate outcome; any other error fails the
  // test.
  if (!st) {
    EXPECT_THAT(st.error().Message(), HasSubstr("under back-pressure"));
  }
}

// Two minutes of call audio (6000 blocks of 20 ms), handed over five times
// faster than real time (the ring's five seconds of slack shrink to one)
// while other threads load the processor and the disk: the writer keeps up
// and loses no block. The slack left still covers a write held up behind
// another file's flush on a busy machine, as the real five seconds do.
TEST_F(RecwavTest, TwoMinutesUnderLoadLoseNothing) {
  Files files(dir_);
  auto created = files.Create(kID);
  ASSERT_TRUE(created);
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&] {
      // volatile keeps the compiler from removing a loop whose result is not used.
      volatile std::uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
    });
  }
  load.emplace_back([&, scratch = dir_ / "scratch"] {
    const std::string mib(1 << 20, 'z');
    while (!stop.load()) {
      const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return;
      // 8 MiB per round, flushed each time, to compete with the writer for the disk.
      for (int i = 0; i < 8; ++i) (void)!::write(fd, mib.data(), mib.size());
      ::fsync(fd);
      ::close(fd);
    }
  });

  // Minutes, seconds and blocks per second: 6000 blocks, which at 4 ms each take about 24 seconds
  // to hand over.
  constexpr int kBlocks = 2 * 60 * 50;
  const auto block = Block(320, 3);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_TRUE(created->Sink->Write(block));
    // Sleeping until an absolute time keeps late wake-ups from adding up and slowing the intended
    // rate.
    next += 4ms;
    std::this_thread::sleep_until(next);
  }
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(dynamic_cast<Sink&>(*created->Sink).Dropped(), 0u);
  ASSERT_TRUE(created->Sink->Close());
  EXPECT_EQ(created->Sink->Stats().SizeBytes, 44 + kBlocks * 320);
}

// Splits the time into whole seconds and the nanoseconds left over, and sets both access and
// modification time. Meant for times from 1970 on, since an earlier one could give a negative
// remainder.
void Touch(const std::filesystem::path& p, std::chrono::system_clock::time_point mtime) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

TEST_F(RecwavTest, PurgeRemovesOnlyOldWavFiles) {
  const auto now = std::chrono::system_clock::now();
  const auto old = LocalDaysBefore(now, 31);
  ASSERT_TRUE(base::MakeDirAll(dir_ / "sub.wav"));
  for (const char* name : {"old.wav", "recent.wav", "UPPER.WAV", "notes.txt", ".wav", "edge.wav"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / name, "x"));
    Touch(dir_ / name, old);
  }
  Touch(dir_ / "sub.wav", old);
  // 696 hours ago, which is later than 30 calendar days back even if the clocks changed in
  // between.
  Touch(dir_ / "recent.wav", now - std::chrono::hours(24 * 29));
  Touch(dir_ / "edge.wav", LocalDaysBefore(now, 30));  // exactly at the cut-off: removed

  Files files(dir_);
  EXPECT_EQ(files.PurgeAt(0, now).value(), 0);
  EXPECT_EQ(files.PurgeAt(-3, now).value(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "old.wav"));

  // The three are old.wav, edge.wav and the file named just ".wav". The folder sub.wav is old
  // enough but stays because it is a directory.
  EXPECT_EQ(files.PurgeAt(30, now).value(), 3);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("recent.wav", "UPPER.WAV", "notes.txt", "sub.wav"));

  EXPECT_EQ(Files(dir_ / "missing").Purge(30).value(), 0);
  // Unlike a missing folder, a path that is not a folder is an error.
  auto bad = Files(dir_ / "notes.txt").Purge(30);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("recwav: purge read: "));
}

TEST(LocalDaysBeforeTest, CountsCalendarDaysAcrossDaylightSaving) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no time zone data";
  const char* was = std::getenv("TZ");
  // Copied because changing the environment may invalidate the pointer; afterwards was only tells
  // whether the variable had been set.
  const std::string saved = was ? was : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;  // noon on March 29, the day the clocks go forward at 02:00
  tm.tm_mday = 29;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // The quarter second checks that the part below a second survives the conversion, since the
  // difference below must be exact.
  const auto now = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 250ms;
  const auto before = LocalDaysBefore(now, 1);
  if (was) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // Noon on March 28 is 11:00 UTC and noon on March 29 is 10:00 UTC, so one calendar day is 23
  // hours here.
  EXPECT_EQ(now - before, std::chrono::hours(23));
}

// The recording read back by an independent WAV reader.
TEST_F(RecwavTest, SoxReadsTheRecordingBack) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  Files files(dir_);
  auto created = files.Create(kID);
  ASSERT_TRUE(created);
  // One second of a 1000 Hz tone at 8000 Hz.
  std::vector<std::uint8_t> pcm;
  for (int i = 0; i < 8000; ++i) {
    // Eight samples per cycle, one of them at the peak of 16000. Against full scale that is 16000
    // / 32768 = 0.488, the amplitude expected at the end.
    const auto s = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    pcm.push_back(static_cast<std::uint8_t>(s));
    pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  // 16000 bytes split evenly into 50 blocks, so the last subspan ends exactly at the end of pcm.
  for (std::size_t off = 0; off < pcm.size(); off += 320) {
    ASSERT_TRUE(created->Sink->Write(std::span(pcm).subspan(off, 320)));
  }
  ASSERT_TRUE(created->Sink->Close());
  const auto out = dir_ / "sox.txt";
  const std::string p = created->Path;
  // The && chain makes the command fail if any step does. The error stream is captured too,
  // because that is where sox prints its stat report.
  const std::string cmd = fmt::format("(soxi -r '{0}' && soxi -c '{0}' && soxi -b '{0}' && soxi -s '{0}' && soxi -e '{0}' && "
                                      "sox '{0}' -n stat) > '{1}' 2>&1",
                                      p, out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << base::ReadFile(out).value_or("");
  const std::string report = base::ReadFile(out).value();
  // One line for each soxi call, in order: rate, channels, bits, sample count and encoding.
  EXPECT_THAT(report, HasSubstr("8000\n1\n16\n8000\nSigned Integer PCM\n"));
  EXPECT_THAT(report, ::testing::ContainsRegex("Length \\(seconds\\): +1\\.0+\n"));
  EXPECT_THAT(report, ::testing::ContainsRegex("Rough   frequency: +(9[5-9][0-9]|10[0-4][0-9])\n"));
  EXPECT_THAT(report, ::testing::ContainsRegex("Maximum amplitude: +0\\.48"));
}

}  // namespace
}  // namespace tovu::recwav
