// The picture fetcher on libcurl. Redirects are followed here, one hop at a
// time, so that each hop's scheme can be checked; every connection's address
// is checked as curl opens the socket, so a name that resolves to an address
// that is not globally reachable is refused whatever the name says, and no
// second look-up can slip another address in between.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/vorsa/avatarfile/avatarfile.hpp"

namespace tovu::avatarfile {
namespace {

using Clock = std::chrono::steady_clock;

// The same four types that Accepted lets through; the two must change together.
constexpr std::string_view kAccept = "image/png, image/jpeg, image/webp, image/gif";

// libcurl wants its global set-up done once, before other use. Fetch calls this ahead of
// ParseTarget, which already uses curl's URL functions, and call_once makes concurrent first
// fetches wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The text belongs to curl and is copied before being freed. A part that is missing comes back
// empty, which ParseTarget uses to detect an address without a host.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

struct Target {
  std::string url;  // normalised
  std::string scheme;
};

base::Result<Target> ParseTarget(std::string_view address) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string text(address);
  const auto bad = [&] { return base::Fail(base::Errorf("{}: {}", ErrNotHTTP, base::Quote(address))); };
  // A zero byte would end the C string early, and curl would parse a shorter address than the one
  // given. With no flags set curl does not guess a scheme either, so "example.com/a.png" fails
  // here.
  if (!u || text.find('\0') != std::string::npos || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return bad();
  }
  Target t{UrlPart(u.get(), CURLUPART_URL), base::ToLowerAscii(UrlPart(u.get(), CURLUPART_SCHEME))};
  // curl can parse other schemes as well, "ftp" for one, so the scheme is checked separately.
  if ((t.scheme != "http" && t.scheme != "https") || UrlPart(u.get(), CURLUPART_HOST).empty()) return bad();
  return t;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
  }
  return true;
}

// "type/subtype" in lower case, parameters checked and dropped.
std::optional<std::string> MediaType(std::string_view header) {
  // "image/JPEG; charset=binary" gives "image/jpeg", and the loop then checks "charset=binary".
  // For "image/png; =x" the name before the equals sign is empty, so the whole header is rejected.
  const auto semi = header.find(';');
  const std::string media = base::ToLowerAscii(base::TrimSpace(header.substr(0, semi)));
  const auto slash = media.find('/');
  if (slash == std::string::npos || !IsToken(std::string_view(media).substr(0, slash)) ||
      !IsToken(std::string_view(media).substr(slash + 1))) {
    return std::nullopt;
  }
  std::string_view rest = semi == header.npos ? std::string_view() : header.substr(semi + 1);
  while (!base::TrimSpace(rest).empty()) {
    const auto next = rest.find(';');
    const std::string_view param = base::TrimSpace(rest.substr(0, next));
    rest = next == rest.npos ? std::string_view() : rest.substr(next + 1);
    // Tolerates empty parameters, such as a trailing semicolon.
    if (param.empty()) continue;
    const auto eq = param.find('=');
    if (eq == param.npos || !IsToken(base::TrimSpace(param.substr(0, eq)))) return std::nullopt;
    const std::string_view value = base::TrimSpace(param.substr(eq + 1));
    // The length check keeps a single quote character from counting as both the opening and the
    // closing one.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !IsToken(value)) return std::nullopt;
  }
  return media;
}

bool Accepted(std::string_view media) {
  return media == "image/png" || media == "image/jpeg" || media == "image/webp" || media == "image/gif";
}

// One transfer's state, shared with curl's callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  CURL* curl = nullptr;
  bool allow_loopback = false;
  std::string refused;         // the destination refused, if any
  // Kept here because a callback can only tell curl to stop; Fetch reads the actual reason
  // afterwards.
  std::optional<base::Error> verdict;  // why the body was not taken
  bool checked = false;
  std::string media;
  std::vector<std::uint8_t> body;
};

long Status(CURL* c) {
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// The checks of a final answer, in order: status, type, declared length.
std::optional<base::Error> Judge(Transfer& t) {
  const long status = Status(t.curl);
  if (status < 200 || status > 299) return base::Errorf("{}: status {}", ErrNoAnswer, status);
  const char* type = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_TYPE, &type);
  const std::string raw = type ? type : "";
  auto media = MediaType(raw);
  if (!media || !Accepted(*media)) return base::Errorf("{}: {}", ErrNotImage, base::Quote(raw));
  t.media = *media;
  // Stays at -1 when the server declares no length, which passes the check below; OnWrite then
  // enforces the cap by counting.
  curl_off_t declared = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared > static_cast<curl_off_t>(kFetchMax)) {
    return base::Errorf("{}: {} bytes", ErrTooLarge, static_cast<std::int64_t>(declared));
  }
  return std::nullopt;
}

