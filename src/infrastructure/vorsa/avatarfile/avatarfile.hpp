// Contact pictures on disk, served to the embedded page, and fetched from an
// address the user typed. Every file access is confined to the pictures
// folder: names are checked against the picture naming rule first, and files
// are opened relative to a handle on the folder without following links.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tovu::avatarfile {

inline const base::Sentinel ErrNotHTTP{"avatarfile: not an http or https address"};
inline const base::Sentinel ErrNoAnswer{"avatarfile: the address did not answer"};
inline const base::Sentinel ErrNotImage{"avatarfile: the address answered something other than an image"};
inline const base::Sentinel ErrTooLarge{"avatarfile: the image is over the size cap"};
// Wrapped with ErrNoAnswer: the address is not globally reachable (this
// machine, a private or shared network, a special-purpose block).
inline const base::Sentinel ErrRefusedDestination{"avatarfile: the address leads to a local or private network"};

inline constexpr std::size_t kFetchMax = 5 << 20;
inline constexpr std::size_t kMaxURLBytes = 2048;
inline constexpr int kMaxRedirects = 3;

class Store final : public vorsa::port::AvatarStore {
 public:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Writes a .tmp sibling (0600) and renames it over the name; makes the
  // folder (0700) when missing.
  base::Status PutAvatar(const base::Context& ctx, const contact::Avatar& name,
                         std::span<const std::uint8_t> bytes) override;
  // A missing folder or file is success.
  base::Status DeleteAvatar(const base::Context& ctx, const contact::Avatar& name) override;
  // Removes the folder with everything in it; a missing folder is success.
  base::Status Clear();

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// ---------------------------------------------------------------- serving

struct Header {
  std::string Name;
  std::string Value;
};

struct Request {
  std::string Method;  // "GET", "HEAD", ...
  std::string Path;    // without the query
  std::vector<Header> Headers;

  // The first value of a header, names compared without case.
  std::optional<std::string> Get(std::string_view name) const;
};

struct Response {
  int Status = 200;
  std::vector<Header> Headers;  // in the order set
  std::string Body;

  std::optional<std::string> Get(std::string_view name) const;
};

using HandlerFunc = std::function<Response(const Request&)>;

// The answer to every refusal: 404 "404 page not found", which tells
// nothing of why.
Response NotFound();

// Answers a request for an open file (fd stays the caller's): a regular
// file only, with `headers` (Content-Type among them) and Last-Modified;
// conditional requests on its modification time (304, 412), byte ranges
// (206, several as multipart/byteranges, 416 for none that fits), HEAD.
Response ServeFile(const Request& req, int fd, std::vector<Header> headers);

// Serves "/avatar/<name>" from the store's folder (ranges, conditional
// requests, HEAD) and passes every other path to next. Any refusal is the
// same 404 "404 page not found".
HandlerFunc Handler(std::filesystem::path dir, HandlerFunc next);

// ---------------------------------------------------------------- fetching

struct Fetched {
  std::vector<std::uint8_t> Bytes;
  std::string MediaType;  // "image/png", "image/jpeg", "image/webp" or "image/gif"
};

struct FetcherOptions {
  // Bounds the whole fetch, redirects included.
  std::chrono::milliseconds Timeout{10000};
  // Lets loopback destinations through (tests against a local server only).
  bool AllowLoopback = false;
  // A PEM file of the only certificates trusted for https (tests against a
  // local server only); empty: the system's trusted certificates.
  std::string TrustedCertificates;
};

// Downloads a picture over http or https. Destinations that are not globally
// reachable are refused on the address actually connected to; at most
// three redirects are followed, never to another scheme than http or https
// and never from https to http.
class Fetcher {
 public:
  explicit Fetcher(FetcherOptions options = {}) : options_(options) {}
  base::Result<Fetched> Fetch(const base::Context& ctx, std::string_view address) const;

 private:
  FetcherOptions options_;
};

// Whether a destination address (IPv4 or IPv6, as text) is globally
// reachable: not in a block the IANA special-purpose registries mark
// otherwise, not multicast or reserved; an IPv4 address mapped into IPv6 or
// behind the NAT64 prefix 64:ff9b::/96 is judged as that IPv4 address.
bool IsGlobalAddress(std::string_view ip);

}  // namespace tovu::avatarfile
