// A loopback release service for tests: a signer with an Ed25519 key pair
// made at run time (or from a given seed), builders for manifest bodies and
// signed envelopes, and an HTTP/1.1 server on 127.0.0.1 (ephemeral port)
// that answers the release service's routes in modes chosen by the test and
// records every request. Tests only; `tools/release-service` runs it as a
// process of its own (for browser tests) and prints its port.
//
// Routes and modes:
//
//   GET /api/v1/updates/manifest   ManifestMode
//     kEnvelope   200 with the envelope set by SetManifest
//     kNotFound   404
//     kError      500
//     kPadded     200 with the envelope whose closing brace is pushed back by
//                 blanks until the body is `padded_size` bytes long (a body
//                 longer than the client's cap then arrives cut)
//     kStall      reads the request and never answers (until Stop or
//                 ReleaseStalls)
//
//   GET <any other path>           ArtifactMode, over the bytes of SetArtifact
//     kRange        honours "Range: bytes=N-" (206 with Content-Range; 416
//                   when N is at or past the end), else 200 with everything
//     kIgnoreRange  always 200 with everything
//     kCut          the answer kRange would give, cut off after `cut_after`
//                   bytes of body (the connection closes)
//     kWrongBytes   like kRange, over bytes of the same size that differ
//     kStall        the answer kRange would give, stalled after `cut_after`
//                   bytes of body; ReleaseStalls sends the rest
//     kRedirect     302 to `redirect_to` (a request for that very address on
//                   this service gets the file as kRange would give it)
//     kNotFound     404
//     kError        500
//
//   POST /api/v1/updates/events    EventsMode (the body is recorded first)
//     kAccept  202;  kError  500;  kStall  no answer
//
//   Control routes for a service run as a process (not recorded):
//     GET /_test/mode?manifest=envelope|404|500|padded|stall
//                    &artifact=range|ignore-range|cut|wrong|stall|redirect|404|500
//                    &events=accept|500|stall
//     GET /_test/requests   every recorded request as a JSON array of
//                           {method, path, query, headers, body}
//
// Every answer closes its connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovu::releasetest {

// ---- signing ----

class Signer {
 public:
  // A fresh key pair.
  Signer();
  // The key pair whose private key is the 32-byte `seed`.
  explicit Signer(std::string_view seed);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  const std::string& PublicKey() const { return public_key_; }  // 32 raw bytes
  std::string PublicKeyBase64() const;
  std::string Sign(std::string_view message) const;  // 64 raw bytes

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string public_key_;
};

std::string Base64(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);

inline constexpr std::string_view kTestKeyId = "qeta-rel-2026b";

// A manifest body's members. The body is written in this order; `extra`
// holds further members as raw JSON text ("\"comment\":\"x\"").
struct Body {
  std::string Schema = "qiv.softphone.manifest/1";
  std::string ReleaseID = "rel-1";
  std::string Version = "1.2.0";
  std::string Channel = "stable";
  std::string Platform = "linux";
  std::string Arch = "amd64";
  std::int64_t Sequence = 10;
  std::string IssuedAt = "2026-01-01T00:00:00Z";
  std::string ExpiresAt = "2099-01-01T00:00:00Z";
  std::string Kind = "binary-swap";
  std::string URL = "https://example.invalid/tovu-phone";
  std::int64_t SizeBytes = 5000;
  std::string SHA256 = std::string(64, '0');
  std::optional<std::string> NotesURL;
  std::optional<std::string> MinSupported;
  std::string Enforcement = "optional";
  std::string Extra;

  std::string Json() const;
};

// How an envelope is put together around a body.
struct Seal {
  std::string Alg = "ed25519";
  std::string KeyID = std::string(kTestKeyId);
  // When set, the signature value as written (instead of the real one).
  std::optional<std::string> Value;
};

// {"signed": <body as given>, "signature": {...}}, the signature made over
// the canonical form of `body` (empty when it has none).
std::string Envelope(const Signer& signer, std::string_view body, const Seal& seal = {});

// ---- the service ----

enum class ManifestMode { kEnvelope, kNotFound, kError, kPadded, kStall };
enum class ArtifactMode { kRange, kIgnoreRange, kCut, kWrongBytes, kStall, kRedirect, kNotFound, kError };
enum class EventsMode { kAccept, kError, kStall };

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first header of that name (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

inline constexpr std::string_view kManifestPath = "/api/v1/updates/manifest";
inline constexpr std::string_view kEventsPath = "/api/v1/updates/events";

class ReleaseService {
 public:
  ReleaseService();
  ~ReleaseService();  // stops
  ReleaseService(const ReleaseService&) = delete;
  ReleaseService& operator=(const ReleaseService&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free one). False when it cannot.
  bool Start(std::uint16_t port = 0);
  // Ends stalls, closes every connection and joins the service's threads.
  void Stop();

  std::uint16_t Port() const;
  std::string BaseURL() const;                   // http://127.0.0.1:<port>
  std::string URL(std::string_view path) const;  // BaseURL() + path

  void SetManifest(std::string envelope);
  void SetManifestMode(ManifestMode mode, std::size_t padded_size = 0);
  void SetArtifact(std::string bytes);
  void SetArtifactMode(ArtifactMode mode, std::size_t cut_after = 0, std::string redirect_to = {});
  void SetEventsMode(EventsMode mode);

  // Lets every stalled answer go: an artifact sends the rest of its body,
  // anything else closes its connection without an answer.
  void ReleaseStalls();

  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(std::string_view path) const;
  // Waits until `count` requests to `path` were recorded; false after `limit`.
  bool WaitForRequests(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until `count` answers have begun to stall; false after `limit`.
  bool WaitForStalls(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tovu::releasetest
