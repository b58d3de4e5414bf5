/*
 * Builds signed release manifests with OpenSSL's Ed25519 and serves them, next to an artifact,
 * from a small threaded HTTP server whose faults a test switches on. Signer, Body and Envelope
 * produce the manifest text, which the test hands to the service as a plain string. One acceptor
 * thread gives each connection a worker, which reads a request, picks the answer under the state's
 * mutex and sends it with the mutex released. The same mutex and condition variable report
 * recorded requests and stalls to a waiting test. Stop is final: nothing clears the stopping flag
 * afterwards.
 */
#include "platform/release/releasetest/releasetest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/release/wire/wire.hpp"

namespace tovu::releasetest {

// ---- signing ----

struct Signer::Key {
  EVP_PKEY* pkey = nullptr;
  // Also runs when a Signer constructor throws after key_ was made, so a failed key setup leaks
  // nothing; EVP_PKEY_free accepts null.
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::string RawPublicKey(EVP_PKEY* pkey) {
  std::string out(32, '\0');
  // In and out: the room in `out` going in, the bytes written coming back.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    throw std::runtime_error("releasetest: no public key");
  }
  out.resize(len);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check must come first: std::equal reads as many characters from `b` as `a` has. The
  // casts are needed because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Signer::Signer() : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_->pkey) != 1) {
    // Freeing a null context is allowed, so one branch serves all three failures.
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("releasetest: Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
  public_key_ = RawPublicKey(key_->pkey);
}

Signer::Signer(std::string_view seed) : key_(std::make_unique<Key>()) {
  // OpenSSL returns null unless the seed has exactly the 32 bytes of an Ed25519 private key. The
  // same seed gives the same key pair on each run.
  key_->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (key_->pkey == nullptr) throw std::runtime_error("releasetest: bad Ed25519 seed");
  public_key_ = RawPublicKey(key_->pkey);
}

// Defined here because Key is incomplete in the header, and unique_ptr needs the full type to
// delete it.
Signer::~Signer() = default;

std::string Signer::PublicKeyBase64() const { return Base64(public_key_); }

std::string Signer::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
  // message goes through the one-shot EVP_DigestSign and not through update calls.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("releasetest: signing failed");
  }
  sig.resize(len);
  return sig;
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. A 32-byte key needs 4 * 11 + 1 = 45 bytes; the call returns 44, and
  // the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  // The fixed width keeps leading zeros: byte 0x0a becomes "0a", so the digest is 64 characters
  // long.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string Body::Json() const {
  // Lets the JSON library quote and escape one string. The object itself is written by hand
  // because nlohmann::json sorts object members by name, which would lose the fixed order.
  const auto q = [](const std::string& s) { return nlohmann::json(s).dump(); };
  std::string out = fmt::format(
      R"({{"schema":{},"release_id":{},"version":{},"channel":{},"platform":{},"arch":{},"sequence":{},)"
      R"("issued_at":{},"expires_at":{},"artifact":{{"kind":{},"url":{},"size_bytes":{},"sha256":{}}})",
      q(Schema), q(ReleaseID), q(Version), q(Channel), q(Platform), q(Arch), Sequence, q(IssuedAt), q(ExpiresAt), q(Kind),
      q(URL), SizeBytes, q(SHA256));
  // An unset optional leaves the member out altogether, while a set but empty string is written as
  // "".
  if (NotesURL) out += fmt::format(R"(,"notes_url":{})", q(*NotesURL));
  if (MinSupported) out += fmt::format(R"(,"min_supported":{})", q(*MinSupported));
  out += fmt::format(R"(,"enforcement":{})", q(Enforcement));
  // Goes in unchecked, so a test can add unknown or repeated members, or text that is not valid
  // JSON. It must not start with a comma of its own.
  if (!Extra.empty()) out += "," + Extra;
  out += "}";
  return out;
}

std::string Envelope(const Signer& signer, std::string_view body, const Seal& seal) {
  std::string value;
  if (seal.Value) {
    // A given value replaces signing altogether, so the body need not have a canonical form.
    value = *seal.Value;
  } else if (auto canon = wire::Canonical(body)) {
    value = Base64(signer.Sign(*canon));
  }
  // The body is pasted in byte for byte and not parsed again, so its spacing and member order
  // reach the client as the test wrote them, although the signature covers the canonical form.
  return fmt::format(R"({{"signed":{},"signature":{{"alg":{},"key_id":{},"value":{}}}}})", body,
                     nlohmann::json(seal.Alg).dump(), nlohmann::json(seal.KeyID).dump(), nlohmann::json(value).dump());
}

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// ---- the service ----

