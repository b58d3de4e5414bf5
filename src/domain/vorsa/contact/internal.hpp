// Helpers shared by the files of the contact package (and its tests); not
// part of the package's interface.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "domain/vorsa/contact/contact.hpp"

namespace tovu::contact::detail {

// Simple lower-case mapping of every code point; invalid bytes become U+FFFD.
std::string lowerText(std::string_view s);
// ASCII-only case-insensitive prefix test.
bool hasPrefixFold(std::string_view s, std::string_view prefix);

// The text without space, "(", ")", "-", ".", "/" and no-break space.
std::string stripSeparators(std::string_view s);
// The number without one leading "+".
inline std::string_view withoutPlus(std::string_view n) {
  if (!n.empty() && n.front() == '+') n.remove_prefix(1);
  return n;
}
// True for a non-empty text of ASCII digits only.
bool isDigits(std::string_view s);
// The user, an at sign and the host in lower case.
std::string uriKey(std::string_view user, std::string_view host);

struct PeerParts {
  std::string user;
  std::string host;  // empty: no host
};
PeerParts peerParts(std::string_view peer);
// The user as a number without one leading "+"; empty when it is not a dial
// string once separators are removed.
std::string peerNumber(std::string_view user);

// Trims and checks a free-text field; returns the stored form.
struct TextRule {
  const base::Sentinel* field;
  int maxChars;
  bool required;
  bool multiLine;
};
base::Result<std::string> cleanText(std::string_view text, const TextRule& rule);

// Strict RFC 5322 addr-spec (RFC 6532 UTF-8 allowed): dot-atom or
// quoted-string local part, dot-atom or domain-literal domain, nothing else
// (no display name, angle brackets, comments or folding white space). On
// failure the reason is returned.
base::Status parseAddrSpec(std::string_view text);

enum class PictureFormat { Png, Gif };
struct PictureInfo {
  PictureFormat format;
  std::uint32_t width;
  std::uint32_t height;
};

// The picture-name check for a contact: the file-name form, then the owner's
// lower-case ID and "-" in front.
base::Status checkAvatarFor(const Avatar& avatar, const ID& owner);

// Bounds of a full GIF decode: a GIF of at most 1 MiB can still expand to
// billions of pixels through many frames.
inline constexpr int kMaxGifFrames = 500;
inline constexpr std::uint64_t kMaxGifPixels = 64ull * 1024 * 1024;

// Classifies the bytes by signature and reads the sides from the header
// without decoding pixels. Errors carry the final message of the picture
// check.
base::Result<PictureInfo> readPictureHeader(std::span<const std::uint8_t> bytes);
// "contact: validation: contact: picture: <decoder>: <reason>".
base::Error pictureError(std::string_view decoder, const base::Error& reason);
// Decodes every pixel (all frames of a GIF); the reason on failure.
base::Status decodePng(std::span<const std::uint8_t> bytes);
base::Status decodeGif(std::span<const std::uint8_t> bytes);

}  // namespace tovu::contact::detail
