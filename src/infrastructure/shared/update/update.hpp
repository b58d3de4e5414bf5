// The program's updater: the built-in release key and the verification
// entry with its stable UPD_ codes; the update client (check, download) and
// the updater's state file; the health rules of the crash-loop rollback;
// applying a staged update by executable swap; and the telemetry reporter.
//
// Every error with a code wraps both the code and the cause, so a caller
// tests either with base::Is.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "infrastructure/shared/update/buildconfig.hpp"
#include "platform/release/update/update.hpp"
#include "platform/release/verify/verify.hpp"
#include "platform/release/wire/wire.hpp"
#include "platform/telemetry/telemetry.hpp"

namespace tovu::shared::update {

using SystemTime = std::chrono::system_clock::time_point;
using Clock = std::function<SystemTime()>;

// ---- codes ----

inline const base::Sentinel ErrUpdNoRelease{"UPD_NO_RELEASE"};
inline const base::Sentinel ErrUpdBadShape{"UPD_BAD_SHAPE"};
inline const base::Sentinel ErrUpdBadAlg{"UPD_BAD_ALG"};
inline const base::Sentinel ErrUpdUnknownKey{"UPD_UNKNOWN_KEY"};
inline const base::Sentinel ErrUpdBadSignature{"UPD_BAD_SIGNATURE"};
inline const base::Sentinel ErrUpdExpired{"UPD_EXPIRED"};
inline const base::Sentinel ErrUpdSequenceRegression{"UPD_SEQUENCE_REGRESSION"};
// The staged file is not the one of the manifest being applied.
inline const base::Sentinel ErrUpdNotStaged{"UPD_NOT_STAGED"};

inline const base::Sentinel ErrUnsupportedKind{"update: apply: unsupported artifact kind"};

// ---- verification ----

// A verified manifest; only Verify makes one.
struct Manifest {
  wire::Signed Signed;
  wire::Signature Signature;

  bool operator==(const Manifest&) const = default;
};

// The built-in key ring: the release service's key under its identifier,
// or nothing when the built-in key text does not decode to 32 bytes.
verify::KeyMap Keys();

// Verifies the envelope; failures come mapped to their UPD_ code.
base::Result<Manifest> Verify(std::string_view envelope, const verify::KeyMap& keys, SystemTime now,
                              std::int64_t min_sequence);

// "<code>: <failure>", wrapping both.
base::Error MapErr(const base::Error& failure);

// ---- client ----

inline constexpr std::string_view kPlatform = buildconfig::kPlatform;
inline constexpr std::string_view kArch = buildconfig::kArch;

inline constexpr std::chrono::seconds kManifestTimeout{15};
inline constexpr std::size_t kManifestCap = 1 << 20;
// The artifact's limits: no whole-transfer limit, so a large file on a slow
// link completes, but a connection that cannot be made or that stalls
// (under 1 KiB/s for 30 s) ends the attempt.
inline constexpr std::chrono::seconds kArtifactConnectTimeout{15};
inline constexpr long kArtifactLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kArtifactLowSpeedTime{30};

inline constexpr std::string_view kDirectionUpgrade = "upgrade";
inline constexpr std::string_view kDirectionDowngrade = "downgrade";
inline constexpr std::string_view kDirectionInSync = "in_sync";

struct Config {
  std::string Endpoint;
  std::string Channel;  // empty becomes "stable"
  std::string Product;
  std::string Tenant;
  bool AllowDowngrade = false;
};

struct CheckResult {
  bool Configured = false;
  bool UpdateAvailable = false;
  bool Held = false;
  std::string Current;
  std::string Latest;
  std::string Direction;
  std::string NotesURL;
  std::optional<update::Manifest> Manifest;  // only when UpdateAvailable
  std::string Enforcement;                   // "forced", "notify", "optional" or empty

