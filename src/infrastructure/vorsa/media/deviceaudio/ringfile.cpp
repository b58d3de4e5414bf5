// Reading a ring tone file: whole, capped, decoded to mono at the engine's
// rate. Apart from the player so the reader stands alone.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "infrastructure/dsp/speex/speex.hpp"
#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"

namespace tovu::deviceaudio {
namespace {

// Assembled from bytes, so neither the alignment of the chunk nor the host's byte order matters.
// Each byte is widened first, which keeps the shift by 24 out of the sign bit of an int.
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The whole file, refusing one larger than the cap before reading it all.
base::Result<std::string> ReadCapped(const std::filesystem::path& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", base::Quote(path.string()), std::strerror(errno)));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Fail(base::Errorf("read {}: {}", base::Quote(path.string()), std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Counts the bytes read rather than asking for the file's size, so a file that grows or
    // reports no size is capped too; at most one buffer beyond the cap is held.
    if (out.size() > cap) {
      ::close(fd);
      return base::Fail(base::Errorf("ring: ringtone file larger than {} bytes", cap));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<std::vector<std::int16_t>> LoadRingWav(const std::filesystem::path& path) {
  auto file = ReadCapped(path, kMaxRingtoneBytes);
  if (!file) return base::Fail(file.error());
  return DecodeRingWav(*file);
}

// Walks the chunks first and decodes afterwards, so "fmt " and "data" may come in either order and
// unknown chunks are skipped.
base::Result<std::vector<std::int16_t>> DecodeRingWav(std::string_view file) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(file.data());
  const std::size_t size = file.size();
  if (size < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) {
    return base::Fail(base::Error("ring: not a RIFF/WAVE file"));
  }
  int channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::size_t dataOff = 0, dataLen = 0;
  for (std::size_t pos = 12; pos + 8 <= size;) {
    std::size_t len = Le32(b + pos + 4);
    const std::size_t body = pos + 8;
    // The loop condition guarantees body <= size, so the subtraction cannot wrap. A length beyond
    // the end of the file is cut to what is there.
    len = std::min(len, size - body);
    if (std::memcmp(b + pos, "data", 4) == 0) {
      dataOff = body;
      dataLen = len;
    } else if (std::memcmp(b + pos, "fmt ", 4) == 0 && len >= 16) {
      const int format = Le16(b + body);
      if (format != 1) return base::Fail(base::Errorf("ring: WAV format {} unsupported (want PCM)", format));
      channels = Le16(b + body + 2);
      rate = Le32(b + body + 4);
      bits = Le16(b + body + 14);
    }
    // Chunks are padded to even length: a length of 3 advances by 4 after the 8-byte header. Even
    // an empty chunk moves pos on by 8, so the walk ends.
    pos = body + len + (len & 1);
  }
  // Requires one whole frame and rules out zero channels before the divisions below; a missing
  // "fmt " chunk leaves zeros and fails here too.
  if (bits != 16 || channels < 1 || rate == 0 || dataLen < 2 * static_cast<std::size_t>(channels)) {
    return base::Fail(base::Errorf("ring: unsupported WAV (bits={} ch={} rate={})", bits, channels, rate));
  }
  const std::size_t frames = dataLen / 2 / static_cast<std::size_t>(channels);
  std::vector<std::int16_t> mono(frames);
  const std::uint8_t* p = b + dataOff;
  for (std::size_t f = 0; f < frames; ++f) {
    // An int is enough: at most 65535 channels of -32768 sum to -2147450880, just inside 32 bits.
    int sum = 0;
    for (int c = 0; c < channels; ++c, p += 2) sum += static_cast<std::int16_t>(Le16(p));
    mono[f] = static_cast<std::int16_t>(sum / channels);
  }
  if (rate != static_cast<std::uint32_t>(kRate)) {
    // The header's rate is outside input: an absurd one is refused here
    // rather than asking the resampler for billions of samples.
    auto rs = speex::NewResampler(static_cast<int>(std::min<std::uint32_t>(rate, INT32_MAX)), kRate, 5);
    if (!rs) return base::Fail(base::Wrap("ring: resample", rs.error()));
    mono = rs->Process(mono);
    rs->Close();
  }
  // RingGen reads a sample before it checks for the end, so an empty tone must not get through.
  if (mono.empty()) return base::Fail(base::Error("ring: empty ringtone after decode"));
  return mono;
}

}  // namespace tovu::deviceaudio
