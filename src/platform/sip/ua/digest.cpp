/*
 * Answers a 401 or 407 challenge by computing digest credentials and putting them into the request
 * that is to be sent again. Authorize parses the challenges, keeps one per realm with the help of
 * FindAlgorithm and ChooseQop, and has DigestResponse compute the proof for each. The method, URI
 * and body of the request go into that computation, so they must be final before the call;
 * changing them afterwards can invalidate the credentials. No state is kept between calls, and
 * failures come back as errors built on ErrAuth.
 */
#include "platform/sip/ua/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/format.hpp"
#include "platform/sip/ua/errors.hpp"
#include "platform/sip/ua/random.hpp"
#include "platform/sip/values.hpp"

namespace tovu::platform::sip {
namespace {

// Folds ASCII letters only, independent of the locale. Strings of different length compare
// unequal, because both ends are given to std::equal.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The digest pointer comes from OpenSSL's built-in getters and is not freed here. Strength only
// ranks the algorithms against each other, and the sess variant ranks the same as its plain form.
struct Algorithm {
  const EVP_MD* md = nullptr;
  bool sess = false;
  int strength = 0;  // higher is stronger
};

std::optional<Algorithm> FindAlgorithm(std::string_view name) {
  if (name.empty()) name = "MD5";  // RFC 7616 §3.3: absent means MD5
  bool sess = false;
  constexpr std::string_view kSess = "-sess";
  // The suffix is cut off before the lookup: "SHA-256-sess" becomes "SHA-256" with sess set. A
  // bare "-sess" is not longer than the suffix, so it stays whole and is not found.
  if (name.size() > kSess.size() && EqualFold(name.substr(name.size() - kSess.size()), kSess)) {
    sess = true;
    name.remove_suffix(kSess.size());
  }
  if (EqualFold(name, "MD5")) return Algorithm{EVP_md5(), sess, 1};
  if (EqualFold(name, "SHA-256")) return Algorithm{EVP_sha256(), sess, 2};
  if (EqualFold(name, "SHA-512-256")) return Algorithm{EVP_sha512_256(), sess, 3};
  return std::nullopt;
}

std::string Hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first, in lower case: 0xAF gives "af". The case matters because these
    // digits are themselves hashed again.
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  // The raw digest may be that of the password, so it must not stay on the stack.
  OPENSSL_cleanse(out, sizeof out);
  return hex;
}

// A string that is wiped when it goes: it holds the password or HA1.
struct Secret {
  std::string s;
  ~Secret() { OPENSSL_cleanse(s.data(), s.size()); }
};

base::Error UnknownAlgorithm(std::string_view name) {
  return base::Errorf("{}: unsupported algorithm {}", ErrAuth, base::Quote(name));
}

// The qop this side answers with; nullopt when the offered list holds
// nothing it supports.
std::optional<std::string> ChooseQop(const Params& params) {
  auto offered = params.Get("qop");
  // Empty is not the same as nullopt: the challenge offered no qop, and the response is computed
  // without nc, cnonce and qop.
  if (!offered) return std::string();
  bool auth = false, auth_int = false;
  std::string_view list = *offered;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, "auth")) auth = true;
    if (EqualFold(item, "auth-int")) auth_int = true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Decided after the whole list is read, so the order of the offer does not count: "auth-int,
  // auth" gives "auth".
  if (auth) return std::string("auth");
  if (auth_int) return std::string("auth-int");
  return std::nullopt;
}

}  // namespace

// Builds the response from two hashes: one over the user's secret, one over the request. Both are
// joined with the nonce and hashed once more. The sess flag changes the first, "auth-int" the
// second, and a non-empty qop adds fields to the join.
base::Result<std::string> DigestResponse(const DigestInput& in) {
  auto alg = FindAlgorithm(in.algorithm);
  if (!alg) return base::Fail(UnknownAlgorithm(in.algorithm));
  Secret a1;
  // Room for all three parts and the two colons, so that appending does not reallocate and leave a
  // copy of the password in freed memory that Secret cannot wipe.
  a1.s.reserve(in.username.size() + in.realm.size() + in.password.size() + 2);
  a1.s.append(in.username).append(":").append(in.realm).append(":").append(in.password);
  Secret ha1{Hex(alg->md, a1.s)};
  // The session form binds the first hash to this nonce and cnonce, replacing the plain one.
  if (alg->sess) {
    Secret sess{ha1.s + ":" + std::string(in.nonce) + ":" + std::string(in.cnonce)};
    ha1.s = Hex(alg->md, sess.s);
  }
  std::string a2 = std::string(in.method) + ":" + std::string(in.uri);
  if (in.qop == "auth-int") a2 += ":" + Hex(alg->md, in.body);
  std::string ha2 = Hex(alg->md, a2);
  Secret kd;
  kd.s = ha1.s + ":" + std::string(in.nonce) + ":";
  if (!in.qop.empty()) {
    kd.s.append(in.nc).append(":").append(in.cnonce).append(":").append(in.qop).append(":");
  }
  kd.s.append(ha2);
  return Hex(alg->md, kd.s);
}

