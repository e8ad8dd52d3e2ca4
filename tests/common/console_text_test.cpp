// The common library's console texts run inside a host whose stdout may be a
// full pipe nobody reads, or a pipe whose reader is gone: the calls that print
// them must neither wait nor die there, and a console that reads still gets
// the texts as they were. Each call runs many times in a forked child, more
// bytes than any stdio buffer holds, so a text written through stdout would
// have reached the pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/ipc_channel.h"
#include "common/mapped_file.h"
#include "common/md_text.h"
#include "common/str_buf.h"
#include "console_capture.h"
#include "temp_dir.h"

namespace console_text_test {
namespace {

constexpr int kCalls = 300;

struct TextCase {
  const char *name;
  // Makes the call kCalls times; the number of calls with the expected result.
  std::function<int(const std::string &dir)> calls;
  // How the console starts when it reads.
  std::string first_lines;
};

void PrintTo(const TextCase &c, std::ostream *out) {
  *out << c.name;
}

int IpcPosts(const std::string &) {
  CEasyIpcWriter writer;
  if (!writer.Create(("console-post-" + std::to_string(getpid())).c_str(), 0)) return -1;
  int posted = 0;
  for (int i = 0; i < kCalls; ++i) posted += writer.Post("request") ? 1 : 0;
  return posted;
}

// A second writer of a log another writer holds, as a second host sharing
// the working folder meets it at every line.
int HeldLogOpens(const std::string &dir) {
  CEasyMappedAppendFile holder;
  if (!holder.Open((dir + "/held.log").c_str(), false)) return -1;
  int refused = 0;
  for (int i = 0; i < kCalls; ++i) {
    CEasyMappedAppendFile second;
    refused += second.Open((dir + "/held.log").c_str(), false) ? 0 : 1;
  }
  return refused;
}

int MissingFileMaps(const std::string &dir) {
  int refused = 0;
  for (int i = 0; i < kCalls; ++i) {
    CEasyMappedFileRW file;
    refused += file.Open((dir + "/missing.bin").c_str(), false, 4, 0, -1) ? 0 : 1;
  }
  return refused;
}

int UnsupportedFieldTexts(const std::string &) {
  md::md_field field{};
  field.name = "value";
  field.type = md::TYPE_CLASS;
  field.type_name = "Thing";
  field.elem_size = 4;
  field.count = 1;
  const int32_t value = 7;
  int empty = 0;
  for (int i = 0; i < kCalls; ++i) {
    CEasyStrBuf buf;
    const char *text = md::fld_to_string(&value, &field, &buf);
    empty += text && *text == '\0' ? 1 : 0;
  }
  return empty;
}

class ConsoleTextTest : public testsupport::TempDirTest,
                        public testing::WithParamInterface<TextCase> {};

TEST_P(ConsoleTextTest, NeverWaitsOnNorDiesOfTheConsole) {
  const TextCase &c = GetParam();
  testsupport::ExpectCallsSurviveEveryConsole([&] { return c.calls(dir()); }, kCalls,
                                              c.first_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConsoleTextTest,
    testing::Values(TextCase{"ipc_post", IpcPosts, "pre semaphore: 0\n"},
                    TextCase{"held_log", HeldLogOpens, "fail to open file: "},
                    TextCase{"missing_mapped_file", MissingFileMaps,
                             "CEasyMappedFileRW -- failed to open file: "},
                    TextCase{"unsupported_field", UnsupportedFieldTexts,
                             "'md::fld_to_string' don't support: TYPE_CLASS, Thing, 13\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace console_text_test
