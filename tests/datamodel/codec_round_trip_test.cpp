// Every record class of every package of the build through each text form:
// kvl, XML in the element form and XML in the attribute form. New packages
// join as soon as they are declared.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/md_object.h"
#include "common/md_text.h"
#include "datamodel/packages.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "md_round_trip.h"
#include "md_test_packages.h"
#include "platform/clock.h"
#include "strova/metadata.h"
#include "strova_root.h"

namespace {

using testsupport::MdRecord;
using testsupport::NewMdRecord;

// One root for the process: the XML layer keeps the first root it meets.
IStrovaRoot *Root() {
  static IStrovaRoot *const root = [] {
    IStrovaRoot *r = std::make_unique<CStrovaRoot>(plat::MakeRealClockSource()).release();
    IMetaDataManager *metadata = r->GetMetaDataManager();
    for (const md::md_package *package : AllPackages()) {
      EXPECT_TRUE(metadata && metadata->RegisterPackage(package)) << package->name;
    }
    return r;
  }();
  return root;
}

bool IsByteVector(const md::md_field &f) {
  return f.container == md::CONTAINER_VECTOR && f.type == md::TYPE_CHAR;
}

// Leaves the top-level vectors with none or one element by turns, so that
// every form also meets short vectors (nested ones keep several).
void ShortenVectors(const md::md_class &cls, void *record) {
  for (uint32_t i = 0; i < cls.field_count; ++i) {
    const md::md_field &f = cls.fields[i];
    if (f.container == md::CONTAINER_VECTOR) f.vec_resize(FieldIn(record, f), int(i % 2));
  }
}

// The records each class is tried with: zero, filled, filled with short vectors.
std::vector<MdRecord> Samples(const md::md_class &cls) {
  const testsupport::MdRoundTrip fill(AllPackages());
  std::vector<MdRecord> out;
  out.push_back(NewMdRecord(cls));
  for (int seed : {1, 2}) {
    MdRecord record = NewMdRecord(cls);
    EXPECT_EQ(fill.Fill(cls, record.get(), seed), std::vector<std::string>{}) << cls.name;
    if (seed == 2) ShortenVectors(cls, record.get());
    out.push_back(std::move(record));
  }
  return out;
}

void ExpectSame(const md::md_class &cls, const void *want, const void *got) {
  const bool equal = !md::obj_less(&cls, want, got) && !md::obj_less(&cls, got, want);
  EXPECT_TRUE(equal) << ::testing::PrintToString(
      testsupport::MdRoundTrip(AllPackages()).Compare(cls, want, got));
}

MdRecord ThroughXml(const md::md_class &cls, const void *source, bool attribute_form) {
  IEasyXML *raw = nullptr;
  if (!NewEasyXML(Root(), &raw)) return MdRecord(nullptr, {&cls});
  std::unique_ptr<IEasyXML> xml(raw);
  int len = 0;
  char *text = xml->ToText(&cls, source, attribute_form, &len);
  if (!text) return MdRecord(nullptr, {&cls});
  const bool loaded = xml->LoadText(text, len);
  xml->FreeText(text);
  EasyXMLResult result{};
  if (!loaded || !xml->TakeResult(&result) || result.md_class != &cls) {
    if (result.record) result.md_class->delete_record(result.record);
    return MdRecord(nullptr, {&cls});
  }
  return MdRecord(result.record, {&cls});
}

MdRecord ThroughKvl(const md::md_class &cls, const void *source) {
  // Nested records travel as XML made from this prototype (the static build's
  // root has no XML factory).
  IEasyXML *raw = nullptr;
  if (!NewEasyXML(Root(), &raw)) return MdRecord(nullptr, {&cls});
  std::unique_ptr<IEasyXML> prototype(raw);
  CEasyKvl writer(prototype.get());
  const char *text = writer.Encode({&cls, const_cast<void *>(source)});
  if (!text) return MdRecord(nullptr, {&cls});
  std::string line(text);  // the reader decodes in place, one byte past the text included
  CEasyKvl reader(prototype.get());
  md::md_object out;
  reader.Decode(&out, Root(), line.data(), int(line.size()));
  if (out.cls != &cls) {
    out.Release();
    return MdRecord(nullptr, {&cls});
  }
  return MdRecord(out.obj, {&cls});
}

TEST(CodecRoundTrip, EveryPackageOfTheDataModelIsCovered) {
  for (const md::md_package *package : datamodel::Packages()) {
    bool listed = false;
    for (const md::md_package *known : AllPackages()) listed |= known == package;
    EXPECT_TRUE(listed) << package->name;
  }
  EXPECT_GT(AllClasses().size(), 0u);
}

TEST(CodecRoundTrip, XmlElementForm) {
  ASSERT_NE(Root(), nullptr);
  for (const md::md_class *cls : AllClasses()) {
    SCOPED_TRACE(cls->name);
    for (const MdRecord &sample : Samples(*cls)) {
      MdRecord back = ThroughXml(*cls, sample.get(), false);
      ASSERT_TRUE(back) << "no record came back";
      ExpectSame(*cls, sample.get(), back.get());
    }
  }
}

TEST(CodecRoundTrip, XmlAttributeForm) {
  ASSERT_NE(Root(), nullptr);
  for (const md::md_class *cls : AllClasses()) {
    SCOPED_TRACE(cls->name);
    for (const MdRecord &sample : Samples(*cls)) {
      MdRecord back = ThroughXml(*cls, sample.get(), true);
      ASSERT_TRUE(back) << "no record came back";
      ExpectSame(*cls, sample.get(), back.get());
    }
  }
}

TEST(CodecRoundTrip, Kvl) {
  ASSERT_NE(Root(), nullptr);
  for (const md::md_class *cls : AllClasses()) {
    SCOPED_TRACE(cls->name);
    for (const MdRecord &sample : Samples(*cls)) {
      MdRecord back = ThroughKvl(*cls, sample.get());
      ASSERT_TRUE(back) << "no record came back";
      // kvl writes no vectors but byte vectors; nested records travel as XML
      // and keep theirs.
      MdRecord want = NewMdRecord(*cls);
      ASSERT_TRUE(cls->copy_record(want.get(), sample.get()));
      for (uint32_t i = 0; i < cls->field_count; ++i) {
        const md::md_field &f = cls->fields[i];
        if (f.container == md::CONTAINER_VECTOR && !IsByteVector(f)) {
          f.vec_resize(FieldIn(want.get(), f), 0);
        }
      }
      ExpectSame(*cls, want.get(), back.get());
    }
  }
}

}  // namespace