struct ReleaseService::State {
  // Guards the fields below that change while threads run. The exceptions are listen_fd, port and
  // acceptor, which Start sets up and Stop takes down.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  // Finished workers stay here, still joinable, until Stop joins them.
  std::vector<std::thread> workers;
  // Connections now being served, so that Stop can wake workers blocked on them. A worker takes
  // its descriptor out before closing it.
  std::set<int> open;
  bool stopping = false;
  // Raised by ReleaseStalls. A stalled worker remembers the value it started with and goes on once
  // it differs.
  std::uint64_t stall_generation = 0;
  // A running total that does not fall when stalls end.
  std::size_t stalls_begun = 0;

  std::string manifest;
  ManifestMode manifest_mode = ManifestMode::kEnvelope;
  std::size_t padded_size = 0;
  // Replaced as a whole and never edited in place, so an answer being sent keeps the old bytes
  // through its own pointer. It starts as an empty string and not as null because Ranged
  // dereferences it.
  std::shared_ptr<const std::string> artifact = std::make_shared<const std::string>();
  std::shared_ptr<const std::string> wrong = std::make_shared<const std::string>();
  ArtifactMode artifact_mode = ArtifactMode::kRange;
  std::size_t cut_after = 0;
  std::string redirect_to;
  EventsMode events_mode = EventsMode::kAccept;
  std::vector<Request> requests;

  void Serve(int fd);
};

namespace {

// Checked before each read, so the buffer can pass it by up to one 16 KiB chunk.
constexpr std::size_t kMaxHead = 64 * 1024;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a client that hung up into an error return; without it SIGPIPE could end
    // the whole test process. One call may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// What to send: a status, headers, a body (possibly sent only in part), and
// whether to stall after the part.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> owner;  // keeps `body` alive
  std::string_view body;
  // Counted from the start of `body`, not of the file; npos means no limit.
  std::size_t send_limit = std::string::npos;
  bool stall = false;
  bool silent = false;  // stall before anything is sent
};

Answer Text(int status, std::string text, std::string type = "text/plain") {
  Answer a;
  a.status = status;
  a.owner = std::make_shared<const std::string>(std::move(text));
  // The view must point into the shared string and not into `text`, which has been moved from. The
  // shared string stays put when the Answer is copied or moved.
  a.body = *a.owner;
  a.headers.emplace_back("Content-Type", std::move(type));
  return a;
}

// Answer to a GET of `bytes` honouring "Range: bytes=N-" (or N-M).
Answer Ranged(std::shared_ptr<const std::string> bytes, const std::optional<std::string>& range, bool honour) {
  Answer a;
  a.owner = std::move(bytes);
  const std::string_view all = *a.owner;
  a.headers.emplace_back("Content-Type", "application/octet-stream");
  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.body = all;
  // A missing range, or one in another unit, is ignored and the whole file is sent with 200.
  if (!honour || !range || !range->starts_with("bytes=")) return a;
  const std::string_view spec = std::string_view(*range).substr(6);
  std::size_t first = 0;
  const auto [end, ec] = std::from_chars(spec.data(), spec.data() + spec.size(), first);
  // Needs a number followed by "-". "bytes=4" and the suffix form "bytes=-5" both end here and get
  // the whole file.
  if (ec != std::errc() || end == spec.data() + spec.size() || *end != '-') return a;
  std::size_t last = all.empty() ? 0 : all.size() - 1;
  if (end + 1 != spec.data() + spec.size()) {
    std::size_t l = 0;
    // An end past the file is clamped: with 10 bytes, "bytes=4-99" gives last = 9. An end that is
    // not a number leaves the range open.
    if (std::from_chars(end + 1, spec.data() + spec.size(), l).ec == std::errc()) last = std::min(last, l);
  }
  // With 10 bytes, "bytes=10-" and "bytes=6-4" both get 416. An empty file lands here for every
  // start, which also keeps the subtraction below from wrapping.
  if (first >= all.size() || first > last) {
    a.status = 416;
    a.body = {};
    a.headers.emplace_back("Content-Range", fmt::format("bytes */{}", all.size()));
    return a;
  }
  a.status = 206;
  // Both ends are inclusive: for 10 bytes, "bytes=4-" gives first 4, last 9 and 6 bytes, announced
  // as "bytes 4-9/10".
  a.body = all.substr(first, last - first + 1);
  a.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, all.size()));
  return a;
}

