/*
 * Builds PNG and GIF pictures in memory and checks which ones NewAvatar accepts, what file name it
 * gives them and which error it reports for the rest. Whole pictures come from libpng and giflib;
 * bare headers, cuts and repeated frames are made from raw bytes, so that a case can break one
 * thing at a time. Check supplies a fixed contact id unless a test passes its own. Many expected
 * messages are compared word for word, so changing a limit or a wording in the domain code means
 * changing it here too. ParseAvatar is tested apart, on file names alone.
 */
#include <gif_lib.h>
#include <openssl/evp.h>
#include <png.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/format.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/contact/internal.hpp"

namespace tovu::contact {
namespace {

using Bytes = std::vector<std::uint8_t>;

const ID kID{"01HZY000000000000000000C01"};

// The simplified libpng writer runs twice: with a null buffer it only reports the size it needs,
// then it fills a buffer of that size. The final resize keeps the length the second call reports.
Bytes MakePng(std::uint32_t w, std::uint32_t h) {
  png_image img;
  // libpng expects the fields that are not set here, its opaque pointer among them, to be zero.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_GRAY;
  Bytes px(static_cast<std::size_t>(w) * h);
  // The cast wraps at 256, so pixel 37 gets 259 - 256 = 3.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr), 0);
  Bytes out(size);
  EXPECT_NE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

// A PNG that stops after its IHDR chunk: anything decoding it would fail.
Bytes PngHeaderOnly(std::uint32_t w, std::uint32_t h) {
  // These 16 bytes are the PNG signature, the chunk length 13 and the chunk type. Two 4-byte sides
  // and 9 closing bytes bring the result to 33.
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h}) {
    // PNG stores integers high byte first: 100000 is 0x000186A0 and goes out as 00 01 86 A0.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  }
  for (std::uint8_t v : {8, 0, 0, 0, 0, 0, 0, 0, 0}) b.push_back(v);  // depth..., CRC
  return b;
}

// The output callback for giflib. UserData is the pointer given to EGifOpen, so the vector must
// outlive the GIF handle; returning len tells giflib that the whole block was written.
int WriteVector(GifFileType* gif, const GifByteType* data, int len) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}

struct Frame {
  int left = 0, top = 0, width, height;
};

// Encodes the frames in order over a two-colour global table. Nothing here checks that a frame
// fits the screen, which lets tests build pictures that break that rule.
Bytes MakeGif(int screenW, int screenH, const std::vector<Frame>& frames) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, WriteVector, &err);
  EXPECT_NE(gif, nullptr);
  // Has to come before the screen descriptor, because giflib writes the version stamp together
  // with it.
  EGifSetGifVersion(gif, true);
  GifColorType colors[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  // giflib stores its own copy of the map, so the one made here still has to be freed below.
  EXPECT_EQ(EGifPutScreenDesc(gif, screenW, screenH, 1, 0, map), GIF_OK);
  for (const Frame& f : frames) {
    EXPECT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr), GIF_OK);
    std::vector<GifPixelType> line(static_cast<std::size_t>(f.width));
    for (int y = 0; y < f.height; ++y) {
      // A checkerboard of colour indexes 0 and 1, the only two the table holds.
      for (int x = 0; x < f.width; ++x) line[x] = static_cast<GifPixelType>((x + y) & 1);
      EXPECT_EQ(EGifPutLine(gif, line.data(), f.width), GIF_OK);
    }
  }
  // Closing writes the trailer byte and releases the handle, so the output is complete only after
  // this call.
  EXPECT_EQ(EGifCloseFile(gif, &err), GIF_OK);
  GifFreeMapObject(map);
  return out;
}

// Eight digest bytes make the 16 hex digits that a picture's file name carries.
std::string Sha256Prefix(const Bytes& b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3],
                     d[4], d[5], d[6], d[7]);
}

base::Result<Avatar> Check(const Bytes& b, const ID& id = kID) { return NewAvatar(id, b); }

TEST(NewAvatar, NamesPngAndGifForTheContact) {
  const Bytes png = MakePng(2, 3);
  // The id goes in with upper-case letters and must appear in lower case in the name.
  auto a = Check(png, ID("01HZY000000000000000000C01"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->String(), "01hzy000000000000000000c01-" + Sha256Prefix(png) + ".png");
  EXPECT_EQ(Check(png)->String(), a->String());  // same picture, same name
  EXPECT_TRUE(ParseAvatar(a->String()));

  // The second frame covers only part of the screen, which is allowed as long as it stays inside:
  // 1 + 2 is at most 4.
  const Bytes gif = MakeGif(4, 4, {{0, 0, 4, 4}, {1, 1, 2, 2}});
  auto g = Check(gif);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->String(), "01hzy000000000000000000c01-" + Sha256Prefix(gif) + ".gif");
}

