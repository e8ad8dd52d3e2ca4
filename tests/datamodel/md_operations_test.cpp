// The five type operations and the four vector operations of every class, and
// the round-trip fixture that later codecs use, shown here on copy_record and
// new_record_array.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "md_round_trip.h"
#include "md_test_packages.h"

namespace md_operations_test {
namespace {

using testsupport::MdRecord;
using testsupport::MdRecordDeleter;
using testsupport::NewMdRecord;

// Fixture that holds one round-trip helper built over all packages, plus helpers for inspecting
// vector fields.
class MdOps : public testing::Test {
 protected:
  // Faults of element `e` of a vector field that should be in the default state.
  std::vector<std::string> ElementFaults(const md::md_field &f, const void *element) const {
    // Char and int elements must be all zero bytes, string elements must be empty, and nested
    // records are checked field by field by the round-trip helper; any other element type counts
    // as a fault.
    switch (f.type) {
      case md::TYPE_CHAR:
      case md::TYPE_INT: {
        const auto *bytes = static_cast<const char *>(element);
        for (uint32_t b = 0; b < f.elem_size; ++b) {
          if (bytes[b] != 0) return {"element is not zero"};
        }
        return {};
      }
      case md::TYPE_STRING:
        if (!static_cast<const std::string *>(element)->empty()) return {"text is not empty"};
        return {};
      case md::TYPE_CLASS:
        // The nested class is found by its type_name; the result is used without a null check.
        return round_trip_.DefaultFaults(*testsupport::FindMdClass(AllPackages(), f.type_name),
                                         element);
      default:
        return {"unexpected element type"};
    }
  }

  // Collects the fields whose container is a vector; scalars and fixed arrays are left out.
  static std::vector<const md::md_field *> Vectors(const md::md_class &cls) {
    std::vector<const md::md_field *> out;
    for (uint32_t i = 0; i < cls.field_count; ++i) {
      if (cls.fields[i].container == md::CONTAINER_VECTOR) out.push_back(&cls.fields[i]);
    }
    return out;
  }

