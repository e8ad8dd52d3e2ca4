// Every record class of every package of the build through each text form:
// kvl, XML in the element form and XML in the attribute form. New packages
// join as soon as they are declared.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec_test_support.h"
#include "common/md_text.h"
#include "datamodel/packages.h"
#include "md_round_trip.h"
#include "md_test_packages.h"

namespace codec_round_trip_test {
namespace {

using testsupport::MdRecord;
using testsupport::NewMdRecord;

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

TEST(CodecPackages, EveryPackageOfTheDataModelIsCovered) {
  for (const md::md_package *package : datamodel::Packages()) {
    bool listed = false;
    for (const md::md_package *known : AllPackages()) listed |= known == package;
    EXPECT_TRUE(listed) << package->name;
  }
  EXPECT_GT(AllClasses().size(), 0u);
}

// What a text form gives back for a record, and what it must give back.
struct Form {
  const char *name;
  MdRecord (*trip)(const md::md_class &cls, const void *source);
  bool carries_all_vectors;  // kvl writes no vectors but byte vectors
};

class CodecRoundTrip : public testing::TestWithParam<Form> {};

TEST_P(CodecRoundTrip, EveryClassComesBackWhole) {
  ASSERT_NE(Root(), nullptr);
  for (const md::md_class *cls : AllClasses()) {
    SCOPED_TRACE(cls->name);
    for (const MdRecord &sample : Samples(*cls)) {
      MdRecord back = GetParam().trip(*cls, sample.get());
      ASSERT_TRUE(back) << "no record came back";
      MdRecord want = NewMdRecord(*cls);
      ASSERT_TRUE(cls->copy_record(want.get(), sample.get()));
      // Nested records travel as XML even in kvl, so only the top level
      // loses its vectors there.
      for (uint32_t i = 0; i < cls->field_count && !GetParam().carries_all_vectors; ++i) {
        const md::md_field &f = cls->fields[i];
        if (f.container == md::CONTAINER_VECTOR && !IsByteVector(f)) {
          f.vec_resize(FieldIn(want.get(), f), 0);
        }
      }
      ExpectSame(*cls, want.get(), back.get());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CodecRoundTrip,
    testing::Values(
        Form{"XmlElementForm",
             [](const md::md_class &c, const void *s) { return ThroughXml(c, s, false); }, true},
        Form{"XmlAttributeForm",
             [](const md::md_class &c, const void *s) { return ThroughXml(c, s, true); }, true},
        Form{"Kvl", [](const md::md_class &c, const void *s) { return ThroughKvl(c, s); }, false}),
    [](const auto &info) { return std::string(info.param.name); });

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
}  // namespace codec_round_trip_test