// Like the two lookups below, answers nullopt for an unknown or empty word, which the control
// route reports as an unknown mode.
std::optional<ManifestMode> ManifestModeNamed(std::string_view s) {
  if (s == "envelope") return ManifestMode::kEnvelope;
  if (s == "404") return ManifestMode::kNotFound;
  if (s == "500") return ManifestMode::kError;
  if (s == "padded") return ManifestMode::kPadded;
  if (s == "stall") return ManifestMode::kStall;
  return std::nullopt;
}

std::optional<ArtifactMode> ArtifactModeNamed(std::string_view s) {
  if (s == "range") return ArtifactMode::kRange;
  if (s == "ignore-range") return ArtifactMode::kIgnoreRange;
  if (s == "cut") return ArtifactMode::kCut;
  if (s == "wrong") return ArtifactMode::kWrongBytes;
  if (s == "stall") return ArtifactMode::kStall;
  if (s == "redirect") return ArtifactMode::kRedirect;
  if (s == "404") return ArtifactMode::kNotFound;
  if (s == "500") return ArtifactMode::kError;
  return std::nullopt;
}

std::optional<EventsMode> EventsModeNamed(std::string_view s) {
  if (s == "accept") return EventsMode::kAccept;
  if (s == "500") return EventsMode::kError;
  if (s == "stall") return EventsMode::kStall;
  return std::nullopt;
}

// "a=1&b=2" split into pairs (no percent-decoding: the control values are plain).
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    const auto eq = part.find('=');
    // A part without "=" becomes a name with an empty value: "manifest=404&events" gives
    // ("manifest", "404") and ("events", "").
    out.emplace_back(std::string(part.substr(0, eq)), eq == part.npos ? "" : std::string(part.substr(eq + 1)));
    q = amp == q.npos ? std::string_view() : q.substr(amp + 1);
  }
  return out;
}

// Reads one request; nullopt when the peer went away or sent nonsense.
std::optional<Request> ReadRequest(int fd) {
  std::string buf;
  std::size_t head_end = std::string::npos;
  char chunk[16 * 1024];
  // The blank line may arrive split over two reads, so the whole buffer is searched again each
  // time.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  Request req;
  std::string_view head(buf.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  // The target lies between the first and the last space. In "GET /a HTTP/1.1" these are at 3 and
  // 6, giving the two characters "/a". A line with one space or none is refused.
  if (sp1 == line.npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto qm = target.find('?');
  req.path = std::string(target.substr(0, qm));
  if (qm != target.npos) req.query = std::string(target.substr(qm + 1));
  // The head was cut before the blank line, so its last header has no line break of its own; the
  // npos cases here and in the loop cover that.
  std::string_view rest = line_end == head.npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto e = rest.find("\r\n");
    const std::string_view h = rest.substr(0, e);
    rest = e == rest.npos ? std::string_view() : rest.substr(e + 2);
    const auto colon = h.find(':');
    if (colon == h.npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
  std::size_t length = 0;
  // A missing or unreadable length stays 0, and the body is then whatever arrived together with
  // the head.
  if (auto cl = req.Header("Content-Length")) std::from_chars(cl->data(), cl->data() + cl->size(), length);
  // Reads stop at chunk borders, not at the end of the head, so the start of the body may already
  // be in the buffer.
  req.body = buf.substr(head_end + 4);
  while (req.body.size() < length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    req.body.append(chunk, static_cast<std::size_t>(n));
  }
  return req;
}

std::string RequestsJson(const std::vector<Request>& requests) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : requests) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers}, {"body", r.body}});
  }
  return out.dump();
}

}  // namespace

