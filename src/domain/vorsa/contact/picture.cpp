// Picture checks. Pictures come from outside (imports, page uploads), so the
// sides are read from the header and bounded before any pixel is decoded, and
// the decoders are driven so that truncated or hostile data fails cleanly.
#include <gif_lib.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/contact/internal.hpp"

namespace tovu::contact::detail {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The size test comes first so that memcmp stays inside short input.
bool startsWith(std::span<const std::uint8_t> b, std::string_view prefix) {
  return b.size() >= prefix.size() &&
         std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// PNG stores numbers with the high byte first. Each byte is widened to 32 unsigned bits before the
// shift, since a top byte of 0x80 or more would otherwise reach the sign bit of an int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}


// --- GIF reading from memory

struct MemoryReader {
  // Borrowed, not copied: the caller's bytes must stay alive as long as the GIF handle reads from
  // them.
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

// Input callback for giflib. It hands over what is left when fewer than len bytes remain, and the
// short count tells giflib that the data has ended: with 3 bytes left and 10 wanted it returns 3,
// then 0.
int readMemory(GifFileType* gif, GifByteType* out, int len) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  if (len <= 0) return 0;
  // pos grows by no more than what remains, so it stays within the size and this subtraction
  // cannot wrap.
  const std::size_t take = std::min(static_cast<std::size_t>(len), r->bytes.size() - r->pos);
  std::memcpy(out, r->bytes.data() + r->pos, take);
  r->pos += take;
  return static_cast<int>(take);
}

// Lets unique_ptr close the handle on the many early returns of decodeGif. An error from closing
// is dropped, as the verdict on the picture is already known.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

// GifErrorString gives null for codes it does not know, hence the fallback text with the number.
base::Error gifLibError(int code) {
  const char* text = GifErrorString(code);
  return base::Error(text != nullptr ? text : fmt::format("giflib error {}", code));
}

}  // namespace

base::Error pictureError(std::string_view decoder, const base::Error& reason) {
  return base::Errorf("{}: {}: {}: {}", ErrValidation, ErrPicture, decoder, reason);
}

// Reports the sides as stored, without judging them; NewAvatar applies the limits before it starts
// a decoder.
base::Result<PictureInfo> readPictureHeader(std::span<const std::uint8_t> bytes) {
  if (startsWith(bytes, std::string_view(reinterpret_cast<const char*>(kPngSignature), 8))) {
    // The first chunk must be IHDR: length 13, then width and height. The
    // sides count only once the whole chunk, checksum included, is there.
    if (bytes.size() < 8 + 8 + 13 + 4) {
      // The 33 bytes needed are the signature (8), length and type (8), the IHDR body (13) and the
      // checksum (4).
      return base::Fail(pictureError("png", base::Error("truncated header")));
    }
    const std::uint8_t* ihdr = bytes.data() + 8;
    // ihdr points at the length field, so the type is at offset 4, the width at 8 and the height
    // at 12.
    if (be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) {
      return base::Fail(pictureError("png", base::Error("first chunk is not IHDR")));
    }
    return PictureInfo{PictureFormat::Png, be32(ihdr + 8), be32(ihdr + 12)};
  }
  if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) {
    // Signature and the whole 7-byte logical screen descriptor.
    if (bytes.size() < 13) {
      return base::Fail(pictureError("gif", base::Error("truncated header")));
    }
    // GIF stores numbers with the low byte first: the bytes 0x40 0x01 give 0x0140, or 320. The
    // width follows the 6-byte signature and the height comes right after it.
    const auto le16 = [&](std::size_t i) {
      return static_cast<std::uint32_t>(bytes[i] | (bytes[i + 1] << 8));
    };
    return PictureInfo{PictureFormat::Gif, le16(6), le16(8)};
  }
  return base::Fail(base::Errorf("{}: {}: neither a PNG nor a GIF", ErrValidation, ErrPicture));
}