TEST(NewAvatar, SizesAndFormats) {
  // A complete 1x1 PNG padded with zeros. One byte over 1048576 must fail on size, while exactly
  // 1048576 must pass, which also shows that bytes after the end of the PNG are tolerated.
  Bytes tooBig = MakePng(1, 1);
  tooBig.resize(1048577);
  Bytes justFits = MakePng(1, 1);
  justFits.resize(1048576);
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0};
  Bytes pngNoChecksum = PngHeaderOnly(100000, 100000);
  // Drops the four checksum bytes, leaving 29 of 33. The sides are still readable, yet the
  // expected error is a truncated header, not bad sides.
  pngNoChecksum.resize(pngNoChecksum.size() - 4);

  // GIF sides are stored low byte first, unlike PNG ones: in the hand-written headers 0x01, 0x04
  // is 0x0401, or 1025.
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"1024x1024 png", MakePng(1024, 1024), nullptr},
      {"1x1024 gif", MakeGif(1, 1024, {{0, 0, 1, 1024}}), nullptr},
      {"exactly 1 MiB", justFits, nullptr},
      {"1025x10 png", MakePng(1025, 10),
       "contact: validation: contact: picture: 1025x10 pixels, each side 1 to 1024"},
      {"10x1025 gif", MakeGif(10, 1025, {{0, 0, 1, 1}}),
       "contact: validation: contact: picture: 10x1025 pixels, each side 1 to 1024"},
      {"too large", tooBig,
       "contact: validation: contact: picture: contact: picture too large: 1048577 bytes > 1048576"},
      {"jpeg", jpeg, "contact: validation: contact: picture: neither a PNG nor a GIF"},
      {"GIF88a", Bytes{'G', 'I', 'F', '8', '8', 'a', 1, 0, 1, 0}, "contact: validation: contact: picture: neither a PNG nor a GIF"},
      {"empty", Bytes{}, "contact: validation: contact: picture: empty"},
      // Refused on the header alone: nothing after it could be decoded.
      {"huge png header", PngHeaderOnly(100000, 100000),
       "contact: validation: contact: picture: 100000x100000 pixels, each side 1 to 1024"},
      {"zero-width png header", PngHeaderOnly(0, 5),
       "contact: validation: contact: picture: 0x5 pixels, each side 1 to 1024"},
      {"huge gif header", Bytes{'G', 'I', 'F', '8', '7', 'a', 0xFF, 0xFF, 0x01, 0x04, 0, 0, 0},
       "contact: validation: contact: picture: 65535x1025 pixels, each side 1 to 1024"},
      // A header cut short is a header that cannot be read, whatever sides it began with.
      {"gif cut inside the screen descriptor",
       Bytes{'G', 'I', 'F', '8', '7', 'a', 0xFF, 0xFF, 0x01, 0x04},
       "contact: validation: contact: picture: gif: truncated header"},
      {"png cut before the IHDR checksum",
       pngNoChecksum,
       "contact: validation: contact: picture: png: truncated header"},
      {"short png", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0},
       "contact: validation: contact: picture: png: truncated header"},
      {"short gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1},
       "contact: validation: contact: picture: gif: truncated header"},
  };
  for (const Case& c : cases) {
    auto got = Check(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.error) << c.what;
    EXPECT_TRUE(base::Is(got.error(), ErrPicture)) << c.what;
    EXPECT_TRUE(base::Is(got.error(), ErrValidation)) << c.what;
    // Only the oversized case may carry the size error, so callers can tell it from other picture
    // faults. The match is on the text of what, so renaming that case breaks this check.
    EXPECT_EQ(base::Is(got.error(), ErrPictureTooLarge), std::string(c.what) == "too large")
        << c.what;
  }
}

