// The framework's console texts outside its logs (the XML layer's errors,
// the metadata manager's duplicate note, the lock factory's unmatched choice)
// run inside a host whose stdout may be a full pipe nobody reads, or a pipe
// whose reader is gone: the calls must neither wait nor die there, and a
// console that reads still gets the texts as they were. Each call runs many
// times in a forked child, more bytes than any stdio buffer holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "console_capture.h"
#include "md_packages/test_pkg.h"
#include "strova/lock_factory.h"
#include "strova/metadata.h"
#include "strova_root.h"
#include "test_clock.h"
#include "xml_events.h"
#include "xml_parser.h"

namespace console_text_test {
namespace {

constexpr int kCalls = 300;

// Takes every event and keeps nothing.
class NoSink final : public IXmlEventSink {
 public:
  void OnOpenName(const char *) override {}
  void OnCloseName(const char *) override {}
  void OnAttributeName(const char *) override {}
  void OnAttributeValue(const char *, int) override {}
  void OnText(const char *, int) override {}
  void OnCData(const char *, int) override {}
  void OnElementEnd() override {}
};

struct TextCase {
  const char *name;
  // Makes the call kCalls times; the number of calls with the expected result.
  std::function<int()> calls;
  // How the console starts when it reads.
  std::string first_lines;
};

void PrintTo(const TextCase &c, std::ostream *out) {
  *out << c.name;
}

int BrokenDocuments() {
  if (!BuildLrEngine(nullptr)) return -1;
  const std::string doc = "<a>x & y</a>";
  int refused = 0;
  for (int i = 0; i < kCalls; ++i) {
    NoSink sink;
    refused += easy_xml_syn(doc.data(), static_cast<int>(doc.size()), nullptr, &sink) ? 0 : 1;
  }
  return refused;
}

int BadEscapes() {
  int cut = 0;
  for (int i = 0; i < kCalls; ++i) {
    std::string text = "a&b";
    cut += XmlUnescape(text.data(), static_cast<int>(text.size())) == 0 ? 1 : 0;
  }
  return cut;
}

int DuplicatePackages() {
  CStrovaRoot root(testsupport::MakeTestClock().owner);
  IMetaDataManager *manager = root.GetMetaDataManager();
  if (!manager || !manager->RegisterPackage(&test_pkg::package())) return -1;
  int refused = 0;
  for (int i = 0; i < kCalls; ++i)
    refused += manager->RegisterPackage(&test_pkg::package()) ? 0 : 1;
  return refused;
}

int UnmatchedLockChoices() {
  CStrovaRoot root(testsupport::MakeTestClock().owner);
  ILockFactory *locks = root.GetLockFactory();
  if (!locks) return -1;
  LockCheckSpec choice{};
  snprintf(choice.name, sizeof choice.name, "nowhere");
  choice.flags = LOCK_SPEC_BY_NAME;
  int refused = 0;
  for (int i = 0; i < kCalls; ++i)
    refused += locks->EnableDeadLockCheck(&choice, 1, nullptr) ? 0 : 1;
  return refused;
}

class ConsoleTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(ConsoleTextTest, NeverWaitsOnNorDiesOfTheConsole) {
  const TextCase &c = GetParam();
  testsupport::ExpectCallsSurviveEveryConsole(c.calls, kCalls, c.first_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConsoleTextTest,
    testing::Values(
        TextCase{"broken_document", BrokenDocuments,
                 "easy_xml_lexer: parse xml error\neasy_xml_syn: parse xml failed\n"},
        TextCase{"bad_escape", BadEscapes, "\nleft len = 2\n"},
        TextCase{"duplicate_package", DuplicatePackages,
                 "CMetaDataManager::RegisterPackage - duplicate package register 'test_pkg'\n"},
        TextCase{"unmatched_lock_choice", UnmatchedLockChoices,
                 "can't find lock when enable dead lock, lock data: ptr = 0, name = nowhere, "
                 "mask = 1\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace console_text_test