// Walks the chunk list first and then has libpng decode the pixels. The input must already have
// passed readPictureHeader, because the walk starts behind the 8-byte signature and subtracts that
// offset from the size.
base::Status decodePng(std::span<const std::uint8_t> bytes) {
  // libpng's reader stops after the pixels; a picture cut off before its
  // end chunk is still incomplete.
  for (std::size_t pos = 8;;) {
    // Length, type and checksum take 12 bytes even in an empty chunk.
    if (bytes.size() - pos < 12) return base::Fail(base::Error("truncated before IEND"));
    const std::uint32_t len = be32(bytes.data() + pos);
    // Compared by subtraction so that a huge length cannot overflow a sum. With 100 bytes left, a
    // length of 88 fits and 89 is refused, which keeps pos within the input.
    if (len > bytes.size() - pos - 12) return base::Fail(base::Error("truncated chunk"));
    const bool end = std::memcmp(bytes.data() + pos + 4, "IEND", 4) == 0;
    pos += 12 + static_cast<std::size_t>(len);
    if (end) break;
  }
  png_image image;
  // The struct must be zeroed before use: libpng expects it, and the guard below may free it
  // before reading has succeeded.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // The simplified reader keeps libpng's longjmp error handling inside the C
  // library; failures come back as a zero result and a message.
  struct Guard {
    png_image* img;
    ~Guard() { png_image_free(img); }
  } guard{&image};
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return base::Fail(base::Error(image.message));
  }
  // The buffer is sized from libpng's own reading of the header, so the limits are applied to
  // these numbers too.
  if (image.width == 0 || image.height == 0 || image.width > kMaxPictureSide ||
      image.height > kMaxPictureSide) {
    return base::Fail(base::Error("unexpected image size"));
  }
  // Must be set before the buffer is sized, because PNG_IMAGE_SIZE depends on the format. RGBA
  // takes 4 bytes a pixel, so 1000 x 500 needs 2,000,000 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // The pixels are thrown away afterwards; decoding them is the test. A row stride of 0 means
  // tightly packed rows.
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    return base::Fail(base::Error(image.message));
  }
  return {};
}

// Reads the file record by record and decodes the frames one line at a time, so memory stays at
// one row however many frames there are.
base::Status decodeGif(std::span<const std::uint8_t> bytes) {
  // Declared before the handle so that it is destroyed after it, as giflib holds a pointer to it.
  MemoryReader reader{bytes};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readMemory, &err));
  if (!gif) return base::Fail(gifLibError(err));
  const int screenW = gif->SWidth;
  const int screenH = gif->SHeight;

  int frames = 0;
  std::uint64_t pixels = 0;
  std::vector<GifPixelType> line;
  GifRecordType record = UNDEFINED_RECORD_TYPE;
  do {
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) {
      return base::Fail(gifLibError(gif->Error));
    }
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE: {
        // Tested before the descriptor is read, so exactly kMaxGifFrames frames are still
        // accepted.
        if (frames == kMaxGifFrames) {
          return base::Fail(base::Error(fmt::format("more than {} frames", kMaxGifFrames)));
        }
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return base::Fail(gifLibError(gif->Error));
        const GifImageDesc& d = gif->Image;
        if (d.Width <= 0 || d.Height <= 0) return base::Fail(base::Error("empty frame"));
        // On a screen 100 wide, a frame 60 wide may start at 40 at most. A frame wider than the
        // screen makes the difference negative and fails as well.
        if (d.Left < 0 || d.Top < 0 || d.Left > screenW - d.Width || d.Top > screenH - d.Height) {
          return base::Fail(base::Error("frame bounds larger than image bounds"));
        }
        // Adds up over the frames and is checked before this frame's lines are decoded, so many
        // mid-sized frames are stopped as surely as one big one. The sides are widened first to
        // keep the product from overflowing an int.
        pixels += static_cast<std::uint64_t>(d.Width) * static_cast<std::uint64_t>(d.Height);
        if (pixels > kMaxGifPixels) {
          return base::Fail(base::Error("too much image data to decode"));
        }
        // A frame's own color table takes precedence over the one for the whole file.
        const ColorMapObject* colors = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
        if (colors == nullptr || colors->ColorCount <= 0) {
          return base::Fail(base::Error("no color table"));
        }
        line.resize(static_cast<std::size_t>(d.Width));
        for (int y = 0; y < d.Height; ++y) {
          // Interlaced frames deliver their rows in a different order, which does not matter here
          // because rows are checked and not placed.
          if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) {
            return base::Fail(gifLibError(gif->Error));
          }
          // A full table of 256 covers each possible 8-bit index, so the scan is skipped. With 16
          // colors, index 16 is the first one refused.
          if (colors->ColorCount < 256) {
            for (GifPixelType p : line) {
              if (p >= colors->ColorCount) return base::Fail(base::Error("invalid pixel value"));
            }
          }
        }
        ++frames;
        break;
      }
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
          return base::Fail(gifLibError(gif->Error));
        }
        // The sub-blocks have to be read to the end, marked by a null block, before the next
        // record can be found.
        while (block != nullptr) {
          if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
            return base::Fail(gifLibError(gif->Error));
          }
        }
        break;
      }
      default:
        break;
    }
  } while (record != TERMINATE_RECORD_TYPE);
  // Extensions followed by a terminator are well-formed GIF records but hold no picture.
  if (frames == 0) return base::Fail(base::Error("missing image data"));
  return {};
}

}  // namespace tovu::contact::detail