  testsupport::MdRoundTrip round_trip_{AllPackages()};
};

TEST_F(MdOps, NewRecordsAreInTheDefaultState) {
  for (const md::md_class *cls : AllClasses()) {
    SCOPED_TRACE(cls->name);
    // Records from NewMdRecord, and each element of an array, must be in the default state.
    MdRecord record = NewMdRecord(*cls);
    ASSERT_TRUE(record);
    EXPECT_EQ(round_trip_.DefaultFaults(*cls, record.get()), std::vector<std::string>{});

    void *array = cls->new_record_array(3);
    ASSERT_NE(array, nullptr);
    for (int i = 0; i < 3; ++i) {
      // Element i sits at i times the class size from the start of the block.
      EXPECT_EQ(round_trip_.DefaultFaults(*cls, static_cast<char *>(array) + i * cls->size),
                std::vector<std::string>{})
          << "element " << i;
    }
    cls->delete_record_array(array);

    // A zero-length array still gives a non-null block that delete_record_array must accept.
    void *none = cls->new_record_array(0);
    EXPECT_NE(none, nullptr);
    cls->delete_record_array(none);
  }
}

// New elements are default even when the vector already holds values.
TEST_F(MdOps, GrownVectorElementsAreInTheDefaultState) {
  for (const md::md_class *cls : AllClasses()) {
    MdRecord record = NewMdRecord(*cls);
    ASSERT_TRUE(record);
    // Filled first, so each vector already holds values and the new elements below cannot pass
    // just because the vector was empty.
    ASSERT_EQ(round_trip_.Fill(*cls, record.get()), std::vector<std::string>{});
    for (const md::md_field *f : Vectors(*cls)) {
      SCOPED_TRACE(std::string(cls->name) + "::" + f->name);
      void *vec = FieldIn(record.get(), *f);
      const int n = f->vec_size(vec);
      ASSERT_GE(n, 2);
      ASSERT_TRUE(f->vec_push_back(vec));
      ASSERT_EQ(f->vec_size(vec), n + 1);
      // The element added by vec_push_back must be default, not a copy of an earlier element.
      EXPECT_EQ(ElementFaults(*f, f->vec_at(vec, n)), std::vector<std::string>{});
      ASSERT_TRUE(f->vec_resize(vec, n + 3));
      ASSERT_EQ(f->vec_size(vec), n + 3);
      for (int i = n; i < n + 3; ++i) {
        EXPECT_EQ(ElementFaults(*f, f->vec_at(vec, i)), std::vector<std::string>{}) << i;
      }
      // Shrinking to 1 and then to 0 must both succeed and report the new size.
      ASSERT_TRUE(f->vec_resize(vec, 1));
      EXPECT_EQ(f->vec_size(vec), 1);
      ASSERT_TRUE(f->vec_resize(vec, 0));
      EXPECT_EQ(f->vec_size(vec), 0);
    }
  }
}

TEST_F(MdOps, NullRecordsAndOutOfRangeIndexesAreHarmless) {
  for (const md::md_class *cls : AllClasses()) {
    cls->delete_record(nullptr);
    cls->delete_record_array(nullptr);
    MdRecord record = NewMdRecord(*cls);
    ASSERT_TRUE(record);
    for (const md::md_field *f : Vectors(*cls)) {
      SCOPED_TRACE(std::string(cls->name) + "::" + f->name);
      void *vec = FieldIn(record.get(), *f);
      // An empty vector has no element 0; -1 and INT_MIN are refused at every size.
      EXPECT_EQ(f->vec_at(vec, 0), nullptr) << "empty";
      EXPECT_EQ(f->vec_at(vec, -1), nullptr) << "empty";
      ASSERT_TRUE(f->vec_resize(vec, 2));
      EXPECT_EQ(f->vec_at(vec, -1), nullptr);
      EXPECT_EQ(f->vec_at(vec, 2), nullptr);
      EXPECT_EQ(f->vec_at(vec, INT_MIN), nullptr);
      ASSERT_NE(f->vec_at(vec, 0), nullptr);
      // Elements are contiguous: neighbouring pointers differ by exactly elem_size.
      EXPECT_EQ(static_cast<char *>(f->vec_at(vec, 1)) - static_cast<char *>(f->vec_at(vec, 0)),
                f->elem_size);
    }
  }
}

// Every field survives copy_record, nested records and vector elements too.
TEST_F(MdOps, CopyRecordRoundTrip) {
  for (const md::md_class *cls : AllClasses()) {
    SCOPED_TRACE(cls->name);
    // A failed copy_record turns into a null record, which Run reports as a trip that gave no
    // record.
    const auto copy = [](const md::md_class &c, const void *source) {
      MdRecord out = NewMdRecord(c);
      if (out && !c.copy_record(out.get(), source)) out.reset();
      return out;
    };
    // Run hands the lambda the class and a filled source and reports every field that comes back
    // different.
    EXPECT_EQ(round_trip_.Run(*cls, copy), std::vector<std::string>{});
  }
}

// Records go into every element of a block from new_record_array and come out
// of the last one; releasing the block must destroy all of them (the sanitizer
// tree reports the texts of any element left behind).
TEST_F(MdOps, NewRecordArrayRoundTrip) {
  constexpr int kCount = 3;
  for (const md::md_class *cls : AllClasses()) {
    SCOPED_TRACE(cls->name);
    const auto through_array = [](const md::md_class &c, const void *source) {
      // The block is released through delete_record_array even on an early return.
      std::unique_ptr<void, void (*)(void *)> block(c.new_record_array(kCount),
                                                    c.delete_record_array);
      MdRecord out = NewMdRecord(c);
      // A null record here is reported by Run as a failed trip, like any other lost record.
      if (!block || !out) return MdRecord(nullptr, MdRecordDeleter{&c});
      for (int i = 0; i < kCount; ++i) {
        // Every element receives the source, and the result is copied back from the last one, so a
        // wrong element stride or a broken copy into the block shows up as a difference.
        c.copy_record(static_cast<char *>(block.get()) + i * c.size, source);
      }
      c.copy_record(out.get(), static_cast<char *>(block.get()) + (kCount - 1) * c.size);
      return out;
    };
    EXPECT_EQ(round_trip_.Run(*cls, through_array), std::vector<std::string>{});
  }
}

// Altering the copy's texts, vectors and nested records leaves the source as it was.
TEST_F(MdOps, CopyRecordIsDeep) {
  for (const md::md_class *cls : AllClasses()) {
    SCOPED_TRACE(cls->name);
    // before is a snapshot of source taken before the copy is changed.
    MdRecord source = NewMdRecord(*cls), before = NewMdRecord(*cls), copy = NewMdRecord(*cls);
    ASSERT_TRUE(source && before && copy);
    ASSERT_EQ(round_trip_.Fill(*cls, source.get()), std::vector<std::string>{});
    ASSERT_TRUE(cls->copy_record(before.get(), source.get()));
    ASSERT_TRUE(cls->copy_record(copy.get(), source.get()));

    for (const md::md_field *f : Vectors(*cls)) {
      // The copy's vectors change size as well as contents, so vector storage shared with the
      // source would show up in it.
      void *vec = FieldIn(copy.get(), *f);
      ASSERT_TRUE(f->vec_resize(vec, 1));
      ASSERT_TRUE(f->vec_push_back(vec));
    }
    ASSERT_EQ(round_trip_.Fill(*cls, copy.get(), 2), std::vector<std::string>{});
    // Only a class with fields can differ after the second fill; a class with none compares equal.
    if (cls->field_count > 0) {
      EXPECT_NE(round_trip_.Compare(*cls, before.get(), copy.get()), std::vector<std::string>{});
    }
    // The source must still match its snapshot after every change made to the copy.
    EXPECT_EQ(round_trip_.Compare(*cls, before.get(), source.get()), std::vector<std::string>{});
  }
}

TEST_F(MdOps, NegativeSizesAreRefused) {
  for (const md::md_class *cls : AllClasses()) {
    SCOPED_TRACE(cls->name);
    EXPECT_EQ(cls->new_record_array(-1), nullptr);
    EXPECT_EQ(cls->new_record_array(INT_MIN), nullptr);

    MdRecord record = NewMdRecord(*cls), before = NewMdRecord(*cls);
    ASSERT_TRUE(record && before);
    ASSERT_EQ(round_trip_.Fill(*cls, record.get()), std::vector<std::string>{});
    ASSERT_TRUE(cls->copy_record(before.get(), record.get()));
    for (const md::md_field *f : Vectors(*cls)) {
      // A refused resize must also leave the vector as it was, which the comparison with before
      // checks.
      EXPECT_FALSE(f->vec_resize(FieldIn(record.get(), *f), -1)) << f->name;
    }
    EXPECT_EQ(round_trip_.Compare(*cls, before.get(), record.get()), std::vector<std::string>{});
  }
}

// INT_MAX records of 128 KiB do not fit in any address space, so the
// allocation fails for certain.
TEST_F(MdOps, ImpossibleSizesFailAndChangeNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process on an impossible allocation "
                  "instead of failing it";
#endif
  const md::md_class &wide = md::class_of<TestWide>();
  // Requesting INT_MAX records must return null instead of a partial block.
  EXPECT_EQ(wide.new_record_array(INT_MAX), nullptr);

  TestOuter outer;
  outer.vec_wide.resize(2);
  // A known value in the second element lets the check after the failed resize see that the
  // contents were kept.
  outer.vec_wide[1].block[0] = 7;
  const md::md_field &f = FieldOf(md::class_of<TestOuter>(), "vec_wide");
  EXPECT_FALSE(f.vec_resize(&outer.vec_wide, INT_MAX));
  ASSERT_EQ(outer.vec_wide.size(), 2u);
  EXPECT_EQ(outer.vec_wide[1].block[0], 7);
}

// ---- The fixture itself --------------------------------------------------------

// The fields of `cls` that no fault names, leaving out those with a single
// value: a nested record without fields, and (when `bools` is false) bools,
// which are true whatever the seed.
std::vector<std::string> Unnamed(const md::md_class &cls, const std::vector<std::string> &faults,
                                 bool bools) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < cls.field_count; ++i) {
    const md::md_field &f = cls.fields[i];
    // A nested record without fields has only one state, so no seed can make it differ.
    if (f.type == md::TYPE_CLASS && f.container == 0 &&
        testsupport::FindMdClass(AllPackages(), f.type_name)->field_count == 0) {
      continue;
    }
    if (f.type == md::TYPE_BOOL && !bools) continue;
    // A plain enumeration offers the fill its non-zero items but the first;
    // with one such item the filled value is the same whatever the seed.
    if (f.type == md::TYPE_ENUM && !bools && f.enum_desc->flags == md::ENUM_PLAIN) {
      // Counts the items after the first by value that are non-zero; with one or none, every seed
      // fills the same value, so the field is skipped.
      int drawn = 0;
      for (uint32_t e = 1; e < f.enum_desc->count; ++e)
        drawn += f.enum_desc->by_value[e].value != 0;
      if (drawn <= 1) continue;
    }
    const std::string path = std::string(cls.name) + "::" + f.name;
    bool named = false;
    for (const std::string &fault : faults) {
      // A fault names the field when it starts with the path and the next character is ':', '[' or
      // a space, so a field whose name merely begins with another field's name does not count; the
      // size check keeps that index in range.
      named |= fault.size() > path.size() && fault.rfind(path, 0) == 0 &&
               std::strchr(":[ ", fault[path.size()]) != nullptr;
    }
    if (!named) out.push_back(path);
  }
  return out;
}