TEST(NewAvatar, ContactIDCheckedFirst) {
  // Both arguments are invalid, so the message shows which check ran first.
  auto got = NewAvatar(ID("nope"), Bytes{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("contact: validation: contact id \"nope\""));
}

TEST(NewAvatar, HostileGifs) {
  Bytes oneByOne = MakeGif(1, 1, {{0, 0, 1, 1}});
  // Frames: the screen descriptor and colour table take 13 + 6 bytes; the
  // trailer is the last byte.
  const Bytes head(oneByOne.begin(), oneByOne.begin() + 19);
  // From the image descriptor up to, but not including, the trailer. The block is self-contained
  // and can be repeated after the head.
  const Bytes frame(oneByOne.begin() + 19, oneByOne.end() - 1);
  auto repeat = [&](const Bytes& header, const Bytes& block, int n) {
    Bytes out = header;
    for (int i = 0; i < n; ++i) out.insert(out.end(), block.begin(), block.end());
    out.push_back(';');
    return out;
  };
  // The limit is inclusive: 500 frames pass and 501 fail.
  EXPECT_TRUE(Check(repeat(head, frame, detail::kMaxGifFrames)));
  auto many = Check(repeat(head, frame, detail::kMaxGifFrames + 1));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "contact: validation: contact: picture: gif: more than 500 frames");

  // Full-size frames until the decode budget runs out.
  Bytes big = MakeGif(1024, 1024, {{0, 0, 1024, 1024}});
  const Bytes bigHead(big.begin(), big.begin() + 19);
  const Bytes bigFrame(big.begin() + 19, big.end() - 1);
  // Each frame holds 1024 * 1024 = 1048576 pixels. Two fit the budget and 65 do not; 65 is far
  // below the frame limit, so only the budget can refuse them.
  EXPECT_TRUE(Check(repeat(bigHead, bigFrame, 2)));
  auto budget = Check(repeat(bigHead, bigFrame, 65));
  ASSERT_FALSE(budget);
  EXPECT_EQ(budget.error().Message(),
            "contact: validation: contact: picture: gif: too much image data to decode");

  // The frame starts at column 3 and is 2 wide, so it ends at 5 on a screen 4 wide.
  auto outside = Check(MakeGif(4, 4, {{3, 0, 2, 2}}));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            "contact: validation: contact: picture: gif: frame bounds larger than image bounds");

  // A frame far larger than the screen is refused before its lines are read.
  Bytes wide = oneByOne;
  // Within the image descriptor, the separator takes byte 0, left and top bytes 1 to 4, and the
  // width bytes 5 and 6.
  wide[19 + 5] = 0xFF;  // frame width 0xFFFF
  wide[19 + 6] = 0xFF;
  EXPECT_TRUE(base::Is(Check(wide).error(), ErrPicture));

  // A valid head with neither frame nor trailer. Only the start of the message is checked, leaving
  // the detail open.
  auto none = Check(Bytes(head.begin(), head.end()));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("contact: validation: contact: picture: gif: "));
}

// Every truncation and every single-byte corruption of a small picture is
// either accepted or refused cleanly; the sanitizers catch anything else.
TEST(NewAvatar, TruncatedAndCorruptedPicturesAreRefusedSafely) {
  for (const Bytes& good : {MakePng(5, 4), MakeGif(5, 4, {{0, 0, 5, 4}, {1, 1, 3, 2}})}) {
    ASSERT_TRUE(Check(good));
    // Stops at size - 2, so a picture that lacks just its last byte is not required to fail.
    for (std::size_t n = 0; n + 1 < good.size(); ++n) {
      auto got = Check(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
      EXPECT_FALSE(got) << "prefix of " << n << " bytes";
      if (!got) {
        EXPECT_TRUE(base::Is(got.error(), ErrPicture));
      }
    }
    for (std::size_t i = 0; i < good.size(); ++i) {
      // Success is allowed because the new value may equal the old one or change only a colour. In
      // the GIF, bytes 13 to 15 are the black entry, so writing 0x00 there changes nothing.
      for (std::uint8_t v : {0x00, 0xFF, 0x80}) {
        Bytes bad = good;
        bad[i] = v;
        auto got = Check(bad);
        if (!got) {
          EXPECT_TRUE(base::Is(got.error(), ErrPicture)) << i;
        }
      }
    }
  }
}

TEST(ParseAvatar, FileNameForm) {
  // The second name shows that only the form counts: a real ULID cannot begin with z.
  const char* good[] = {
      "01hzy000000000000000000c01-0123456789abcdef.png",
      "zzzzzzzzzzzzzzzzzzzzzzzzzz-ffffffffffffffff.gif",
  };
  for (const char* g : good) EXPECT_TRUE(ParseAvatar(g)) << g;
  const char* bad[] = {
      "",
      "01HZY000000000000000000C01-0123456789abcdef.png",   // upper-case id
      "01hzy000000000000000000c01-0123456789ABCDEF.png",   // upper-case hex
      "01hzy000000000000000000c01-0123456789abcdef.PNG",
      "01hzy000000000000000000c01-0123456789abcdef.jpg",
      "01hzy000000000000000000c01-0123456789abcde.png",
      "01hzy000000000000000000c0-0123456789abcdef.png",
      "01hzy000000000000000000c01_0123456789abcdef.png",
      "01hzy000000000000000000c01-0123456789abcdef.png\n",
      "../00000000000000000000000-0123456789abcdef.png",
      "01hzy000000000000000000c01-0123456789abcdef.png/..",
  };
  for (const char* b : bad) {
    // The rejected text is quoted in the message, so a trailing newline or an empty name stays
    // visible.
    auto got = ParseAvatar(b);
    ASSERT_FALSE(got) << b;
    EXPECT_EQ(got.error().Message(),
              fmt::format("contact: validation: contact: picture: name {}", base::Quote(b)));
  }
}

}  // namespace
}  // namespace tovu::contact
