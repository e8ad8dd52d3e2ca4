/*
 * Tests the MD5, GUID text and base64 helpers against published vectors and their edge cases. MD5
 * is checked through the one-call Hash, the static HashTo and Check, which use upper-case text,
 * and the streaming MD5Init/MD5Update/MD5Final context fed in uneven pieces. File hashing must
 * match hashing the same bytes in memory. GUID tests round-trip CEasyGuidText's formatting and
 * parsing, where malformed text yields the all-zero GUID, and compare plat::GuidFromUuidBytes with
 * libuuid's own text.
 */
#include "common/guid_md5_base64.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/guid_source.h"
#include "temp_dir.h"

namespace guid_md5_base64_test {
namespace {

// Goes through unsigned char because toupper on a negative char value is undefined.
std::string Upper(std::string text) {
  for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

bool SameGuid(const GUID &a, const GUID &b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// ---- MD5 ---------------------------------------------------------------------

struct Md5Case {
  std::string input;
  const char *digest;  // as RFC 1321 prints it, lower case
};

// Inputs are std::string, so the length comes from size() and the empty case still passes non-null
// data, which matters because Hash refuses null data.
const Md5Case kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321SuiteInUpperCase) {
  for (const Md5Case &c : kRfc1321Suite) {
    SCOPED_TRACE(c.input);
    // Every CEasyMD5 path gives upper-case text, so the lower-case vector is converted once per
    // case.
    const std::string expected = Upper(c.digest);
    CEasyMD5 md5;
    const char *text = md5.Hash(c.input.data(), static_cast<int64_t>(c.input.size()));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, expected);
    if (c.input.empty()) continue;  // HashTo and Check refuse no bytes
    // out is sized by kTextSize and read back as a NUL-terminated string.
    char out[CEasyMD5::kTextSize];
    ASSERT_TRUE(CEasyMD5::HashTo(c.input.data(), static_cast<int64_t>(c.input.size()), out));
    EXPECT_EQ(std::string(out), expected);
    EXPECT_TRUE(
        CEasyMD5::Check(c.input.data(), static_cast<int64_t>(c.input.size()), expected.c_str()));
    // Peers compare the text byte for byte: the lower-case digest is another text.
    EXPECT_FALSE(CEasyMD5::Check(c.input.data(), static_cast<int64_t>(c.input.size()), c.digest));
  }
}

TEST(Md5, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  // One million 'a' is the widely published long MD5 test; feeding it in
  // uneven pieces crosses every partial-block case of the context.
  const std::string million(1000000, 'a');
  // Sizes sit on either side of 56 and 64, where MD5 pads and closes a 64-byte block, plus one
  // piece that is the whole input.
  const size_t piece_sizes[] = {1, 3, 55, 56, 63, 64, 65, 127, 128, 4097, 1000000};
  for (size_t piece : piece_sizes) {
    SCOPED_TRACE(piece);
    MD5Context context;
    MD5Init(&context);
    for (size_t at = 0; at < million.size(); at += piece) {
      // The last piece is clipped by std::min: with piece 3, the final call starts at 999999 and
      // takes 1 byte.
      MD5Update(&context, million.data() + at, std::min(piece, million.size() - at));
    }
    uint8_t digest[16];
    MD5Final(digest, &context);
    char text[33];
    MD5DigestText(digest, text);
    EXPECT_STREQ(text, "7707D6AE4E027C70EEA2A935C2296F21");
  }
}

TEST(Md5, LengthRules) {
  const char data[] = "abc";
  const char *kEmptyDigest = "D41D8CD98F00B204E9800998ECF8427E";
  // Prefilled so the check below shows that failed calls leave out untouched.
  char out[CEasyMD5::kTextSize] = "untouched";

  EXPECT_FALSE(CEasyMD5::HashTo(data, 0, out));
  EXPECT_FALSE(CEasyMD5::HashTo(data, -1, out));
  EXPECT_FALSE(CEasyMD5::HashTo(nullptr, 3, out));
  EXPECT_FALSE(CEasyMD5::HashTo(data, 3, nullptr));
  EXPECT_STREQ(out, "untouched");

  CEasyMD5 md5;
  // Hash, unlike HashTo, accepts zero bytes and gives the empty-input digest, while a negative
  // length or null data gives null.
  EXPECT_STREQ(md5.Hash(data, 0), kEmptyDigest);
  EXPECT_EQ(md5.Hash(data, -1), nullptr);
  EXPECT_EQ(md5.Hash(nullptr, 0), nullptr);

  // Check refuses zero bytes even when the given text is the empty-input digest.
  EXPECT_FALSE(CEasyMD5::Check(data, 0, kEmptyDigest));
  EXPECT_FALSE(CEasyMD5::Check(data, 3, nullptr));
}

class Md5File : public testsupport::TempDirTest {
 protected:
  // Relative names land in dir(), as the test that reads big.bin by both an absolute and a
  // relative path relies on.
  static void Put(const char *name, const std::string &bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
};

TEST_F(Md5File, MissingEmptyAndFolderGiveNothing) {
  Put("empty", "");
  ASSERT_EQ(mkdir("folder", 0755), 0);
  // An empty file gives nothing as well, unlike Hash, which digests zero bytes.
  for (const char *path : {"missing", "empty", "folder"}) {
    SCOPED_TRACE(path);
    CEasyMD5 md5;
    EXPECT_EQ(md5.HashFile(path), nullptr);
    char out[CEasyMD5::kTextSize];
    EXPECT_FALSE(CEasyMD5::HashFile(path, out));
  }
}

TEST_F(Md5File, FileLargerThanOneViewEqualsHashOfItsBytes) {
  std::mt19937 random(7);
  // 3 * 0x100000 + 123 bytes, so the file ends partway into a fourth 0x100000-byte stretch.
  std::string bytes(3 * 0x100000 + 123, '\0');
  for (char &c : bytes) c = static_cast<char>(random());
  Put("big.bin", bytes);

  CEasyMD5 md5;
  const std::string expected = md5.Hash(bytes.data(), static_cast<int64_t>(bytes.size()));
  // The member HashFile gets an absolute path and the static one a relative path; both must match
  // the in-memory digest.
  const char *text = md5.HashFile(dir() + "/big.bin");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text, expected);