  bool Mandatory() const { return UpdateAvailable && Enforcement == wire::kEnforcementForced; }
  bool NotifyOnly() const { return Enforcement == wire::kEnforcementNotify; }
};

// Check answers its result and, when something failed, the error.
struct Checked {
  CheckResult Result;
  std::optional<base::Error> Error;
};

// The direction from `current` to `latest` under semantic-version
// precedence (a "v" put before each; MAJOR and MAJOR.MINOR accepted; build
// metadata ignored): "upgrade", "downgrade", or "in_sync" when equal or when
// either is not a version.
std::string_view Converge(std::string_view current, std::string_view latest);

// QIV_UPDATE_ENDPOINT without surrounding white space, else the built-in
// endpoint.
std::string ResolveEndpoint();

// A downloaded, verified artifact together with the manifest it belongs to.
struct Staged {
  std::filesystem::path Path;
  update::Manifest Manifest;
};

class Client {
 public:
  Client(Config config, verify::KeyMap keys, release::update::HttpClient http);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Client& WithInstance(std::string instance_id);
  Client& WithEndpointResolver(std::function<std::string()> resolver);
  // The getter replaces the current one only when given; the recorder is
  // always replaced.
  Client& WithSequenceStore(std::function<std::int64_t()> getter, std::function<void(std::int64_t)> recorder);
  Client& WithClock(Clock clock);

  // "<platform>/<arch>/<channel>" and "/<product>" when there is one.
  std::string TupleKey() const;

  // Asks the release service for the manifest of this release line and
  // compares it with `current`.
  Checked Check(const base::Context& ctx, std::string_view current) const;

  // Downloads the manifest's artifact into `dir` (see release::update::
  // Download). A second request for the same artifact and folder while one
  // runs joins it: it gets the same answer, the progress so far at once and
  // the progress from then on.
  base::Result<Staged> Download(const base::Context& ctx, const update::Manifest& manifest,
                                const std::filesystem::path& dir, const release::update::Progress& progress) const;

 private:
  base::Result<std::string> Fetch(const base::Context& ctx, std::string_view current) const;
  std::string Endpoint() const;

  struct Downloads;
  Config config_;
  verify::KeyMap keys_;
  release::update::HttpClient http_;
  Clock clock_;
  std::string instance_;
  std::function<std::int64_t()> get_sequence_;
  std::function<void(std::int64_t)> record_sequence_;
  std::function<std::string()> resolver_;
  std::shared_ptr<Downloads> downloads_;
};

// ---- state file ----

struct StartRec {
  std::string Version;
  SystemTime At;

  bool operator==(const StartRec&) const = default;
};

inline constexpr std::chrono::minutes kStartWindow{10};

// The updater's memory, kept in state.json: the installation's identifier,
// the highest accepted sequence per release line, the last healthy version
// and the recent starts. Every operation holds the state's lock for its
// whole run, file writes included. Write failures leave the state in memory
// right and are not reported.
class State {
 public:
  // Reads the file (an empty path: memory only). A missing or damaged file
  // gives a fresh state; a state without an identifier gets a new one,
  // written at once. Never fails.
  static std::shared_ptr<State> Load(std::filesystem::path path);

  std::string InstanceID() const;
  std::int64_t Seq(std::string_view tuple_key) const;
  // Stores and writes the sequence only when it is above the recorded one.
  void RecordSeq(std::string_view tuple_key, std::int64_t sequence);
  std::string LastGoodVersion() const;
  // Forgets starts at or before now - 10 minutes, records this one, and
  // answers how many of the kept starts are of `version`.
  int RecordStart(std::string_view version, SystemTime now);
  // `version` becomes the last good one and its recent starts are forgotten.
  void MarkHealthy(std::string_view version);
  // Forgets the start recorded with (version, at): it ended through the
  // program's own close, so it was not a failed start.
  void EndStart(std::string_view version, SystemTime at);
  std::vector<StartRec> RecentStarts() const;

