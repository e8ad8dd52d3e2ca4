// Text forms used throughout the system: GUIDs as 36-character texts, MD5
// digests as 32 upper-case hexadecimal digits, and base64.
//
// The MD5 text is a protocol value: peers compare it byte for byte, so it is
// always upper case and CEasyMD5::Check compares case-sensitively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/guid.h"

// A new GUID as upper-case text, for example "0F8A61B2-3C4D-4E5F-8A9B-0C1D2E3F4A5B".
// Empty when the system gives none.
std::string CreateGuidText();

// Writes and reads GUID texts "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX": Data1,
// Data2, Data3, then the eight bytes of Data4.
class CEasyGuidText {
 public:
  explicit CEasyGuidText(bool upper_case) : upper_(upper_case) {}

  // The text of the GUID in the object's case, held in the object until the
  // next call.
  const char *ToText(const GUID &guid);
  const char *Format(const GUID &guid) { return ToText(guid); }

  // Drops every '-' and reads the first 32 remaining characters as the
  // hexadecimal digits of Data1 (8), Data2 (4), Data3 (4) and the Data4 bytes
  // (8 pairs), in either case. A text that does not begin with 32 such digits
  // (short, empty, null, or with other characters among them) gives the
  // all-zero GUID; characters after the 32nd digit are ignored. GUID texts
  // arrive from peers, so the text is never read past its end.
  static GUID Parse(const char *text);
  // Parse of the first min(length, 39) characters of a counted text.
  GUID ParseText(const char *text, int length);

 private:
  bool upper_;
  char text_[40] = {};
};

// MD5 (RFC 1321) over 64-byte blocks; the words are 32-bit whatever the host.
struct MD5Context {
  uint32_t state[4];
  uint64_t count;      // bytes hashed so far
  uint8_t buffer[64];  // a partial block
};

void MD5Init(MD5Context *context);
void MD5Update(MD5Context *context, const void *data, size_t length);
// Pads, writes the 16 digest bytes and wipes the context.
void MD5Final(uint8_t digest[16], MD5Context *context);
// One block into the state.
void MD5Transform(uint32_t state[4], const uint8_t block[64]);
// The 32 upper-case hexadecimal digits of the digest and a NUL into text.
void MD5DigestText(const uint8_t digest[16], char text[33]);

class CEasyMD5 {
 public:
  // Size a caller's buffer needs for a digest text.
  static constexpr size_t kTextSize = 33;
  static constexpr size_t kFileBlock = size_t{256} << 10;

  // The MD5 text of the bytes into out (kTextSize bytes). False for null data,
  // a length of 0 or less, or a null buffer.
  static bool HashTo(const void *data, int64_t length, char *out);
  // The MD5 text of the bytes, held in the object until the next call. Null
  // for null data or a negative length; length 0 gives the digest of no bytes.
  const char *Hash(const void *data, int64_t length);
  // The MD5 text of the whole file, read in blocks of kFileBlock bytes. Null
  // for a missing or empty file, one that is no regular file, or a read error.
  const char *HashFile(const char *path);
  const char *HashFile(const std::string &path) { return HashFile(path.c_str()); }
  // The same into the caller's buffer (kTextSize bytes); false where the
  // other form gives null.
  static bool HashFile(const char *path, char *out);
  static bool HashFile(const std::string &path, char *out) { return HashFile(path.c_str(), out); }
  // HashTo of the bytes equals expected exactly (so expected must be upper case).
  static bool Check(const void *data, int64_t length, const char *expected);

 private:
  char text_[64] = {};
};

// Standard base64 (RFC 4648 alphabet, '=' padding) of the bytes into out:
// exactly 4 * ceil(length / 3) bytes, no line breaks, no NUL. Null data gives
// an empty vector.
void Base64Encode(const void *data, size_t length, std::vector<char> &out);