void ReleaseService::State::Serve(int fd) {
  auto req = ReadRequest(fd);
  if (!req) return;
  Answer a;
  {
    // Held until the answer is chosen and released before anything is sent. Sending can block on a
    // slow client, and the stall below locks the same non-recursive mutex.
    std::unique_lock lock(mu);
    if (req->path.starts_with("/_test/")) {
      if (req->path == "/_test/requests") {
        a = Text(200, RequestsJson(requests), "application/json");
      } else if (req->path == "/_test/mode") {
        bool ok = true;
        // Pairs take effect as they are read, so a 404 for one unknown pair does not undo the
        // others. Only modes change here: padded_size, cut_after and redirect_to keep what the
        // setters stored.
        for (const auto& [k, v] : QueryPairs(req->query)) {
          if (k == "manifest" && ManifestModeNamed(v)) {
            manifest_mode = *ManifestModeNamed(v);
          } else if (k == "artifact" && ArtifactModeNamed(v)) {
            artifact_mode = *ArtifactModeNamed(v);
          } else if (k == "events" && EventsModeNamed(v)) {
            events_mode = *EventsModeNamed(v);
          } else {
            ok = false;
          }
        }
        a = ok ? Text(200, "ok\n") : Text(404, "unknown mode\n");
      } else {
        a = Text(404, "not found\n");
      }
    } else {
      // Recorded in the same locked section that picks the answer. Once WaitForRequests has seen a
      // request, a mode change can no longer affect its answer.
      requests.push_back(*req);
      cv.notify_all();
      // This path and the events path are matched whatever the method; only the artifact branch
      // asks for GET.
      if (req->path == kManifestPath) {
        switch (manifest_mode) {
          case ManifestMode::kEnvelope: a = Text(200, manifest, "application/json"); break;
          case ManifestMode::kNotFound: a = Text(404, "no release\n"); break;
          case ManifestMode::kError: a = Text(500, "broken\n"); break;
          case ManifestMode::kStall: a.silent = true; break;
          case ManifestMode::kPadded: {
            std::string body = manifest;
            const auto close = body.rfind('}');
            if (close != std::string::npos && padded_size > body.size()) {
              // Blanks before the last brace keep the JSON valid: a 100-byte envelope with
              // padded_size 150 gets 50 of them. One already that long is sent unchanged.
              body.insert(close, padded_size - body.size(), ' ');
            }
            a = Text(200, std::move(body), "application/json");
            break;
          }
        }
      } else if (req->path == kEventsPath) {
        switch (events_mode) {
          case EventsMode::kAccept: a = Text(202, ""); break;
          case EventsMode::kError: a = Text(500, "broken\n"); break;
          case EventsMode::kStall: a.silent = true; break;
        }
      } else if (req->method == "GET") {
        const auto range = req->Header("Range");
        switch (artifact_mode) {
          case ArtifactMode::kRange: a = Ranged(artifact, range, true); break;
          case ArtifactMode::kIgnoreRange: a = Ranged(artifact, range, false); break;
          case ArtifactMode::kWrongBytes: a = Ranged(wrong, range, true); break;
          case ArtifactMode::kCut:
          case ArtifactMode::kStall:
            a = Ranged(artifact, range, true);
            a.send_limit = cut_after;
            a.stall = artifact_mode == ArtifactMode::kStall;
            break;
          case ArtifactMode::kRedirect:
            // The target may be given as a path or as a full URL on this port. Without this check,
            // a redirect to the service itself would send the client round in a loop.
            if (redirect_to == req->path || redirect_to == fmt::format("http://127.0.0.1:{}{}", port, req->path)) {
              a = Ranged(artifact, range, true);  // the target itself
              break;
            }
            a = Text(302, "");
            a.headers.emplace_back("Location", redirect_to);
            break;
          case ArtifactMode::kNotFound: a = Text(404, "no such file\n"); break;
          case ArtifactMode::kError: a = Text(500, "broken\n"); break;
        }
      } else {
        a = Text(404, "not found\n");
      }
    }
  }
  // Answers true when released, false when the service stops.
  const auto stall = [&] {
    std::unique_lock lock(mu);
    ++stalls_begun;
    cv.notify_all();
    // Taken under the same lock that raised stalls_begun, so a test that calls WaitForStalls and
    // then ReleaseStalls cannot miss this stall. A stall that begins after a release waits for the
    // next one.
    const auto gen = stall_generation;
    cv.wait(lock, [&] { return stopping || stall_generation != gen; });
    return !stopping;
  };
  if (a.silent) {
    (void)stall();
    return;
  }
  // Content-Length gives the full body even when only part will be sent, which is how the client
  // can tell that an answer was cut short.
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", a.status,
                                 Reason(a.status), a.body.size());
  for (const auto& [k, v] : a.headers) head += fmt::format("{}: {}\r\n", k, v);
  head += "\r\n";
  if (!SendAll(fd, head)) return;
  // For a 5000-byte file, "bytes=2000-" and cut_after 1000, the head promises 3000 bytes and file
  // bytes 2000 to 2999 go out.
  const std::size_t first = std::min(a.send_limit, a.body.size());
  if (!SendAll(fd, a.body.substr(0, first))) return;
  // A release sends the remainder; Stop makes stall() answer false and the rest is dropped.
  if (a.stall && stall()) SendAll(fd, a.body.substr(first));
}

ReleaseService::ReleaseService() : state_(std::make_shared<State>()) {}

ReleaseService::~ReleaseService() { Stop(); }

