/*
 * Turns GUIDs to and from their hyphenated hex text, computes MD5 digests as 32 upper-case hex
 * characters, and encodes bytes as base64. MD5 runs through a context: MD5Init, any number of
 * MD5Update calls, then MD5Final, which pads, writes the digest and wipes the context. CEasyMD5
 * wraps that chain for memory and files. CEasyGuidText and CEasyMD5 return pointers into their own
 * text_ buffers, which the next call on the same object overwrites.
 */
#include "common/guid_md5_base64.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/guid_source.h"

static_assert(std::endian::native == std::endian::little,
              "MD5 reads its little-endian words straight from the input");

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Returns -1 for any byte that is not a hex digit, which Parse treats as failure.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The MD5 round steps. Each adds the word and the constant before the round
// function, so that part does not wait for b.
inline void StepF(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t + (d ^ (b & (c ^ d)));
  a = std::rotl(a, s) + b;
}

// (b & d) | (c & ~d) as a sum of its two disjoint halves: c & ~d is ready
// before b is.
inline void StepG(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t + (c & ~d);
  a += b & d;
  a = std::rotl(a, s) + b;
}

inline void StepH(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t + (b ^ c ^ d);
  a = std::rotl(a, s) + b;
}

inline void StepI(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t + (c ^ (b | ~d));
  a = std::rotl(a, s) + b;
}

// Whole 64-byte blocks straight from the input; only a partial block is ever
// copied into the context.
void TransformBlocks(uint32_t state[4], const uint8_t *data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, data += 64) {
    // memcpy loads each word whatever the alignment of data, and the static_assert above makes the
    // load little-endian.
    const auto w = [data](int i) {
      uint32_t v;
      memcpy(&v, data + 4 * i, sizeof v);
      return v;
    };
    // The values from before the block are added back after the 64 steps.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    StepF(a, b, c, d, w(0), 0xd76aa478, 7);
    StepF(d, a, b, c, w(1), 0xe8c7b756, 12);
    StepF(c, d, a, b, w(2), 0x242070db, 17);
    StepF(b, c, d, a, w(3), 0xc1bdceee, 22);
    StepF(a, b, c, d, w(4), 0xf57c0faf, 7);
    StepF(d, a, b, c, w(5), 0x4787c62a, 12);
    StepF(c, d, a, b, w(6), 0xa8304613, 17);
    StepF(b, c, d, a, w(7), 0xfd469501, 22);
    StepF(a, b, c, d, w(8), 0x698098d8, 7);
    StepF(d, a, b, c, w(9), 0x8b44f7af, 12);
    StepF(c, d, a, b, w(10), 0xffff5bb1, 17);
    StepF(b, c, d, a, w(11), 0x895cd7be, 22);
    StepF(a, b, c, d, w(12), 0x6b901122, 7);
    StepF(d, a, b, c, w(13), 0xfd987193, 12);
    StepF(c, d, a, b, w(14), 0xa679438e, 17);
    StepF(b, c, d, a, w(15), 0x49b40821, 22);

    StepG(a, b, c, d, w(1), 0xf61e2562, 5);
    StepG(d, a, b, c, w(6), 0xc040b340, 9);
    StepG(c, d, a, b, w(11), 0x265e5a51, 14);
    StepG(b, c, d, a, w(0), 0xe9b6c7aa, 20);
    StepG(a, b, c, d, w(5), 0xd62f105d, 5);
    StepG(d, a, b, c, w(10), 0x02441453, 9);
    StepG(c, d, a, b, w(15), 0xd8a1e681, 14);
    StepG(b, c, d, a, w(4), 0xe7d3fbc8, 20);
    StepG(a, b, c, d, w(9), 0x21e1cde6, 5);
    StepG(d, a, b, c, w(14), 0xc33707d6, 9);
    StepG(c, d, a, b, w(3), 0xf4d50d87, 14);
    StepG(b, c, d, a, w(8), 0x455a14ed, 20);
    StepG(a, b, c, d, w(13), 0xa9e3e905, 5);
    StepG(d, a, b, c, w(2), 0xfcefa3f8, 9);
    StepG(c, d, a, b, w(7), 0x676f02d9, 14);
    StepG(b, c, d, a, w(12), 0x8d2a4c8a, 20);

    StepH(a, b, c, d, w(5), 0xfffa3942, 4);
    StepH(d, a, b, c, w(8), 0x8771f681, 11);
    StepH(c, d, a, b, w(11), 0x6d9d6122, 16);
    StepH(b, c, d, a, w(14), 0xfde5380c, 23);
    StepH(a, b, c, d, w(1), 0xa4beea44, 4);
    StepH(d, a, b, c, w(4), 0x4bdecfa9, 11);
    StepH(c, d, a, b, w(7), 0xf6bb4b60, 16);
    StepH(b, c, d, a, w(10), 0xbebfbc70, 23);
    StepH(a, b, c, d, w(13), 0x289b7ec6, 4);
    StepH(d, a, b, c, w(0), 0xeaa127fa, 11);
    StepH(c, d, a, b, w(3), 0xd4ef3085, 16);
    StepH(b, c, d, a, w(6), 0x04881d05, 23);
    StepH(a, b, c, d, w(9), 0xd9d4d039, 4);
    StepH(d, a, b, c, w(12), 0xe6db99e5, 11);
    StepH(c, d, a, b, w(15), 0x1fa27cf8, 16);
    StepH(b, c, d, a, w(2), 0xc4ac5665, 23);

    StepI(a, b, c, d, w(0), 0xf4292244, 6);
    StepI(d, a, b, c, w(7), 0x432aff97, 10);
    StepI(c, d, a, b, w(14), 0xab9423a7, 15);
    StepI(b, c, d, a, w(5), 0xfc93a039, 21);
    StepI(a, b, c, d, w(12), 0x655b59c3, 6);
    StepI(d, a, b, c, w(3), 0x8f0ccc92, 10);
    StepI(c, d, a, b, w(10), 0xffeff47d, 15);
    StepI(b, c, d, a, w(1), 0x85845dd1, 21);
    StepI(a, b, c, d, w(8), 0x6fa87e4f, 6);
    StepI(d, a, b, c, w(15), 0xfe2ce6e0, 10);
    StepI(c, d, a, b, w(6), 0xa3014314, 15);
    StepI(b, c, d, a, w(13), 0x4e0811a1, 21);
    StepI(a, b, c, d, w(4), 0xf7537e82, 6);
    StepI(d, a, b, c, w(11), 0xbd3af235, 10);
    StepI(c, d, a, b, w(2), 0x2ad7d2bb, 15);
    StepI(b, c, d, a, w(9), 0xeb86d391, 21);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

void DigestText(const void *data, size_t length, char *out) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, data, length);
  uint8_t digest[16];
  MD5Final(digest, &context);
  MD5DigestText(digest, out);
}

}  // namespace