// It fills every field, with values that differ between seeds.
TEST_F(MdOps, FillReachesEveryField) {
  for (const md::md_class *cls : AllClasses()) {
    SCOPED_TRACE(cls->name);
    MdRecord one = NewMdRecord(*cls), two = NewMdRecord(*cls);
    ASSERT_TRUE(one && two);
    ASSERT_EQ(round_trip_.Fill(*cls, one.get(), 1), std::vector<std::string>{});
    ASSERT_EQ(round_trip_.Fill(*cls, two.get(), 2), std::vector<std::string>{});
    // With seed 1, every field except a field-less nested record must differ from default; bools
    // count here.
    EXPECT_EQ(Unnamed(*cls, round_trip_.DefaultFaults(*cls, one.get()), true),
              std::vector<std::string>{})
        << "left default";
    // Seeds 1 and 2 must give different values, except for bools and single-choice enums, which
    // cannot differ.
    EXPECT_EQ(Unnamed(*cls, round_trip_.Compare(*cls, one.get(), two.get()), false),
              std::vector<std::string>{})
        << "the same for two seeds";
  }
}

TEST_F(MdOps, FillUsesTheValuesCodecsGetWrong) {
  TestOuter outer;
  ASSERT_EQ(round_trip_.Fill(md::class_of<TestOuter>(), &outer), std::vector<std::string>{});
  const TestTexts &t = outer.texts;
  const std::string name = t.name;
  // The name holds a quote, a backslash, CR, LF, tab and non-ASCII bytes, so a codec that escapes
  // any of these wrongly loses text.
  for (const char *piece : {"\"", "\\", "\r", "\n", "\t", "\xE4\xB8\xAD"}) {
    EXPECT_NE(name.find(piece), std::string::npos) << testing::PrintToString(piece);
  }
  // The code text is shorter than its array, so the terminator fits.
  EXPECT_LT(std::strlen(t.code), sizeof t.code);
  EXPECT_EQ(t.md5[0], 0x00);
  EXPECT_EQ(t.md5[1], 0xFF);
  EXPECT_NE(t.description.find('\n'), std::string::npos);
  // Values above the signed maximum catch a codec that writes or reads unsigned fields as signed.
  EXPECT_GT(t.scalars.size, uint32_t(INT32_MAX));
  EXPECT_GT(t.scalars.port, uint16_t(INT16_MAX));
  EXPECT_GT(t.scalars.t_stamp, 0);
  EXPECT_NE(t.scalars.color, TC_BELOW);  // the first item by value
  const int bits = t.scalars.log_type;
  EXPECT_NE(bits, -1);
  // log_type is a combination of at least two bits but not the all-bits item, so a bit set must be
  // written as several names.
  EXPECT_GE(__builtin_popcount(unsigned(bits)), 2);
  EXPECT_GE(t.vec_bytes.size(), 2u);
  EXPECT_EQ(t.vec_bytes[0], 0);
  EXPECT_EQ(static_cast<unsigned char>(t.vec_bytes[1]), 0xFF);
  EXPECT_GE(outer.vec_texts.size(), 2u);
  EXPECT_GE(outer.vec_texts[1].vec_scalars.size(), 2u);
  // A non-zero guid two vectors deep shows that the fill reaches nested vector elements.
  EXPECT_NE(outer.vec_texts[1].vec_scalars[1].guid.Data1, 0u);
}

