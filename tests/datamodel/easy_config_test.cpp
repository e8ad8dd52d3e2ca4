// The record configuration holder: which loads it takes, that a refused load
// leaves the held record and the XML object's result alone, and files it saves
// reading back whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "common/paths.h"
#include "easy_config.h"
#include "md_packages/qz_protocol.h"
#include "md_packages/qz_updater.h"
#include "md_round_trip.h"
#include "temp_dir.h"

namespace easy_config_test {
namespace {

using Feature = CEasyConfig<QZVerionFeature>;

// The start-up prototype the holders clone.
IEasyXML *Prototype() {
  static const std::unique_ptr<IEasyXML> prototype = NewXml();
  return prototype.get();
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Equal field by field, as the descriptors see them.
std::vector<std::string> Differences(const QZVerionFeature &want, const QZVerionFeature &got) {
  return testsupport::MdRoundTrip(AllPackages())
      .Compare(md::class_of<QZVerionFeature>(), &want, &got);
}

// A notice with every field set, modules in both vectors, and bind bytes
// that the byte rule has to escape.
QZVerionFeature FilledNotice(int seed) {
  QZVerionFeature notice;
  EXPECT_EQ(
      testsupport::MdRoundTrip(AllPackages()).Fill(md::class_of<QZVerionFeature>(), &notice, seed),
      std::vector<std::string>{});
  for (char c : {'\0', '&', '"', '<', '\x01', '\x7f', '\x80', '\xff', '\t'}) {
    notice.vec_version_bind.push_back(c);
  }
  return notice;
}

template <class R>
std::string DocumentOf(const R &record) {
  return XmlText(md::class_of<R>(), &record, true);
}

class EasyConfigTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override { ASSERT_NE(Prototype(), nullptr); }

  // A file holding `notice`, written by a holder as the programs write them.
  static void SaveNotice(const std::string &path, const QZVerionFeature &notice) {
    Feature writer("QZVerionFeature", Prototype(), Root());
    writer.GetRecord() = notice;
    ASSERT_TRUE(writer.SaveFile(path.c_str(), true, true));
  }
};

TEST_F(EasyConfigTest, HolderWorksOnItsOwnCloneOfThePrototype) {
  Feature holder("QZVerionFeature", Prototype(), Root());
  ASSERT_NE(holder.GetXml(), nullptr);
  EXPECT_NE(holder.GetXml(), Prototype());
  EXPECT_STREQ(holder.GetTypeName(), "QZVerionFeature");
  EXPECT_EQ(holder.GetRoot(), Root());
  EXPECT_STREQ(holder.GetPath(), "");
  EXPECT_EQ(Differences(QZVerionFeature{}, holder.GetRecord()), std::vector<std::string>{});
}

// The static build's root hands out no XML factory: without a prototype the
// holder has no XML object and every operation fails quietly.
TEST_F(EasyConfigTest, WithoutAnXmlObjectEveryOperationFails) {
  ASSERT_EQ(Root()->GetEasyXMLFactory(), nullptr);
  SaveNotice("notice.xml", FilledNotice(1));
  for (IStrovaRoot *root : {Root(), static_cast<IStrovaRoot *>(nullptr)}) {
    Feature holder("QZVerionFeature", nullptr, root);
    EXPECT_EQ(holder.GetXml(), nullptr);
    EXPECT_FALSE(holder.LoadFile("notice.xml"));
    EXPECT_FALSE(holder.LoadText(testsupport::ReadFile("notice.xml").c_str(), 0));
    EXPECT_FALSE(holder.SaveFile("again.xml", true, false));
    EXPECT_EQ(Differences(QZVerionFeature{}, holder.GetRecord()), std::vector<std::string>{});
  }
}

TEST_F(EasyConfigTest, SavedNoticeLoadsBackEqualAndDeclaresUtf8) {
  const QZVerionFeature notice = FilledNotice(1);
  ASSERT_FALSE(notice.vec_mod_new.empty());
  ASSERT_FALSE(notice.vec_mod_update.empty());
  for (bool attribute_form : {true, false}) {
    for (bool safe : {true, false}) {
      SCOPED_TRACE(std::string(attribute_form ? "attributes" : "elements") +
                   (safe ? ", safe" : ""));
      Feature writer("QZVerionFeature", Prototype(), Root());
      writer.GetRecord() = notice;
      // The second round writes over the first file.
      ASSERT_TRUE(writer.SaveFile("feature.xml", attribute_form, safe));
      const std::string text = testsupport::ReadFile("feature.xml");
      EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u) << text;

      Feature reader("QZVerionFeature", Prototype(), Root());
      ASSERT_TRUE(reader.LoadFile("feature.xml"));
      EXPECT_EQ(Differences(notice, reader.GetRecord()), std::vector<std::string>{});
      EXPECT_EQ(reader.GetRecord().vec_version_bind, notice.vec_version_bind);
      EXPECT_EQ(reader.GetPath(), GetFullPath("feature.xml"));
      // The parsed record was taken over, not left in the XML object.
      EXPECT_EQ(reader.GetXml()->GetResult()->record, nullptr);
    }
  }
}

TEST_F(EasyConfigTest, SameFileTwiceGivesTheSameRecord) {
  const QZVerionFeature notice = FilledNotice(2);
  SaveNotice("feature.xml", notice);
  Feature holder("QZVerionFeature", Prototype(), Root());
  ASSERT_TRUE(holder.LoadFile("feature.xml"));
  ASSERT_TRUE(holder.LoadFile("./sub/../feature.xml"));
  EXPECT_EQ(Differences(notice, holder.GetRecord()), std::vector<std::string>{});
  EXPECT_EQ(holder.GetPath(), GetFullPath("feature.xml"));
}

// A text that must not replace the held record.
// The document is made when the test runs: making it needs the process's
// root, which registers packages, and that must not happen while the tests
// are being listed.
struct RefusedLoad {
  const char *what;
  const char *type_name;  // the holder's
  std::string (*document)();
};

void PrintTo(const RefusedLoad &row, std::ostream *out) {
  *out << row.what;
}

std::string OtherClassDocument() {
  QZHostModMD5_s modules;
  modules.vec_md5.resize(2);
  strcpy(modules.vec_md5[0].module, "bin/host");
  return DocumentOf(modules);
}

std::string OtherLayoutDocument() {
  rscProject project;
  strcpy(project.project, "other");
  project.feature_list = "a project, not a notice";
  project.vec_version_bind = {'x', 'y'};
  return DocumentOf(project);
}

std::string CutDocument() {
  const std::string good = DocumentOf(FilledNotice(3));
  return good.substr(0, good.size() / 2);
}

std::vector<RefusedLoad> RefusedLoads() {
  return {
      {"another class's root element", "QZVerionFeature", &OtherClassDocument},
      // The root name is the holder's, but the record it builds has another
      // layout: taking it as a notice would copy the wrong fields.
      {"the type name's class is not the holder's", "rscProject", &OtherLayoutDocument},
      {"a root element naming no class", "QZVerionFeature",
       [] { return std::string("<NoSuchRecord project = \"x\" />"); }},
      {"a cut document", "QZVerionFeature", &CutDocument},
      {"not XML", "QZVerionFeature", [] { return std::string("project = x\r\n"); }},
  };
}

class EasyConfigRefused : public EasyConfigTest, public testing::WithParamInterface<RefusedLoad> {};

TEST_P(EasyConfigRefused, LoadFailsAndKeepsTheFirstRecord) {
  const RefusedLoad &row = GetParam();
  const std::string text = row.document();
  const QZVerionFeature first = FilledNotice(1);
  SaveNotice("feature.xml", first);
  Feature holder(row.type_name, Prototype(), Root());
  // The first load is judged by the same checks, so it is taken only where
  // the holder's type name is the notice's.
  const bool first_taken = strcmp(row.type_name, "QZVerionFeature") == 0;
  ASSERT_EQ(holder.LoadFile("feature.xml"), first_taken);
  const QZVerionFeature before = holder.GetRecord();

  EXPECT_FALSE(holder.LoadText(text.data(), int(text.size())));
  EXPECT_EQ(Differences(before, holder.GetRecord()), std::vector<std::string>{});

  // The same bytes as a second load of the same file.
  WriteFile("feature.xml", text);
  EXPECT_FALSE(holder.LoadFile("feature.xml"));
  EXPECT_EQ(Differences(before, holder.GetRecord()), std::vector<std::string>{});
  if (first_taken) {
    EXPECT_EQ(Differences(first, holder.GetRecord()), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EasyConfigRefused, testing::ValuesIn(RefusedLoads()));

// A refused parse result stays in the XML object; a missing file must fail
// before the object's next load would free it.
TEST_F(EasyConfigTest, MissingFileLeavesTheXmlResultUntouched) {
  QZHostModMD5_s modules;
  modules.vec_md5.resize(1);
  const std::string other = DocumentOf(modules);
  Feature holder("QZVerionFeature", Prototype(), Root());
  ASSERT_FALSE(holder.LoadText(other.c_str(), 0));
  const EasyXMLResult held = *holder.GetXml()->GetResult();
  ASSERT_NE(held.record, nullptr);
  ASSERT_EQ(held.md_class, &md::class_of<QZHostModMD5_s>());

  EXPECT_FALSE(holder.LoadFile("missing.xml"));
  EXPECT_EQ(holder.GetPath(), GetFullPath("missing.xml"));
  const EasyXMLResult *after = holder.GetXml()->GetResult();
  EXPECT_EQ(after->record, held.record);
  EXPECT_EQ(after->md_class, held.md_class);
  EXPECT_STREQ(after->root_name, "QZHostModMD5_s");
  // The holder's end frees the record still held (the sanitizer build checks).
}

TEST_F(EasyConfigTest, LoadTextLengthRules) {
  const std::string good = DocumentOf(FilledNotice(1));
  // Bytes after the document that a load must not read.
  const std::string trailed = good + "<broken";
  // A text cut by its length inside the document.
  struct Row {
    const char *what;
    const char *text;
    int len;
    bool loads;
  } rows[] = {
      {"null text", nullptr, 0, false},
      {"null text with a length", nullptr, 10, false},
      {"length 0 means strlen", good.c_str(), 0, true},
      {"the length ends the text", trailed.c_str(), int(good.size()), true},
      {"the length cuts the document", good.c_str(), int(good.size()) - 10, false},
      {"a negative length", good.c_str(), -1, false},
      {"an empty text", "", 0, false},
  };
  SaveNotice("feature.xml", FilledNotice(2));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Feature holder("QZVerionFeature", Prototype(), Root());
    ASSERT_TRUE(holder.LoadFile("feature.xml"));
    EXPECT_EQ(holder.LoadText(row.text, row.len), row.loads);
    const QZVerionFeature want = row.loads ? FilledNotice(1) : FilledNotice(2);
    EXPECT_EQ(Differences(want, holder.GetRecord()), std::vector<std::string>{});
    // Only a null text keeps the file's path.
    EXPECT_STREQ(holder.GetPath(), row.text ? "" : GetFullPath("feature.xml").c_str());
  }
}

// A full path above the limit is refused by the holder itself, although the
// file is there and valid: the path is not cut and handed on, so the XML
// object is never asked and keeps the result it holds.
TEST_F(EasyConfigTest, FullPathOverTheLimitIsRefused) {
  std::string folder = GetFullPath(".");
  while (folder.size() < kFullPathMax) {
    folder += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
  }
  const std::string over = folder + "/feature.xml";
  WriteFile(over, DocumentOf(FilledNotice(1)));
  ASSERT_EQ(testsupport::ReadFile(over), DocumentOf(FilledNotice(1)));

  QZHostModMD5_s modules;
  modules.vec_md5.resize(1);
  Feature holder("QZVerionFeature", Prototype(), Root());
  ASSERT_FALSE(holder.LoadText(DocumentOf(modules).c_str(), 0));
  void *const held = holder.GetXml()->GetResult()->record;
  ASSERT_NE(held, nullptr);

  EXPECT_FALSE(holder.LoadFile(over.c_str()));
  EXPECT_STREQ(holder.GetPath(), "");
  EXPECT_EQ(holder.GetXml()->GetResult()->record, held);
  EXPECT_EQ(Differences(QZVerionFeature{}, holder.GetRecord()), std::vector<std::string>{});
}

}  // namespace
}  // namespace easy_config_test