std::string CreateGuidText() {
  // The temporary CEasyGuidText lives until the end of the full expression, so its text is copied
  // into the string before its buffer goes away.
  return CEasyGuidText(true).ToText(plat::NewGuid());
}

const char *CEasyGuidText::ToText(const GUID &guid) {
  // "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" (or lower case),
  // written by hand: every GUID field of every record text comes through here.
  const char *digits = upper_ ? "0123456789ABCDEF" : "0123456789abcdef";
  char *p = text_;
  auto hex = [&](uint32_t value, int count) {
    // Digits are written from the highest nibble down, so Data1 0x1A2B with count 8 gives
    // "00001A2B".
    for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) *p++ = digits[(value >> shift) & 0xF];
  };
  hex(guid.Data1, 8);
  *p++ = '-';
  hex(guid.Data2, 4);
  *p++ = '-';
  hex(guid.Data3, 4);
  *p++ = '-';
  for (int i = 0; i < 8; ++i) {
    // The hyphen after the first two Data4 bytes splits the last 16 digits into groups of 4 and
    // 12.
    if (i == 2) *p++ = '-';
    hex(guid.Data4[i], 2);
  }
  *p = '\0';
  return text_;
}

GUID CEasyGuidText::Parse(const char *text) {
  uint8_t digits[32];
  int count = 0;
  // Hyphens are skipped wherever they stand, and scanning stops after 32 digits, so trailing text
  // is ignored. A null text reads as no digits.
  for (const char *p = text; p && *p && count < 32; ++p) {
    if (*p == '-') continue;
    const int value = HexValue(*p);
    // Any other byte before the 32nd digit, or fewer than 32 digits, gives a value-initialized
    // GUID.
    if (value < 0) return GUID{};
    digits[count++] = static_cast<uint8_t>(value);
  }
  if (count < 32) return GUID{};
  const auto read = [&digits](int from, int n) {
    uint32_t value = 0;
    // Digits are folded most significant first, so read(8, 4) turns digits 8 to 11 into Data2.
    for (int i = from; i < from + n; ++i) value = value << 4 | digits[i];
    return value;
  };
  GUID guid;
  guid.Data1 = read(0, 8);
  guid.Data2 = static_cast<uint16_t>(read(8, 4));
  guid.Data3 = static_cast<uint16_t>(read(12, 4));
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(read(16 + 2 * i, 2));
  return guid;
}

GUID CEasyGuidText::ParseText(const char *text, int length) {
  // At most sizeof text_ - 1 bytes are taken and a NUL is added, so text need not be terminated.
  // This overwrites the last ToText result.
  const size_t n = text && length > 0 ? std::min<size_t>(length, sizeof text_ - 1) : 0;
  if (n) memcpy(text_, text, n);
  text_[n] = '\0';
  return Parse(text_);
}

void MD5Init(MD5Context *context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count = 0;
}