  char out[CEasyMD5::kTextSize];
  ASSERT_TRUE(CEasyMD5::HashFile("big.bin", out));
  EXPECT_EQ(std::string(out), expected);
}

// ---- GUID text ---------------------------------------------------------------

const GUID kSample = {0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

TEST(GuidText, ToTextInBothCases) {
  CEasyGuidText upper(true);
  CEasyGuidText lower(false);
  EXPECT_STREQ(upper.ToText(kSample), "0123ABCD-4567-89EF-FEDC-BA9876543210");
  EXPECT_STREQ(upper.Format(kSample), "0123ABCD-4567-89EF-FEDC-BA9876543210");
  EXPECT_STREQ(lower.ToText(kSample), "0123abcd-4567-89ef-fedc-ba9876543210");
  // Leading zeros are kept in every group.
  const GUID small = {1, 2, 3, {0, 0, 0, 0, 0, 0, 0, 4}};
  EXPECT_STREQ(upper.ToText(small), "00000001-0002-0003-0000-000000000004");
}

TEST(GuidText, ParseAcceptsEitherCaseAndAnyDashes) {
  const char *texts[] = {
      "0123ABCD-4567-89EF-FEDC-BA9876543210",
      "0123abcd-4567-89ef-fedc-ba9876543210",
      "0123abcd456789effedcba9876543210",
      "0123AbCd-4567-89eF--FEDC-BA98-7654-3210",
      "-0123ABCD4567-89EFFEDCBA9876543210-",
      // A longer text uses its first 32 digits.
      "0123ABCD-4567-89EF-FEDC-BA9876543210-FFFF",
      "0123ABCD-4567-89EF-FEDC-BA9876543210 trailing words",
  };
  // Parse skips dashes anywhere and takes the first 32 hex digits, so every text above reads as
  // kSample.
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(SameGuid(CEasyGuidText::Parse(text), kSample));
  }
}

TEST(GuidText, MalformedTextsGiveTheZeroGuid) {
  // Each text runs out of hex digits, or hits another character, before 32 digits are counted.
  const char *texts[] = {
      "",
      "-",
      "0123ABCD-4567-89EF-FEDC-BA987654321",     // 31 digits
      "0123ABCD-4567-89EF-FEDC-BA987654321G",    // a non-hex 32nd digit
      "{0123ABCD-4567-89EF-FEDC-BA9876543210}",  // braces are not digits
      "0123ABCD 4567 89EF FEDC BA9876543210",
      "0x0123ABCD-4567-89EF-FEDC-BA98765432",
  };
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(SameGuid(CEasyGuidText::Parse(text), GUID{}));
  }
  EXPECT_TRUE(SameGuid(CEasyGuidText::Parse(nullptr), GUID{}));
}

TEST(GuidText, ParseTextReadsOnlyTheCountedCharacters) {
  // No NUL after the 36 characters: only the count bounds the text.
  char unterminated[64];
  // The 'F' filler is hex, so with a count of 20 an over-read would find 32 digits and give a
  // non-zero GUID.
  memset(unterminated, 'F', sizeof unterminated);
  memcpy(unterminated, "0123abcd-4567-89ef-fedc-ba9876543210", 36);
  CEasyGuidText parser(true);
  EXPECT_TRUE(SameGuid(parser.ParseText(unterminated, 36), kSample));
  EXPECT_TRUE(SameGuid(parser.ParseText(unterminated, 20), GUID{}));
  EXPECT_TRUE(SameGuid(parser.ParseText(unterminated, 0), GUID{}));
  EXPECT_TRUE(SameGuid(parser.ParseText(unterminated, -5), GUID{}));
  EXPECT_TRUE(SameGuid(parser.ParseText(nullptr, 36), GUID{}));
  // At most 39 characters are taken: 32 digits behind 8 dashes do not all fit.
  const char dashes[] = "--------0123ABCD456789EFFEDCBA9876543210";
  // With eight leading dashes the 39-character cap ends after 31 digits, so the result is zero;
  // one dash fewer fits all 32.
  EXPECT_TRUE(SameGuid(parser.ParseText(dashes, sizeof dashes - 1), GUID{}));
  EXPECT_TRUE(SameGuid(parser.ParseText(dashes + 1, sizeof dashes - 2), kSample));
}

TEST(GuidText, CreatedTextsAreDistinctUpperCaseAndSurviveParsing) {
  std::set<std::string> seen;
  CEasyGuidText upper(true);
  for (int i = 0; i < 200; ++i) {
    const std::string text = CreateGuidText();
    SCOPED_TRACE(text);
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text, Upper(text));
    // Parsing and reformatting in upper case must reproduce the created text exactly.
    EXPECT_EQ(upper.ToText(CEasyGuidText::Parse(text.c_str())), text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(GuidText, UuidBytesReadLikeTheCanonicalUuidText) {
  uuid_t fixed;
  // Bytes 0 to 15 in order must print as 00010203-0405-0607-..., so the first three groups read
  // the uuid bytes big-endian.
  for (int i = 0; i < 16; ++i) fixed[i] = static_cast<unsigned char>(i);
  CEasyGuidText upper(true);
  EXPECT_STREQ(upper.ToText(plat::GuidFromUuidBytes(fixed)),
               "00010203-0405-0607-0809-0A0B0C0D0E0F");

  for (int i = 0; i < 20; ++i) {
    uuid_t bytes;
    uuid_generate(bytes);
    char canonical[37];
    uuid_unparse_upper(bytes, canonical);
    EXPECT_STREQ(upper.ToText(plat::GuidFromUuidBytes(bytes)), canonical);
  }
}

// ---- base64 ------------------------------------------------------------------

TEST(Base64, Rfc4648VectorsAndHighBytes) {
  struct Case {
    std::string input;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Bytes above 0x7F must not be sign-extended into the index.
      {"\xFF\xFE\xFD", "//79"},
      {"\xFB\xFF", "+/8="},
      {std::string(1, '\0'), "AA=="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.encoded);
    // Filled with 50 '#' so any leftover content would show after the encoded text.
    std::vector<char> out(50, '#');  // old content is replaced
    Base64Encode(c.input.data(), c.input.size(), out);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.encoded);
  }
}

TEST(Base64, NullDataGivesNothing) {
  std::vector<char> out = {'x'};
  // Null data with a nonzero length still empties out, which held 'x' before.
  Base64Encode(nullptr, 5, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace guid_md5_base64_test
