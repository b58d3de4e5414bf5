/*
 * Asks a release service for a signed manifest, decides what its version means for the running
 * build, and downloads the artifact of a manifest the caller hands back. Check runs Fetch, then
 * Verify, then the sequence recorder, then Converge, and reports failures in Checked beside the
 * result. Download is a separate step whose concurrent callers meet in a table of flights, kept
 * behind a shared pointer and its own locks. The With... setters write plain members without a
 * lock, so they belong before the client is shared between threads.
 */
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>

#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/shared/update/update.hpp"

namespace tovu::shared::update {
namespace {

// ---- semantic versions, as "v"-prefixed texts ----

struct SemVer {
  // All four are views into the text given to ParseSemVer, so that text must outlive the struct.
  std::string_view major, minor, patch;
  std::string_view prerelease;  // with its leading "-", or empty
};

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigitChar(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool IsNumeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigitChar); }

// A number without leading zeros at the front of `v`; the rest in `v`.
std::optional<std::string_view> TakeNumber(std::string_view& v) {
  std::size_t i = 0;
  while (i < v.size() && IsDigitChar(v[i])) ++i;
  // The empty case is tested first, so v[0] is not read from an empty text. "0" passes, "01" does
  // not.
  if (i == 0 || (v[0] == '0' && i != 1)) return std::nullopt;
  const auto n = v.substr(0, i);
  v.remove_prefix(i);
  return n;
}

// Dot-separated identifiers after `lead` ('-' or '+') at the front of `v`;
// none may be empty, and numeric ones of a pre-release must not start
// with 0. Nothing to take is fine.
bool TakeIdents(std::string_view& v, char lead, std::string_view& out) {
  if (v.empty() || v[0] != lead) return true;
  std::size_t end = 1;
  while (end < v.size() && (IsIdentChar(v[end]) || v[end] == '.')) ++end;
  std::string_view rest = v.substr(1, end - 1);
  for (;;) {
    const auto dot = rest.find('.');
    const auto ident = rest.substr(0, dot);
    // Catches a bare "-", a doubled dot and a trailing dot: for "-rc." the second round finds
    // nothing left in `rest`.
    if (ident.empty()) return false;
    // "-0" and "-0a" pass while "-01" fails. Build metadata is exempt, so "+01" is fine.
    if (lead == '-' && IsNumeric(ident) && ident.size() > 1 && ident[0] == '0') return false;
    if (dot == rest.npos) break;
    rest.remove_prefix(dot + 1);
  }
  // The lead character stays in `out`, because ComparePrerelease strips one separator before each
  // identifier.
  out = v.substr(0, end);
  v.remove_prefix(end);
  return true;
}

// Missing parts of a short form become "0", so "v1.2" equals "v1.2.0". A short form must end right
// after its number: "v1.2-rc" meets '-' where a dot is required and is refused.
std::optional<SemVer> ParseSemVer(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  SemVer s;
  auto major = TakeNumber(v);
  if (!major) return std::nullopt;
  s.major = *major;
  if (v.empty()) {
    s.minor = s.patch = "0";
    return s;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto minor = TakeNumber(v);
  if (!minor) return std::nullopt;
  s.minor = *minor;
  if (v.empty()) {
    s.patch = "0";
    return s;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto patch = TakeNumber(v);
  if (!patch) return std::nullopt;
  s.patch = *patch;
  std::string_view build;
  if (!TakeIdents(v, '-', s.prerelease) || !TakeIdents(v, '+', build) || !v.empty()) return std::nullopt;
  return s;
}

// Relies on TakeNumber's ban on leading zeros: the longer number is the larger, and equal lengths
// compare as text. "9" against "10" is settled by length alone, and no digit count can overflow.
int CompareNumber(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

int ComparePrerelease(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  if (x.empty()) return 1;  // a release ranks above its pre-releases
  if (y.empty()) return -1;
  const auto next = [](std::string_view& s) {
    s.remove_prefix(1);  // the '-' or '.'
    const auto dot = s.find('.');
    const auto ident = s.substr(0, dot);
    // The next dot is kept as the separator for the following round: "-rc.2" gives "rc" and leaves
    // ".2".
    s = dot == s.npos ? std::string_view() : s.substr(dot);
    return ident;
  };
  while (!x.empty() && !y.empty()) {
    const auto dx = next(x);
    const auto dy = next(y);
    if (dx == dy) continue;
    const bool nx = IsNumeric(dx);
    const bool ny = IsNumeric(dy);
    // A numeric identifier ranks below one with letters, so "1" sorts before "alpha".
    if (nx != ny) return nx ? -1 : 1;
    if (nx) return CompareNumber(dx, dy);
    return dx < dy ? -1 : 1;
  }
  // Here the shared identifiers are equal and one side has run out; both cannot be empty, since
  // equal texts returned at the top. The shorter list ranks lower: "-alpha" before "-alpha.1".
  return x.empty() ? -1 : 1;
}

// Go's url.QueryEscape: unreserved bytes as they are, space as '+'.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // Without the cast a byte above 0x7F could be negative, which isalnum does not accept and
    // which would index kHex wrongly. The bytes C3 A9 become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string FallbackName(std::string_view version) { return fmt::format("qiv-tovu-platform-{}-setup.exe", version); }

}  // namespace

std::string_view Converge(std::string_view current, std::string_view latest) {
  // Named strings rather than temporaries, because the parsed views point into them until the last
  // comparison. A text that already starts with 'v' becomes "vv..." and does not parse.
  const std::string cur = "v" + std::string(current);
  const std::string lat = "v" + std::string(latest);
  const auto a = ParseSemVer(cur);
  const auto b = ParseSemVer(lat);
  // A version that cannot be read has no order, so it yields neither an upgrade nor a downgrade.
  if (!a || !b) return kDirectionInSync;
  int c = CompareNumber(a->major, b->major);
  if (c == 0) c = CompareNumber(a->minor, b->minor);
  if (c == 0) c = CompareNumber(a->patch, b->patch);
  if (c == 0) c = ComparePrerelease(a->prerelease, b->prerelease);
  if (c < 0) return kDirectionUpgrade;
  if (c > 0) return kDirectionDowngrade;
  return kDirectionInSync;
}

std::string ResolveEndpoint() {
  const char* env = std::getenv("QIV_UPDATE_ENDPOINT");
  // A variable that is unset or holds only blanks falls through to the build constant.
  const std::string_view value = env != nullptr ? base::TrimSpace(env) : std::string_view();
  if (!value.empty()) return std::string(value);
  return std::string(buildconfig::kReleaseEndpoint);
}

// One download in flight per artifact and folder; later requests join it.
struct Client::Downloads {
  struct Flight {
    std::mutex report_mu;  // held while progress is told, so each watcher hears it in order
    std::mutex mu;
    std::condition_variable cv;
    std::vector<release::update::Progress> watchers;
    std::int64_t done = -1;  // the last progress, -1 before the first
    std::int64_t total = 0;
    // Empty while the download runs; joiners wait for it to be filled under `mu`.
    std::optional<base::Result<Staged>> result;
  };
  std::mutex mu;
  // An entry lasts from the leader's insert until its download has ended. Joiners hold their own
  // shared pointer, so erasing the entry does not take the flight from them.
  std::map<std::string, std::shared_ptr<Flight>> flights;
};

Client::Client(Config config, verify::KeyMap keys, release::update::HttpClient http)
    : config_(std::move(config)),
      keys_(std::move(keys)),
      http_(http),
      clock_([] { return std::chrono::system_clock::now(); }),
      get_sequence_([] { return std::int64_t{0}; }),
      downloads_(std::make_shared<Downloads>()) {
  if (config_.Channel.empty()) config_.Channel = "stable";
}

Client& Client::WithInstance(std::string instance_id) {
  instance_ = std::move(instance_id);
  return *this;
}

Client& Client::WithEndpointResolver(std::function<std::string()> resolver) {
  resolver_ = std::move(resolver);
  return *this;
}

Client& Client::WithSequenceStore(std::function<std::int64_t()> getter, std::function<void(std::int64_t)> recorder) {
  // A null getter keeps the current one, since Check calls it without testing. The recorder is
  // replaced even by null, which turns recording off.
  if (getter) get_sequence_ = std::move(getter);
  record_sequence_ = std::move(recorder);
  return *this;
}

Client& Client::WithClock(Clock clock) {
  clock_ = std::move(clock);
  return *this;
}

std::string Client::TupleKey() const {
  std::string key = fmt::format("{}/{}/{}", kPlatform, kArch, config_.Channel);
  const std::string_view product = base::TrimSpace(config_.Product);
  if (!product.empty()) key += "/" + std::string(product);
  return key;
}

std::string Client::Endpoint() const {
  if (resolver_) {
    // Asked anew on every call, so a changed answer takes effect on the next request; an empty
    // answer falls back to the configured endpoint.
    std::string e = resolver_();
    if (!e.empty()) return e;
  }
  return config_.Endpoint;
}

base::Result<std::string> Client::Fetch(const base::Context& ctx, std::string_view current) const {
  std::vector<std::pair<std::string_view, std::string_view>> query = {
      {"arch", kArch}, {"channel", config_.Channel}, {"platform", kPlatform}};
  if (!config_.Product.empty()) query.emplace_back("product", config_.Product);
  if (!config_.Tenant.empty()) query.emplace_back("tenant", config_.Tenant);
  std::string encoded;
  for (const auto& [k, v] : query) {
    if (!encoded.empty()) encoded.push_back('&');
    encoded += QueryEscape(k) + "=" + QueryEscape(v);
  }
  std::string endpoint = Endpoint();
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  release::update::HttpRequest request{"GET", endpoint + "/api/v1/updates/manifest?" + encoded, {}, {}};
  request.Headers = {
      {"Accept", "application/json"},
      {"User-Agent", fmt::format("Tovu-Phone/{} ({}; {})", current, kPlatform, kArch)},
      {"X-Qiv-Current-Version", std::string(current)},
      {"X-Qiv-Instance", instance_},
  };
  std::string body;
  const release::update::BodySink sink = [&](long status, std::string_view piece) {
    // Bodies of other statuses are not collected; the status itself is judged after the call.
    if (status != 200) return false;
    // A longer body is cut at the cap, which makes it fail verification.
    const std::size_t room = kManifestCap - body.size();
    body.append(piece.substr(0, room));
    // The append above never takes the body past the cap, so `room` cannot wrap below zero. With
    // 10 bytes left and a piece of 30, 10 are kept and the transfer is stopped.
    return body.size() < kManifestCap;
  };
  auto status = http_.Do(ctx, request, sink);
  if (!status) return base::Fail(base::Errorf("update: fetch: {}", status.error()));
  if (*status == 404) return base::Fail(base::Error(ErrUpdNoRelease));
  if (*status != 200) return base::Fail(base::Errorf("update: fetch HTTP {}", *status));
  return body;
}

Checked Client::Check(const base::Context& ctx, std::string_view current) const {
  Checked out;
  CheckResult& r = out.Result;
  r.Current = std::string(current);
  const auto unasked = [&] {
    r.Latest = r.Current;
    r.Direction = std::string(kDirectionInSync);
    return out;
  };
  // Not being set up is no failure: Configured stays false and Error stays empty.
  if (instance_.empty() || Endpoint().empty()) return unasked();
  r.Configured = true;
  auto body = Fetch(ctx, current);
  if (!body) {
    out.Error = body.error();
    return unasked();
  }
  auto manifest = Verify(*body, keys_, clock_(), get_sequence_());
  // Unlike a failed fetch, a refused manifest leaves Latest and Direction empty, and its sequence
  // is not recorded.
  if (!manifest) {
    out.Error = manifest.error();
    return out;
  }
  // Recorded once the manifest has verified but before the versions are compared, so a held or
  // in-sync manifest also moves the stored sequence on.
  if (record_sequence_) record_sequence_(manifest->Signed.Sequence);
  const std::string_view direction = Converge(current, manifest->Signed.Version);
  r.Latest = manifest->Signed.Version;
  r.Direction = std::string(direction);
  r.NotesURL = manifest->Signed.NotesURL;
  r.Enforcement = std::string(wire::EnforcementOf(manifest->Signed.Enforcement));
  if (direction != kDirectionInSync) {
    // Going from 1.2.0 to 1.1.1 is held unless the configuration allows downgrades or the manifest
    // is forced.
    if (direction == kDirectionDowngrade && !config_.AllowDowngrade && r.Enforcement != wire::kEnforcementForced) {
      r.Held = true;
    } else {
      r.UpdateAvailable = true;
      // The move comes last because the fields above are read from the manifest. Only an update on
      // offer carries one.
      r.Manifest = std::move(*manifest);
    }
  }
  return out;
}

// The first caller for a key leads and downloads on its own thread and context; later ones wait
// for its result, each able to leave through its own context.
base::Result<Staged> Client::Download(const base::Context& ctx, const Manifest& manifest, const std::filesystem::path& dir,
                                      const release::update::Progress& progress) const {
  const wire::Artifact& art = manifest.Signed.Artifact;
  const std::string key = fmt::format("{}\n{}\n{}\n{}", dir.string(), art.URL, art.SHA256, art.SizeBytes);
  std::shared_ptr<Downloads::Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(downloads_->mu);
    auto& slot = downloads_->flights[key];
    if (!slot) {
      slot = std::make_shared<Downloads::Flight>();
      leader = true;
    }
    flight = slot;
    // Needs no flight lock: nobody else can reach the new flight before downloads_->mu is
    // released.
    if (leader && progress) flight->watchers.push_back(progress);
  }

  if (!leader) {
    if (progress) {
      // A joiner hears at once how far the download has come, then what follows.
      std::lock_guard told(flight->report_mu);
      std::int64_t done = -1, total = 0;
      {
        std::lock_guard lock(flight->mu);
        flight->watchers.push_back(progress);
        done = flight->done;
        total = flight->total;
      }
      if (done >= 0) progress(done, total);
    }
    auto hook = ctx.OnDone([flight] {
      // Taking the mutex closes the gap between the waiter's test of ctx.Done() and its sleep,
      // where a bare notify would be lost.
      std::lock_guard lock(flight->mu);
      flight->cv.notify_all();
    });
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->result.has_value() || ctx.Done(); });
    // A finished result wins even if the context has ended too.
    if (flight->result) return *flight->result;
    return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
  }