void MD5Update(MD5Context *context, const void *data, size_t length) {
  if (length == 0) return;
  const uint8_t *in = static_cast<const uint8_t *>(data);
  // count holds all bytes fed so far, so its remainder modulo 64 is how many bytes wait in buffer.
  const size_t used = context->count % 64;
  context->count += length;
  if (used > 0) {
    const size_t take = std::min(64 - used, length);
    memcpy(context->buffer + used, in, take);
    in += take;
    length -= take;
    // With 60 bytes buffered and 10 arriving, 4 complete the buffered block, which is hashed. No
    // whole block follows, and 6 bytes are buffered, matching count % 64 == 6.
    if (used + take < 64) return;
    TransformBlocks(context->state, context->buffer, 1);
  }
  TransformBlocks(context->state, in, length / 64);
  in += length / 64 * 64;
  if (length % 64) memcpy(context->buffer, in, length % 64);
}

void MD5Final(uint8_t digest[16], MD5Context *context) {
  // The bit length is taken before padding, since the padding updates count.
  const uint64_t bits = context->count * 8;
  uint8_t padding[72] = {0x80};
  const size_t used = context->count % 64;
  // The padding, 0x80 and then zeros, brings count to 56 modulo 64: it is 56 - used bytes, or 120
  // - used when fewer than 8 bytes remain in the block. With used 60 it pads 60 bytes, and at most
  // 64 are ever needed, within the 72-byte array.
  MD5Update(context, padding, (used < 56 ? 56 : 120) - used);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  // The 8-byte little-endian length completes the final block.
  MD5Update(context, length, sizeof length);
  memcpy(digest, context->state, 16);
  // The context is wiped, so it must be set up again with MD5Init before reuse.
  memset(context, 0, sizeof *context);
}

void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
  TransformBlocks(state, block, 1);
}

void MD5DigestText(const uint8_t digest[16], char text[33]) {
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kUpperHex[digest[i] >> 4];
    text[2 * i + 1] = kUpperHex[digest[i] & 15];
  }
  text[32] = '\0';
}

bool CEasyMD5::HashTo(const void *data, int64_t length, char *out) {
  // A length of zero is refused here, while Hash below accepts length 0 and gives the digest of
  // empty input.
  if (!data || length <= 0 || !out) return false;
  DigestText(data, static_cast<size_t>(length), out);
  return true;
}

const char *CEasyMD5::Hash(const void *data, int64_t length) {
  if (!data || length < 0) return nullptr;
  DigestText(data, static_cast<size_t>(length), text_);
  return text_;
}

bool CEasyMD5::HashFile(const char *path, char *out) {
  if (!path || !out) return false;
  // Read in blocks, not mapped: every page of a mapping costs a fault, and
  // faults are dear (on a virtual machine above all), while read copies out
  // of the page cache without one. Non-blocking, so a FIFO in the file's
  // place cannot hold the open.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // Only a regular file is hashed, so directories and devices are refused.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::unique_ptr<char[]> block(ok ? new (std::nothrow) char[kFileBlock] : nullptr);
  ok = ok && block;
  MD5Context context;
  MD5Init(&context);
  int64_t total = 0;
  while (ok) {
    const ssize_t n = read(fd, block.get(), kFileBlock);
    // read returns 0 at the end of the file. An error other than EINTR stops the loop, while EINTR
    // retries the read.
    if (n == 0) break;
    if (n > 0) {
      MD5Update(&context, block.get(), static_cast<size_t>(n));
      total += n;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  close(fd);
  // An empty file gives nothing, as HashTo does for no bytes.
  if (!ok || total == 0) return false;
  uint8_t digest[16];
  MD5Final(digest, &context);
  MD5DigestText(digest, out);
  return true;
}

const char *CEasyMD5::HashFile(const char *path) {
  return HashFile(path, text_) ? text_ : nullptr;
}

bool CEasyMD5::Check(const void *data, int64_t length, const char *expected) {
  char text[kTextSize];
  // The digest text is upper case, so an expected value in lower case never matches.
  return expected && HashTo(data, length, text) && strcmp(text, expected) == 0;
}

void Base64Encode(const void *data, size_t length, std::vector<char> &out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!data) length = 0;
  // Each started group of three bytes yields four characters. For the one byte "M" (0x4D) the
  // group is 0x4D0000, indices 19 and 16 give "TQ", and two '=' follow. out gets no terminating
  // NUL.
  out.resize((length + 2) / 3 * 4);
  const uint8_t *in = static_cast<const uint8_t *>(data);
  char *o = out.data();
  for (size_t i = 0; i < length; i += 3, o += 4) {
    const size_t left = length - i;
    const uint32_t group = uint32_t{in[i]} << 16 | (left > 1 ? uint32_t{in[i + 1]} << 8 : 0) |
                           (left > 2 ? in[i + 2] : 0);
    o[0] = kAlphabet[group >> 18];
    o[1] = kAlphabet[group >> 12 & 63];
    o[2] = left > 1 ? kAlphabet[group >> 6 & 63] : '=';
    o[3] = left > 2 ? kAlphabet[group & 63] : '=';
  }
}