bool ReleaseService::Start(std::uint16_t port) {
  State& s = *state_;
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) return false;
  // Lets a fixed port be bound again while closed connections of an earlier run still linger on
  // it.
  const int one = 1;
  ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // getsockname writes the bound address back into `addr`, which is how the port picked by the
  // system for port 0 becomes known.
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listen_fd, 64) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s.listen_fd);
    s.listen_fd = -1;
    return false;
  }
  // Set before the acceptor starts, so the workers can read it without the lock.
  s.port = ntohs(addr.sin_port);
  // The threads hold the state by shared pointer, not through the service object.
  s.acceptor = std::thread([st = state_] {
    for (;;) {
      const int fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call, or a client that gave up before being accepted, must not end the
        // service.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listening socket was shut down
      }
      std::lock_guard lock(st->mu);
      // Stop may have gone through `open` just before this connection came in, so nobody would
      // shut it down later. Checking and inserting under one lock leaves no gap between the two.
      if (st->stopping) {
        ::close(fd);
        return;
      }
      st->open.insert(fd);
      st->workers.emplace_back([st, fd] {
        st->Serve(fd);
        {
          std::lock_guard lock(st->mu);
          // Must come before the close: the system may reuse the number at once, and Stop would
          // then shut down a descriptor that is not ours.
          st->open.erase(fd);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      });
    }
  });
  return true;
}

void ReleaseService::Stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // Makes Stop harmless before a successful Start and on a second call, such as the destructor's
    // after an explicit Stop.
    if (s.listen_fd < 0 || s.stopping) return;
    s.stopping = true;
    // Shutting down, not closing, wakes workers blocked in recv or send and leaves each descriptor
    // to its worker to close. Stalled workers are woken by the notify below.
    for (int fd : s.open) ::shutdown(fd, SHUT_RDWR);
  }
  s.cv.notify_all();
  ::shutdown(s.listen_fd, SHUT_RDWR);
  // The acceptor ends first, so no worker can be added after the list is taken.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mu);
    // The threads are joined without the lock, because each worker needs it to leave `open`;
    // joining under it would deadlock.
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
  ::close(s.listen_fd);
}

std::uint16_t ReleaseService::Port() const { return state_->port; }
std::string ReleaseService::BaseURL() const { return fmt::format("http://127.0.0.1:{}", state_->port); }
std::string ReleaseService::URL(std::string_view path) const { return BaseURL() + std::string(path); }

void ReleaseService::SetManifest(std::string envelope) {
  std::lock_guard lock(state_->mu);
  state_->manifest = std::move(envelope);
}

void ReleaseService::SetManifestMode(ManifestMode mode, std::size_t padded_size) {
  std::lock_guard lock(state_->mu);
  state_->manifest_mode = mode;
  state_->padded_size = padded_size;
}

void ReleaseService::SetArtifact(std::string bytes) {
  std::string wrong = bytes;
  // XOR with a nonzero constant changes every byte and keeps the size: 0x41 becomes 0x1B. A size
  // check therefore passes where a hash check fails.
  for (char& c : wrong) c = static_cast<char>(c ^ 0x5A);
  std::lock_guard lock(state_->mu);
  state_->artifact = std::make_shared<const std::string>(std::move(bytes));
  state_->wrong = std::make_shared<const std::string>(std::move(wrong));
}

void ReleaseService::SetArtifactMode(ArtifactMode mode, std::size_t cut_after, std::string redirect_to) {
  std::lock_guard lock(state_->mu);
  state_->artifact_mode = mode;
  state_->cut_after = cut_after;
  state_->redirect_to = std::move(redirect_to);
}

void ReleaseService::SetEventsMode(EventsMode mode) {
  std::lock_guard lock(state_->mu);
  state_->events_mode = mode;
}

void ReleaseService::ReleaseStalls() {
  {
    std::lock_guard lock(state_->mu);
    // Changed under the lock; otherwise a worker between testing its condition and going to sleep
    // could miss the wake-up.
    ++state_->stall_generation;
  }
  state_->cv.notify_all();
}

std::vector<Request> ReleaseService::Requests() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, as workers may append to the list once the lock is gone.
  return state_->requests;
}

std::vector<Request> ReleaseService::RequestsTo(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<Request> out;
  for (const auto& r : state_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool ReleaseService::WaitForRequests(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // Counts all requests recorded so far, not only those after the call, so it returns at once when
  // there are enough. The condition variable also signals stalls and releases, hence the fresh
  // count on each wake-up.
  return state_->cv.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(state_->requests.begin(), state_->requests.end(),
                                                  [&](const Request& r) { return r.path == path; })) >= count;
  });
}

bool ReleaseService::WaitForStalls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // The total runs over the service's lifetime: to wait for a second stall after releasing the
  // first, ask for 2.
  return state_->cv.wait_for(lock, limit, [&] { return state_->stalls_begun >= count; });
}

}  // namespace tovu::releasetest