  // A changed copy, so manifest requests through http_ keep their own limits.
  release::update::HttpOptions limits = http_.Options();
  limits.Timeout = std::chrono::milliseconds(0);
  limits.ConnectTimeout = kArtifactConnectTimeout;
  limits.LowSpeedBytes = kArtifactLowSpeedBytes;
  limits.LowSpeedTime = kArtifactLowSpeedTime;
  const release::update::HttpClient artifact_http(limits);
  const release::update::Progress tell = [flight](std::int64_t done, std::int64_t total) {
    std::lock_guard told(flight->report_mu);
    std::vector<release::update::Progress> watchers;
    {
      std::lock_guard lock(flight->mu);
      // Copied so that the callbacks run without `mu`; a slow watcher then does not block joiners
      // that wait for the result.
      watchers = flight->watchers;
      flight->done = done;
      flight->total = total;
    }
    for (const auto& w : watchers) w(done, total);
  };
  auto path = release::update::Download(ctx, art, dir, &artifact_http, tell, FallbackName(manifest.Signed.Version));
  base::Result<Staged> result = [&]() -> base::Result<Staged> {
    if (path) return Staged{*path, manifest};
    const base::Error& err = path.error();
    // These two failures are reported under the bad-shape code; others pass through unchanged.
    if (base::Is(err, release::update::ErrArtifactIncomplete) || base::Is(err, release::update::ErrNoFilename)) {
      return base::Fail(base::Errorf("{}: {}", ErrUpdBadShape, err));
    }
    return base::Fail(err);
  }();
  {
    std::lock_guard lock(downloads_->mu);
    // Erased before the result is published, so a later call starts afresh instead of joining a
    // finished or failed flight. Joiners already holding the flight still get this result.
    downloads_->flights.erase(key);
  }
  {
    std::lock_guard lock(flight->mu);
    flight->result = result;
  }
  flight->cv.notify_all();
  return result;
}

}  // namespace tovu::shared::update