namespace tovu::contact {
namespace {

// Plain ASCII ranges, so the answer does not depend on the locale.
bool isLowerAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ^[0-9a-z]{26}-[0-9a-f]{16}\.(png|gif)$
bool avatarForm(std::string_view s) {
  constexpr std::size_t kLen = 26 + 1 + 16 + 4;
  // With the length fixed at 47, the indexes below are in range: 0 to 25 for the id, 26 for the
  // dash, 27 to 42 for the hash and 43 onwards for the extension.
  if (s.size() != kLen) return false;
  for (std::size_t i = 0; i < 26; ++i) {
    if (!isLowerAlnum(s[i])) return false;
  }
  if (s[26] != '-') return false;
  for (std::size_t i = 27; i < 43; ++i) {
    if (!isLowerHex(s[i])) return false;
  }
  const std::string_view ext = s.substr(43);
  return ext == ".png" || ext == ".gif";
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Accepts a name as it stands and does not fold case, so upper-case letters are an error.
base::Result<Avatar> ParseAvatar(std::string_view text) {
  if (!avatarForm(text)) {
    return base::Fail(
        base::Errorf("{}: {}: name {}", ErrValidation, ErrPicture, base::Quote(text)));
  }
  return Avatar(std::string(text));
}

namespace detail {
// Checks the form first, so a malformed name is not reported as one belonging to another contact.
base::Status checkAvatarFor(const Avatar& avatar, const ID& owner) {
  auto parsed = ParseAvatar(avatar.String());
  if (!parsed) return base::Fail(parsed.error());
  // Avatar names are lower case while a contact id keeps the case it was given, so the id is
  // folded before comparing.
  const std::string prefix = asciiLower(owner.String()) + "-";
  if (!avatar.String().starts_with(prefix)) {
    return base::Fail(base::Errorf("{}: {}: {} is not named for contact {}", ErrValidation,
                                   ErrPicture, avatar.String(), owner.String()));
  }
  return {};
}
}  // namespace detail

// Runs from cheap checks to costly ones: id, byte size, header, sides, full decode, then the hash.
// The result is just a name, made of the lower-case id, a dash, 16 hex digits of the SHA-256 and
// the extension. The same bytes for the same contact give the same name again.
base::Result<Avatar> NewAvatar(const ID& contact, std::span<const std::uint8_t> bytes) {
  if (auto id = ParseID(contact.String()); !id) return base::Fail(id.error());
  if (bytes.empty()) {
    return base::Fail(base::Errorf("{}: {}: empty", ErrValidation, ErrPicture));
  }
  if (bytes.size() > kMaxPictureBytes) {
    return base::Fail(base::Errorf("{}: {}: {}: {} bytes > {}", ErrValidation, ErrPicture,
                                   ErrPictureTooLarge, bytes.size(), kMaxPictureBytes));
  }
  auto info = detail::readPictureHeader(bytes);
  if (!info) return base::Fail(info.error());
  const auto side = [](std::uint32_t v) { return v >= 1 && v <= kMaxPictureSide; };
  if (!side(info->width) || !side(info->height)) {
    return base::Fail(base::Errorf("{}: {}: {}x{} pixels, each side 1 to {}", ErrValidation,
                                   ErrPicture, info->width, info->height, kMaxPictureSide));
  }
  const bool png = info->format == detail::PictureFormat::Png;
  if (auto st = png ? detail::decodePng(bytes) : detail::decodeGif(bytes); !st) {
    return base::Fail(detail::pictureError(png ? "png" : "gif", st.error()));
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  // The loop below reads 8 bytes of the digest, so a shorter one counts as a failure.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1 ||
      digestLen < 8) {
    return base::Fail(base::Errorf("{}: {}: cannot hash the picture", ErrValidation, ErrPicture));
  }
  std::string name = asciiLower(contact.String());
  name += '-';
  static constexpr char kHex[] = "0123456789abcdef";
  // Eight bytes make the 16 hex digits that avatarForm expects, high half first: 0x3f is written
  // as "3f".
  for (int i = 0; i < 8; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0x0F];
  }
  name += png ? ".png" : ".gif";
  return Avatar(std::move(name));
}

}  // namespace tovu::contact