namespace {

// Two threads parse at once, many times: one loads XML records, the other
// decodes kvl lines whose nested records are XML too. A parser state shared
// between them would mix names and values.
TEST(CodecThreads, XmlAndKvlParseAtOnce) {
  ASSERT_NE(Root(), nullptr);
  const md::md_class &outer = md::class_of<TestOuter>();
  const testsupport::MdRoundTrip fill(AllPackages());
  MdRecord xml_source = NewMdRecord(outer), kvl_source = NewMdRecord(outer);
  ASSERT_TRUE(fill.Fill(outer, xml_source.get(), 3).empty());
  ASSERT_TRUE(fill.Fill(outer, kvl_source.get(), 4).empty());
  // Keep each round small: the 128 KiB blocks add bytes, not parser state.
  static_cast<TestOuter *>(xml_source.get())->vec_wide.clear();
  static_cast<TestOuter *>(kvl_source.get())->vec_wide.clear();
  // kvl carries no vectors of records: what comes back is the rest.
  MdRecord kvl_want = NewMdRecord(outer);
  ASSERT_TRUE(outer.copy_record(kvl_want.get(), kvl_source.get()));
  static_cast<TestOuter *>(kvl_want.get())->vec_texts.clear();
  static_cast<TestOuter *>(kvl_want.get())->vec_empty.clear();
  static_cast<TestOuter *>(kvl_want.get())->vec_wide.clear();

  constexpr int kRounds = 300;
  std::atomic<int> xml_faults{0}, kvl_faults{0};
  auto same = [&](const void *a, const void *b) {
    return !md::obj_less(&outer, a, b) && !md::obj_less(&outer, b, a);
  };
  std::thread xml_thread([&] {
    for (int i = 0; i < kRounds; ++i) {
      MdRecord back = ThroughXml(outer, xml_source.get(), i % 2 == 0);
      if (!back || !same(xml_source.get(), back.get())) ++xml_faults;
    }
  });
  std::thread kvl_thread([&] {
    for (int i = 0; i < kRounds; ++i) {
      MdRecord back = ThroughKvl(outer, kvl_source.get());
      if (!back || !same(kvl_want.get(), back.get())) ++kvl_faults;
    }
  });
  xml_thread.join();
  kvl_thread.join();
  EXPECT_EQ(xml_faults.load(), 0);
  EXPECT_EQ(kvl_faults.load(), 0);
}

}  // namespace