// A trip that loses or changes a field is caught, and named by its path.
TEST_F(MdOps, RoundTripNamesWhatWasLost) {
  const md::md_class &outer = md::class_of<TestOuter>();
  // A default record loses every field, so there is one fault per field of TestScalars.
  const auto loses_all = [](const md::md_class &c, const void *) { return NewMdRecord(c); };
  EXPECT_EQ(round_trip_.Run(md::class_of<TestScalars>(), loses_all).size(),
            md::class_of<TestScalars>().field_count);

  const auto changes_one = [](const md::md_class &c, const void *source) {
    MdRecord out = NewMdRecord(c);
    c.copy_record(out.get(), source);
    // Changing one nested port must give exactly one fault, named by the full path through the
    // vector index and the nested records.
    static_cast<TestOuter *>(out.get())->vec_texts[1].scalars.port += 1;
    return out;
  };
  const std::vector<std::string> faults = round_trip_.Run(outer, changes_one);
  ASSERT_EQ(faults.size(), 1u) << testing::PrintToString(faults);
  EXPECT_EQ(faults[0].rfind("TestOuter::vec_texts[1] > TestTexts::scalars > TestScalars::port: "
                            "expected ",
                            0),
            0u)
      << faults[0];

  const auto no_record = [](const md::md_class &c, const void *) {
    return MdRecord(nullptr, MdRecordDeleter{&c});
  };
  // A null record gives a single fault for the whole class and no per-field faults.
  EXPECT_EQ(round_trip_.Run(outer, no_record),
            std::vector<std::string>{"TestOuter: the round trip gave no record"});
}