// The suffix "-sess" makes no difference here, since only the hash function is taken from the
// algorithm.
base::Result<std::string> DigestUserHash(std::string_view algorithm, std::string_view username,
                                         std::string_view realm) {
  auto alg = FindAlgorithm(algorithm);
  if (!alg) return base::Fail(UnknownAlgorithm(algorithm));
  return Hex(alg->md, std::string(username) + ":" + std::string(realm));
}

// Adds one credential per answerable realm, or fails. The request is changed only at the very end,
// so an error leaves its headers as they were.
base::Status Authorize(Request& req, const Response& challenge, std::string_view username,
                       std::string_view password) {
  std::string_view ask, answer;
  if (challenge.status == 401) {
    ask = "WWW-Authenticate";
    answer = "Authorization";
  } else if (challenge.status == 407) {
    ask = "Proxy-Authenticate";
    answer = "Proxy-Authorization";
  } else {
    return base::Fail(base::Errorf("{}: status {} is no challenge", ErrAuth, challenge.status));
  }
  auto all = GetAuth(challenge, ask);
  if (!all) return base::Fail(base::Errorf("{}: {}", ErrAuth, all.error()));

  // Per realm, the strongest challenge this side can answer.
  struct Pick {
    // Points into the parsed list `all`, which must outlive the picks.
    const Auth* auth;
    int strength;
    std::string qop;
  };
  std::vector<std::pair<std::string, Pick>> picks;  // in order of first appearance
  for (const Auth& a : *all) {
    // A challenge with another scheme, no realm or nonce, or an unknown algorithm or qop is
    // skipped rather than failing the call, as another one may be usable.
    if (!EqualFold(a.scheme, "Digest")) continue;
    auto realm = a.params.Get("realm");
    auto nonce = a.params.Get("nonce");
    if (!realm || !nonce) continue;
    auto alg = FindAlgorithm(a.params.Get("algorithm").value_or(""));
    if (!alg) continue;
    auto qop = ChooseQop(a.params);
    if (!qop) continue;
    auto it = std::find_if(picks.begin(), picks.end(), [&](const auto& p) { return p.first == *realm; });
    if (it == picks.end()) {
      picks.emplace_back(std::string(*realm), Pick{&a, alg->strength, *qop});
    } else if (alg->strength > it->second.strength) {
      // Only a strictly stronger challenge replaces the pick, so the first of equals stays. MD5
      // followed by SHA-256 for one realm goes from strength 1 to 2 and keeps its place in the
      // order.
      it->second = Pick{&a, alg->strength, *qop};
    }
  }
  if (picks.empty()) {
    return base::Fail(base::Errorf("{}: no digest challenge with a supported algorithm in {} {}", ErrAuth,
                                   challenge.status, challenge.reason));
  }

  // The same string is hashed and sent as the uri parameter, so the two cannot differ.
  std::string uri = req.uri.String();
  std::vector<std::string> values;
  for (const auto& [realm, pick] : picks) {
    const Params& p = pick.auth->params;
    std::string algorithm(p.Get("algorithm").value_or(""));
    // Dereferenced without a check because the loop above kept only challenges that have a nonce.
    std::string nonce(*p.Get("nonce"));
    std::string cnonce = pick.qop.empty() ? std::string() : RandomToken(24);
    constexpr std::string_view nc = "00000001";
    auto response = DigestResponse({.algorithm = algorithm,
                                    .username = username,
                                    .password = password,
                                    .realm = realm,
                                    .nonce = nonce,
                                    .cnonce = cnonce,
                                    .nc = nc,
                                    .qop = pick.qop,
                                    .method = req.method,
                                    .uri = uri,
                                    .body = req.body});
    if (!response) return base::Fail(response.error());
    bool userhash = p.Get("userhash").has_value() && EqualFold(*p.Get("userhash"), "true");
    std::string name(username);
    if (userhash) {
      // Only the name that is sent gets hashed; the response above was computed with the plain
      // username.
      auto h = DigestUserHash(algorithm, username, realm);
      if (!h) return base::Fail(h.error());
      name = *h;
    }
    Auth cred;
    cred.scheme = "Digest";
    cred.params.Append({"username", name, true});
    cred.params.Append({"realm", realm, true});
    cred.params.Append({"nonce", nonce, true});
    cred.params.Append({"uri", uri, true});
    cred.params.Append({"response", *response, true});
    // Sent only if the challenge named one. Without it MD5 was used, and the credential leaves it
    // out too.
    if (p.Has("algorithm")) cred.params.Append({"algorithm", algorithm, false});
    if (auto opaque = p.Get("opaque")) cred.params.Append({"opaque", std::string(*opaque), true});
    if (!pick.qop.empty()) {
      cred.params.Append({"qop", pick.qop, false});
      cred.params.Append({"nc", std::string(nc), false});
      cred.params.Append({"cnonce", cnonce, true});
    }
    if (userhash) cred.params.Append({"userhash", std::string("true"), false});
    values.push_back(cred.String());
  }
  // Earlier credentials under this header go first, so a repeated attempt does not pile new ones
  // on stale ones.
  req.headers.Remove(answer);
  for (std::string& v : values) req.headers.Append(answer, std::move(v));
  return {};
}

}  // namespace tovu::platform::sip