 private:
  explicit State(std::filesystem::path path) : path_(std::move(path)) {}
  void SaveLocked() const;

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::string instance_id_;
  std::map<std::string, std::int64_t, std::less<>> last_sequence_;
  std::string last_good_;
  std::optional<std::vector<StartRec>> recent_starts_;  // nullopt: never filled
};

// ---- folders ----

// Where the updater keeps its files under the data folder: the state file
// in "updates", and downloads in a folder of their own inside it, so that
// no artifact name can land on the state. Empty paths without a data
// folder.
struct Folders {
  std::filesystem::path StateFile;
  std::filesystem::path Downloads;
};
Folders FoldersIn(const std::filesystem::path& data_dir);

// Older versions staged downloads beside the state file: removes every
// entry of "updates" that is neither a folder nor the state file (or its
// ".tmp"); links go, never what they name. Errors are ignored.
void DropOldDownloads(const std::filesystem::path& data_dir);

// ---- the system seen from the updater, replaceable by tests ----

struct Platform {
  std::function<base::Result<std::filesystem::path>()> Executable;
  std::function<base::Status(const std::filesystem::path& exe)> Relaunch;
  release::update::FileOps Files;
};
// proc::Executable, proc::RelaunchDetached and the real file system.
const Platform& SystemPlatform();

// ---- health ----

enum class HealthVerdict { kNone, kRestore, kWarn };

// Neither empty nor "dev".
bool TracksHealth(std::string_view version);
// kRestore when a tracked version has started 3 or more times in the
// window, a last good version exists and is another one, and a backup
// exists; kWarn in the same case without a backup.
HealthVerdict DecideHealth(std::string_view version, int starts, std::string_view last_good, bool has_backup);
// Marks a tracked version healthy and removes the executable's backups.
void MarkRunHealthy(State* state, std::string_view version, const Platform& platform = SystemPlatform());

// ---- apply and rollback ----

// Installs a staged update. Only "binary-swap" is installed here: the
// staged file must belong to `manifest` (else ErrUpdNotStaged) and is
// checked against its size and SHA-256 once more, made executable (0755),
// swapped in for the running executable, and the executable is relaunched
// detached. Any other kind fails with ErrUnsupportedKind and changes
// nothing. The caller ends the program soon after a success.
base::Status Apply(const Staged& staged, const Manifest& manifest, const Platform& platform = SystemPlatform());

struct Restored {
  bool Done = false;                  // the backup is in place again
  std::optional<base::Error> Error;  // why not, or why the relaunch failed
};
// Puts the backup back in place of the executable and relaunches it.
Restored RestoreBackup(const Platform& platform = SystemPlatform());
void CleanBackup(const Platform& platform = SystemPlatform());
bool HasBackup(const Platform& platform = SystemPlatform());

// ---- telemetry ----

inline constexpr std::chrono::seconds kReportTimeout{8};
inline constexpr std::string_view kDefaultProduct = "tovu-phone";

using telemetry::Kind;
using telemetry::KindName;

struct Event {
  std::string EventID;  // a new ULID when empty
  std::string Tenant;
  std::string Event;  // a kind's name
  std::string FromVersion;
  std::string ToVersion;
  std::string ErrorCode;
  std::int64_t DurationMs = 0;
  std::string OccurredAt;  // now when empty
};

// UTC with exactly six fraction digits: 2026-12-14T19:54:18.123456Z.
std::string FormatOccurredAt(SystemTime t);

// Tells the release service what happened to an update, one event per
// request, fire and forget: nothing waits for a report, retries it or sees
// its failure.
class Reporter {
 public:
  // Trailing "/" is removed from `endpoint`; without `http` a client with
  // an 8 s limit is used.
  Reporter(std::string endpoint, std::string instance_id,
           std::optional<release::update::HttpClient> http = std::nullopt);
  ~Reporter();  // Shutdown
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  Reporter& WithEndpointResolver(std::function<std::string()> resolver);
  // Replaces the product when `product` is not empty.
  Reporter& WithProduct(std::string product);
  Reporter& WithClock(Clock clock);

  // Sends one event now, under `ctx`; silent whatever happens.
  void Report(const base::Context& ctx, Event event) const;
  // Sends one event on a task of the reporter's own; answers at once.
  void Post(Event event);
  // Cancels the reports still running and waits for them; later posts are
  // dropped.
  void Shutdown();

 private:
  std::string ResolvedEndpoint() const;

  std::string endpoint_;
  std::function<std::string()> resolver_;
  std::string instance_;
  std::string product_ = std::string(kDefaultProduct);
  release::update::HttpClient http_;
  Clock clock_;

  std::mutex tasks_mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<base::Task>> tasks_;
};

}  // namespace tovu::shared::update