// Fields a codec does not carry must come back in the default state.
TEST_F(MdOps, RoundTripFilterWantsUncarriedFieldsDefault) {
  const md::md_class &texts = md::class_of<TestTexts>();
  // The filter returns true for fields the codec carries: everything except vectors whose elements
  // are not chars.
  const auto byte_vectors_only = [](const md::md_field &f) {
    return f.container != md::CONTAINER_VECTOR || f.type == md::TYPE_CHAR;
  };
  const auto drops_vectors = [](const md::md_class &c, const void *source) {
    MdRecord out = NewMdRecord(c);
    c.copy_record(out.get(), source);
    auto *t = static_cast<TestTexts *>(out.get());
    t->vec_ids.clear();
    t->vec_names.clear();
    t->vec_scalars.clear();
    return out;
  };
  // Dropping the uncarried vectors is correct, because those fields must come back in the default
  // state.
  EXPECT_EQ(round_trip_.Run(texts, drops_vectors, byte_vectors_only), std::vector<std::string>{});

  const auto copy = [](const md::md_class &c, const void *source) {
    MdRecord out = NewMdRecord(c);
    c.copy_record(out.get(), source);
    return out;
  };
  // An exact copy keeps the uncarried vectors filled, so each of the three is reported as not
  // default, in field order.
  const std::vector<std::string> faults = round_trip_.Run(texts, copy, byte_vectors_only);
  ASSERT_EQ(faults.size(), 3u) << testing::PrintToString(faults);
  EXPECT_EQ(faults[0].rfind("TestTexts::vec_ids: not default", 0), 0u) << faults[0];
  EXPECT_EQ(faults[1].rfind("TestTexts::vec_names: not default", 0), 0u) << faults[1];
  EXPECT_EQ(faults[2].rfind("TestTexts::vec_scalars: not default", 0), 0u) << faults[2];
}

}  // namespace
}  // namespace md_operations_test
