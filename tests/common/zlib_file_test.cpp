/*
 * Exercises two groups of helpers: ZlibCompress and ZlibUncompress, which fill a vector from a
 * byte range in raw-deflate or gzip mode, and CEasyFile, which writes, sizes and reads files in
 * the fixture's folder. All data comes from seeded generators, so every run feeds the same bytes.
 * Decoding is tried on streams from the compress side, on zlib-format streams from a support
 * helper, and on damaged or oversized input, where a false return is the expected result. The file
 * tests check that safe writes leave only the target behind and keep or pick its mode.
 */
#include "common/zlib_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fifo_release.h"
#include "file_size_limit.h"
#include "temp_dir.h"
#include "zlib_stream.h"

namespace zlib_file_test {
namespace {

constexpr size_t kMiB = 0x100000;

// Copies the bytes, NULs included, into a string so results can be compared with ==.
std::string Text(const std::vector<char> &bytes) {
  return {bytes.begin(), bytes.end()};
}

// Mersenne Twister output cut to one char per byte; the same seed always gives the same bytes,
// which keeps failures reproducible.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Words, numbers and now and then a short binary run: compresses to a third
// or so, like the bodies the system sends.
std::string MixedData(size_t size, unsigned seed) {
  static const char *const kWords[] = {"module", "version", "update", "record", "<field>",
                                       "0x7f",   "server",  "path/",  "\r\n",   "md5"};
  std::mt19937 random(seed);
  std::string data;
  while (data.size() < size) {
    // Picks 0 to 9 add a word, 10 to 14 a number below 100000, and 15 an eight-byte random run, so
    // about one pick in sixteen is binary.
    const unsigned pick = random() % 16;
    if (pick < 10) {
      data += kWords[pick];
    } else if (pick < 15) {
      data += std::to_string(random() % 100000);
    } else {
      data += RandomBytes(8, random());
    }
    data += ' ';
  }
  // The last append can overshoot, so the text is cut back to exactly size bytes.
  data.resize(size);
  return data;
}

using testsupport::ZlibDeflate;

// EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
// value; on failure the test goes on with whatever out holds.
std::string Compress(const std::string &input, int mode) {
  std::vector<char> out;
  EXPECT_TRUE(ZlibCompress(input.data(), input.size(), mode, out));
  return Text(out);
}

// Returns only the success flag; result receives the output even when decoding fails, and the
// limit defaults to kZlibUncompressLimit.
bool Uncompress(const std::string &stream, int mode, std::string *result = nullptr,
                size_t limit = kZlibUncompressLimit) {
  std::vector<char> out;
  const bool ok = ZlibUncompress(stream.data(), stream.size(), mode, out, limit);
  if (result) *result = Text(out);
  return ok;
}

// ---- Compression -------------------------------------------------------------

TEST(Zlib, RoundTripsInBothModes) {
  struct Case {
    const char *name;
    std::string input;
  };
  const Case cases[] = {
      {"one byte", "x"},
      {"short incompressible", RandomBytes(40, 1)},
      {"100 bytes", MixedData(100, 2)},
      {"1 MiB of zeros", std::string(kMiB, '\0')},
      {"mixed MiBs", MixedData(3 * kMiB + 17, 3)},
      {"incompressible MiB", RandomBytes(kMiB, 4)},
  };
  for (const Case &c : cases) {
    for (int mode : {kZlibRawDeflate, kZlibGzip}) {
      SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
      std::vector<char> packed(10, 'j');  // old content is replaced
      ASSERT_TRUE(ZlibCompress(c.input.data(), c.input.size(), mode, packed));
      if (mode == kZlibGzip) {
        // A gzip member is at least a 10-byte header and an 8-byte trailer, and starts with the
        // magic bytes 1f 8b.
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
      }
      std::vector<char> unpacked(3, 'j');
      ASSERT_TRUE(ZlibUncompress(packed.data(), packed.size(), mode, unpacked));
      // EXPECT_TRUE on == rather than EXPECT_EQ keeps a mismatch from printing megabytes of data.
      EXPECT_TRUE(Text(unpacked) == c.input);
    }
  }
}

TEST(Zlib, StreamThatExpandsBeyondEightTimesNeedsGrowth) {
  const std::string zeros(kMiB, '\0');
  const std::string packed = Compress(zeros, kZlibRawDeflate);
  // Guards the premise: unless the packed stream is under one eighth of the output, the test would
  // not reach the growth path.
  ASSERT_LT(packed.size() * 8, zeros.size());
  std::string result;
  ASSERT_TRUE(Uncompress(packed, kZlibRawDeflate, &result));
  EXPECT_TRUE(result == zeros);
}

TEST(Zlib, EachModeReadsItsOwnStreams) {
  const std::string input = MixedData(5000, 5);
  const std::string gzip = Compress(input, kZlibGzip);
  const std::string raw = Compress(input, kZlibRawDeflate);
  // A zlib-format stream from the support helper, a form neither compress mode writes.
  const std::string zlib = ZlibDeflate(input, 15);
  struct Case {
    const char *name;
    const std::string &stream;
    int mode;
    bool decodes;
  };
  // Per the table, gzip mode and modes 0 and 7 decode zlib streams, raw mode reads only raw
  // deflate, and a raw or gzip stream fails in any mode but its own.
  const Case cases[] = {
      {"gzip", gzip, kZlibGzip, true}, {"gzip", gzip, kZlibRawDeflate, false},
      {"gzip", gzip, 0, false},        {"raw", raw, kZlibRawDeflate, true},
      {"raw", raw, kZlibGzip, false},  {"raw", raw, 0, false},
      {"zlib", zlib, 0, true},         {"zlib", zlib, 7, true},
      {"zlib", zlib, kZlibGzip, true}, {"zlib", zlib, kZlibRawDeflate, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " in mode " << c.mode);
    std::string result;
    EXPECT_EQ(Uncompress(c.stream, c.mode, &result), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(result, input);
    }
  }
}

TEST(Zlib, CompressRefusals) {
  const std::string big(kZlibCompressMaxInput + kMiB, 'a');
  std::vector<char> out;
  EXPECT_FALSE(ZlibCompress(nullptr, 10, kZlibRawDeflate, out));
  EXPECT_FALSE(ZlibCompress(big.data(), 0, kZlibRawDeflate, out));
  EXPECT_FALSE(ZlibCompress(big.data(), kZlibCompressMaxInput + 1, kZlibRawDeflate, out));
  EXPECT_FALSE(ZlibCompress(big.data(), big.size(), kZlibGzip, out));
  // Mode 0 decodes zlib streams but is not a compress mode, so the two functions accept different
  // mode sets.
  for (int mode : {0, 2, 4, -1}) {
    SCOPED_TRACE(mode);
    EXPECT_FALSE(ZlibCompress(big.data(), 100, mode, out));
  }
  ASSERT_TRUE(ZlibCompress(big.data(), kZlibCompressMaxInput, kZlibGzip, out));
  std::string result;
  ASSERT_TRUE(Uncompress(Text(out), kZlibGzip, &result));
  EXPECT_EQ(result.size(), kZlibCompressMaxInput);
}

TEST(Zlib, DamagedStreamsFail) {
  const std::string input = MixedData(300 * 1024, 6);
  const std::string gzip = Compress(input, kZlibGzip);
  const std::string raw = Compress(input, kZlibRawDeflate);
  const std::string zlib = ZlibDeflate(input, 15);
  // Takes the stream by value and XORs one byte with 0x55, changing four of its bits, so only the
  // copy is damaged.
  const auto flipped = [](std::string stream, size_t at) {
    stream[at] = static_cast<char>(stream[at] ^ 0x55);
    return stream;
  };
  struct Case {
    const char *name;
    std::string stream;
    int mode;
  };
  // To pass, the decoder must fail on every truncation, every flipped byte and any trailing junk,
  // so the stream has to end exactly at the input's end. Flipping at size - 6 hits the CRC-32,
  // which fills the first four of the gzip trailer's last eight bytes. The preset-dictionary
  // stream fails because ZlibUncompress takes no dictionary.
  const Case cases[] = {
      {"gzip without its last byte", gzip.substr(0, gzip.size() - 1), kZlibGzip},
      {"gzip without its trailer", gzip.substr(0, gzip.size() - 8), kZlibGzip},
      {"gzip cut in half", gzip.substr(0, gzip.size() / 2), kZlibGzip},
      {"gzip header only", gzip.substr(0, 10), kZlibGzip},
      {"raw without its last byte", raw.substr(0, raw.size() - 1), kZlibRawDeflate},
      {"raw cut in half", raw.substr(0, raw.size() / 2), kZlibRawDeflate},
      {"zlib without its last byte", zlib.substr(0, zlib.size() - 1), 0},
      {"gzip with a flipped byte", flipped(gzip, gzip.size() / 2), kZlibGzip},
      {"gzip with a flipped checksum", flipped(gzip, gzip.size() - 6), kZlibGzip},
      {"zlib with a flipped byte", flipped(zlib, zlib.size() / 2), 0},
      {"gzip with trailing garbage", gzip + "junk", kZlibGzip},
      {"raw with trailing garbage", raw + "junk", kZlibRawDeflate},
      {"zlib with trailing garbage", zlib + "junk", 0},
      {"random bytes as raw", RandomBytes(1000, 7), kZlibRawDeflate},
      {"random bytes as gzip", RandomBytes(1000, 7), kZlibGzip},
      {"random bytes as zlib", RandomBytes(1000, 7), 0},
      {"zlib needing a preset dictionary", ZlibDeflate(input, 15, "module version"), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Uncompress(c.stream, c.mode));
  }
  std::vector<char> out;
  // Null input and zero length fail as well, as on the compress side.
  EXPECT_FALSE(ZlibUncompress(nullptr, 10, kZlibGzip, out));
  EXPECT_FALSE(ZlibUncompress(gzip.data(), 0, kZlibGzip, out));
}

TEST(Zlib, OutputLimit) {
  const std::string zeros(kMiB, '\0');
  const std::string packed = Compress(zeros, kZlibGzip);
  // The limit is inclusive: output of exactly limit bytes succeeds, one byte less fails.
  EXPECT_TRUE(Uncompress(packed, kZlibGzip, nullptr, kMiB));
  EXPECT_FALSE(Uncompress(packed, kZlibGzip, nullptr, kMiB - 1));

  // A small stream of 64 MiB of zeros stops at the limit and never holds more.
  z_stream z{};
  // Window bits -15 make zlib write raw deflate, the form decoded below in raw mode; level 9 keeps
  // the 64 MiB of zeros small enough for the 256 KiB output string.
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string bomb(256 * 1024, '\0');
  z.next_out = reinterpret_cast<Bytef *>(bomb.data());
  z.avail_out = static_cast<uInt>(bomb.size());
  // Feeds the same MiB of zeros 64 times; only the last call finishes the stream and must report
  // Z_STREAM_END, the others Z_OK.
  for (int i = 0; i < 64; ++i) {
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    ASSERT_EQ(deflate(&z, i == 63 ? Z_FINISH : Z_NO_FLUSH), i == 63 ? Z_STREAM_END : Z_OK);
  }
  // total_out counts the bytes deflate wrote, so the string is trimmed to the stream.
  bomb.resize(z.total_out);
  deflateEnd(&z);

  const size_t limit = 4 * kMiB;
  std::vector<char> out;
  EXPECT_FALSE(ZlibUncompress(bomb.data(), bomb.size(), kZlibRawDeflate, out, limit));
  // Capacity rather than size shows the vector never reserved past the 4 MiB limit while decoding
  // a 64 MiB stream.
  EXPECT_LE(out.capacity(), limit);
}

// ---- Files -------------------------------------------------------------------

class EasyFile : public testsupport::TempDirTest {
 protected:
  // Binary mode writes the bytes untranslated; the temporary stream flushes and closes at the end
  // of the statement.
  static void Put(const char *name, const std::string &bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  // Lists the working directory, which is the fixture's folder, so a leftover temporary from a
  // safe write would show up.
  static std::set<std::string> Entries() {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(".")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  static mode_t Mode(const char *path) {
    struct stat st;
    // Keeps the permission bits together with setuid, setgid and sticky; 0 stands for a path that
    // cannot be stat'ed.
    return stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(EasyFile, PlainWriteCreatesAndReplacesTheWholeFile) {
  CEasyFile file("target");
  // 22 is the exact length of the text, so no NUL is written.
  ASSERT_TRUE(file.Write("a longer first content", 22, false));
  EXPECT_EQ(testsupport::ReadFile("target"), "a longer first content");
  // The shorter second write must truncate, leaving no tail of the first content.
  ASSERT_TRUE(file.Write("short", 5, false));
  EXPECT_EQ(testsupport::ReadFile("target"), "short");
  EXPECT_EQ(file.GetSize(), 5);
  // A null buffer with a nonzero length fails and creates no file.
  EXPECT_FALSE(CEasyFile(dir() + "/other").Write(nullptr, 4, false));
  EXPECT_FALSE(std::filesystem::exists("other"));
}

TEST_F(EasyFile, SafeWriteReplacesKeepsTheModeAndLeavesOnlyTheTarget) {
  Put("target", "old content that is longer");
  // An unusual mode, so keeping it can be told apart from any default.
  ASSERT_EQ(chmod("target", 0751), 0);
  const std::string bytes = MixedData(100000, 8);
  CEasyFile file(dir() + "/target");
  ASSERT_TRUE(file.Write(bytes.data(), bytes.size(), true));
  EXPECT_TRUE(testsupport::ReadFile("target") == bytes);
  EXPECT_EQ(Mode("target"), 0751u);
  // No temporary file from the safe write is left beside the target.
  EXPECT_EQ(Entries(), std::set<std::string>{"target"});

  // A new target works the same way.
  ASSERT_TRUE(CEasyFile("fresh").Write("new", 3, true));
  EXPECT_EQ(testsupport::ReadFile("fresh"), "new");
  EXPECT_EQ(Entries(), (std::set<std::string>{"target", "fresh"}));
}

TEST_F(EasyFile, SafeWriteGivesANewFileTheModeOfItsContent) {
  // A new file gets 0755 when its bytes start with the ELF magic or with #!, and 0644 otherwise,
  // including content too short to hold either mark.
  const struct {
    const char *name;
    std::string bytes;
    unsigned mode;
  } cases[] = {
      {"elf",
       std::string("\x7f"
                   "ELF\x02\x01",
                   6),
       0755u},
      {"script", "#!/bin/sh\nexit 0\n", 0755u},
      {"data", "plain text", 0644u},
      {"short", "#", 0644u},
      {"empty", "", 0644u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(CEasyFile(c.name).Write(c.bytes.data(), c.bytes.size(), true));
    EXPECT_EQ(Mode(c.name), c.mode);
  }
  // A plain write leaves an existing file's mode alone.
  Put("kept", "x");
  ASSERT_EQ(chmod("kept", 0600), 0);
  ASSERT_TRUE(
      CEasyFile("kept").Write("\x7f"
                              "ELF",
                              4, false));
  EXPECT_EQ(Mode("kept"), 0600u);
}

TEST_F(EasyFile, FailedSafeWriteLeavesTheTargetWhole) {
  const std::string old(1000, 'o');
  Put("target", old);
  const std::string bytes(64 * 1024, 'n');
  {
    // The limit object lives only inside these braces, so the checks after them run without it.
    testsupport::FileSizeLimit limit(4096);
    EXPECT_FALSE(CEasyFile("target").Write(bytes.data(), bytes.size(), true));
  }
  // The failed safe write left the old bytes in place and no temporary behind.
  EXPECT_EQ(testsupport::ReadFile("target"), old);
  EXPECT_EQ(Entries(), std::set<std::string>{"target"});

  {
    testsupport::FileSizeLimit limit(4096);
    // A plain write under the same limit also fails; what it leaves in the target is not checked.
    EXPECT_FALSE(CEasyFile("target").Write(bytes.data(), bytes.size(), false));
  }

  // A folder in the target's place cannot be replaced either.
  ASSERT_EQ(mkdir("folder", 0755), 0);
  EXPECT_FALSE(CEasyFile("folder").Write("x", 1, true));
  EXPECT_EQ(Entries(), (std::set<std::string>{"target", "folder"}));
  // The folder stays empty, so the failed safe write put no temporary inside it either.
  EXPECT_TRUE(std::filesystem::is_empty("folder"));
}

// Temporary names are told apart by their exact form, nothing looser.
TEST(SafeWriteTempName, OnlyTheExactFormIsATemporary) {
  const std::string made = NewSafeWriteTempPath("some/folder/");
  ASSERT_EQ(made.rfind("some/folder/", 0), 0u);
  // The folder prefix is 12 characters long, so this leaves the bare temporary name.
  const std::string name = made.substr(12);
  EXPECT_TRUE(IsSafeWriteTempName(name)) << name;
  // Two calls in a row must give different paths.
  EXPECT_NE(NewSafeWriteTempPath("some/folder/"), made);
  // The name starts with a 36-character GUID text; each variant below changes its case, suffix or
  // length, or replaces its ninth character with '_', and must be rejected.
  const std::string guid = name.substr(0, 36);
  std::string lower = name;
  // Since name itself is accepted, rejecting lower shows both that the generated name holds
  // upper-case letters and that the check is case-sensitive.
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const std::string &other :
       {guid, guid + ".QZTMP", guid + ".qztmp.bak", "x" + name, name.substr(1), lower,
        std::string("notes.qztmp"), guid.substr(0, 8) + "_" + guid.substr(9) + ".qztmp",
        std::string(".qztmp")}) {
    EXPECT_FALSE(IsSafeWriteTempName(other)) << other;
  }
}

TEST_F(EasyFile, CreateAndWriteMakesMissingFolders) {
  for (bool safe : {false, true}) {
    SCOPED_TRACE(safe);
    const std::string path = std::string(safe ? "s" : "p") + "/b/c/empty.bak";
    EXPECT_FALSE(CEasyFile(path).Write(nullptr, 0, safe));  // Write makes no folders
    CEasyFile file(path);
    // CreateAndWrite makes the missing folders first, and a null buffer with length 0 yields an
    // empty file, unlike the null buffer with length 4 above.
    ASSERT_TRUE(file.CreateAndWrite(nullptr, 0, safe));
    EXPECT_EQ(file.GetSize(), 0);
    ASSERT_TRUE(CEasyFile(path + "2").CreateAndWrite("data", 4, safe));
    EXPECT_EQ(testsupport::ReadFile(path + "2"), "data");
  }
  // A regular file where a folder should be.
  Put("blocker", "x");
  // A path part that is a regular file stops folder creation, and the call fails.
  EXPECT_FALSE(CEasyFile("blocker/sub/file").CreateAndWrite("data", 4, false));
}

TEST_F(EasyFile, Sizes) {
  // -1 stands for a path that holds no regular file, whether missing or a folder.
  EXPECT_EQ(CEasyFile("missing").GetSize(), -1);
  ASSERT_EQ(mkdir("folder", 0755), 0);
  EXPECT_EQ(CEasyFile("folder").GetSize(), -1);
  Put("five", "12345");
  EXPECT_EQ(CEasyFile(std::string("five")).GetSize(), 5);
  const int fd = open("five", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // GetHandleSize works on an open descriptor; -1 as a descriptor gives -1.
  EXPECT_EQ(CEasyFile::GetHandleSize(fd), 5);
  close(fd);
  EXPECT_EQ(CEasyFile::GetHandleSize(-1), -1);
}

TEST_F(EasyFile, ReadAllTakesOnlyAWholeRegularFile) {
  std::vector<char> out = {'s', 't', 'a', 'l', 'e'};
  // out is emptied even on failure, so stale bytes never survive a failed read.
  EXPECT_FALSE(CEasyFile("missing").ReadAll(out));
  EXPECT_TRUE(out.empty());

  out = {'s'};
  ASSERT_EQ(mkdir("folder", 0755), 0);
  EXPECT_FALSE(CEasyFile("folder").ReadAll(out));
  EXPECT_TRUE(out.empty());

  // Over two blocks of 16 KiB, with a last block that is not full.
  const std::string big = RandomBytes(2 * 16384 + 123, 7);
  Put("big", big);
  ASSERT_TRUE(CEasyFile("big").ReadAll(out));
  EXPECT_EQ(Text(out), big);

  Put("empty", "");
  out = {'s'};
  // An empty regular file is a success with an empty vector.
  EXPECT_TRUE(CEasyFile("empty").ReadAll(out));
  EXPECT_TRUE(out.empty());
}

// No writer ever comes: a blocking open would wait for good.
TEST_F(EasyFile, AFifoWithoutAWriterIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo("lonely", 0600), 0);
  std::vector<char> out = {'s'};
  bool read = true;
  // A true result from WaitedOnFifo means the call waited, as the failure message says.
  EXPECT_FALSE(testsupport::WaitedOnFifo("lonely", [&] {
    read = CEasyFile("lonely").ReadAll(out);
  })) << "ReadAll waited for a writer";
  EXPECT_FALSE(read);
  EXPECT_TRUE(out.empty());
  int64_t size = 0;
  EXPECT_FALSE(testsupport::WaitedOnFifo("lonely", [&] { size = CEasyFile("lonely").GetSize(); }))
      << "GetSize waited for a writer";
  // GetSize also reports -1 for a fifo, as for a folder.
  EXPECT_EQ(size, -1);
}

TEST_F(EasyFile, ReadAllRefusesWhatIsNoRegularFile) {
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  // Held open read-write, the fifo has a writer, so opening it for reading does not block and the
  // refusal must come from its file type.
  const int keep_open = open("pipe", O_RDWR | O_CLOEXEC);  // so opening it does not block
  ASSERT_GE(keep_open, 0);
  std::vector<char> out = {'s'};
  EXPECT_FALSE(CEasyFile("pipe").ReadAll(out));
  EXPECT_TRUE(out.empty());
  close(keep_open);
}

}  // namespace
}  // namespace zlib_file_test