// Other 3xx answers, such as 304, are not followed and fail in Judge by their status.
bool IsRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The body of a redirect is dropped; the next hop decides.
  if (IsRedirect(Status(t.curl))) return len;
  // Judged once per hop, when the first piece of the body arrives, so a refused answer is stopped
  // before any of it is stored.
  if (!t.checked) {
    t.checked = true;
    t.verdict = Judge(t);
  }
  if (t.verdict) return CURL_WRITEFUNC_ERROR;
  // Leaves room for one byte beyond the cap, which is enough to tell a picture of exactly 5242880
  // bytes from a larger one. The body never holds more than the cap on entry, so the subtraction
  // cannot wrap.
  const std::size_t room = kFetchMax + 1 - t.body.size();
  t.body.insert(t.body.end(), data, data + std::min(len, room));
  if (t.body.size() > kFetchMax) {
    t.verdict = base::Errorf("{}: more than {} bytes", ErrTooLarge, kFetchMax);
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes curl abort the transfer. curl also calls this while no data flows, so
  // cancelling works against a silent server.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto& t = *static_cast<Transfer*>(user);
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, text, sizeof text);
  } else if (addr->family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, text, sizeof text);
  } else {
    t.refused = "another address family";
    return CURL_SOCKET_BAD;
  }
  if (!IsGlobalAddress(text)) {
    const bool loopback = std::string_view(text).starts_with("127.") || std::string_view(text) == "::1";
    if (!(loopback && t.allow_loopback)) {
      // Remains set even if curl goes on to another address of the same name and succeeds there,
      // so Fetch still reports the refusal.
      t.refused = text;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

}  // namespace

base::Result<Fetched> Fetcher::Fetch(const base::Context& parent, std::string_view address) const {
  if (address.size() > kMaxURLBytes) return base::Fail(base::Errorf("{}: {} characters", ErrNotHTTP, address.size()));
  GlobalInit();
  auto target = ParseTarget(address);
  if (!target) return base::Fail(target.error());

  auto [ctx, cancel] = base::WithTimeout(parent, options_.Timeout);
  // Fixed once for the whole fetch, because curl's own limit applies to a single hop.
  const auto deadline = Clock::now() + options_.Timeout;
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return base::Fail(base::Errorf("{}: {}", ErrNotHTTP, base::Error("no transfer handle")));
  // curl keeps only a pointer to this list, so it must live as long as the transfers that use it.
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, fmt::format("Accept: {}", kAccept).c_str()));

  Transfer t;
  t.ctx = &ctx;
  t.curl = curl.get();
  t.allow_loopback = options_.AllowLoopback;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Straight to the destination: a proxy would hide the address checked.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its time-outs, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // The progress callback is called only when progress is switched on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (!options_.TrustedCertificates.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options_.TrustedCertificates.c_str());
    // Clears the certificate directory as well, otherwise system certificates found there could
    // still be accepted beside the given file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  Target hop = *target;
  bool was_https = hop.scheme == "https";
  // The counter holds the redirects already followed. With a limit of 3, up to four requests are
  // made, and a redirect in the fourth answer ends the fetch.
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Has to be caught here, since curl takes a time-out of zero to mean no limit.
    if (left.count() <= 0) return base::Fail(base::Errorf("{}: {}", ErrNoAnswer, base::ErrDeadlineExceeded));
    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // The handle and the transfer state are reused, so what the last hop left behind is cleared
    // first.
    t.checked = false;
    t.verdict.reset();
    t.body.clear();
    const CURLcode rc = curl_easy_perform(c);
    // The order of these checks matters: a verdict or a refused destination also makes curl return
    // an error, and its general text would hide the real reason.
    if (t.verdict) return base::Fail(*t.verdict);
    if (!t.refused.empty()) {
      return base::Fail(base::Errorf("{}: {}: {}", ErrNoAnswer, ErrRefusedDestination, t.refused));
    }
    if (rc != CURLE_OK) {
      if (auto err = ctx.Err(); err && rc == CURLE_ABORTED_BY_CALLBACK) {
        return base::Fail(base::Errorf("{}: {}", ErrNoAnswer, *err));
      }
      return base::Fail(base::Errorf("{}: {}", ErrNoAnswer, base::Error(curl_easy_strerror(rc))));
    }
    const long status = Status(c);
    char* location = nullptr;
    // curl gives the address already resolved against the current one, so a Location of "/jpeg"
    // arrives complete. The string belongs to the handle and is parsed before the next transfer.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(status) || location == nullptr) break;
    if (redirects == kMaxRedirects) {
      return base::Fail(base::Errorf("{}: stopped after {} redirects", ErrNoAnswer, kMaxRedirects));
    }
    auto next = ParseTarget(location);
    if (!next) return base::Fail(next.error());
    if (was_https && next->scheme != "https") {
      return base::Fail(base::Errorf("{}: redirect from https to {}", ErrNotHTTP, base::Quote(next->url)));
    }
    // Once a hop has used https, every later one must too.
    was_https = was_https || next->scheme == "https";
    hop = *next;
  }
  // Without a body OnWrite never runs its checks, so they are made here. A redirect status without
  // a Location also ends up here and fails by its status.
  if (!t.checked) {
    if (auto verdict = Judge(t)) return base::Fail(*verdict);
  }
  return Fetched{std::move(t.body), t.media};
}

}  // namespace tovu::avatarfile
