// The descriptor tables: the invariants over every package, the check's own
// teeth, each kind's stored constants, the enum orders and the typed lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include "md_package_copy.h"
#include "md_test_packages.h"

namespace md_descriptor_test {
namespace {

// ---- Every package the build declares ----------------------------------------

class MdEveryPackage : public testing::TestWithParam<KnownPackage> {};

// Checks the package name and class count, then reports each fault from the full invariant check
// as its own failure, so one run lists every problem.
TEST_P(MdEveryPackage, HoldsEveryInvariant) {
  const md::md_package &package = GetParam().get();
  EXPECT_STREQ(package.name, GetParam().name);
  EXPECT_EQ(package.class_count, GetParam().expected_classes);
  for (const std::string &fault :
       testsupport::CheckMdPackage(package, AllPackages(), GetParam().expected_alias)) {
    ADD_FAILURE() << fault;
  }
}

// Each instance is named after its package, which makes a failure show which package broke.
INSTANTIATE_TEST_SUITE_P(Known, MdEveryPackage, testing::ValuesIn(KnownPackages()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The check finds each fault ---------------------------------------------

using testsupport::PackageCopy;

// Removes const from an enum item table so a break case can reorder or change its items in place.
md::md_enum_item *Items(const md::md_enum_item *items) {
  return const_cast<md::md_enum_item *>(items);
}

// One deliberate break: a label for the instance, an edit that violates one invariant, and text
// the check's report must contain.
struct BreakCase {
  const char *what;
  std::function<void(PackageCopy &)> breaks;
  const char *fault;  // a part of the fault text the check must give
};

// Each case changes one thing in a fresh copy; the check may report more than one fault, but one
// of them must contain the expected text.
const BreakCase kBreaks[] = {
    {"class back pointer",
     [](PackageCopy &c) { c.Class("TestTexts").package = &test_pkg::package(); },
     "test_pkg: TestTexts: package back pointer is wrong"},
    {"field back pointer",
     [](PackageCopy &c) { c.Field("TestTexts", "md5").owner = &c.Class("TestScalars"); },
     "TestTexts::md5: owner back pointer is wrong"},
    {"field index", [](PackageCopy &c) { c.Field("TestScalars", "port").index = 7; },
     "TestScalars::port: index 7 at position 2"},
    {"enum out of value order",
     [](PackageCopy &c) {
       md::md_enum &e = c.EnumOf(c.Field("TestScalars", "color"));
       // Swapping the first two items by value puts the table out of value order.
       std::swap(Items(e.by_value)[0], Items(e.by_value)[1]);
     },
     "by_value is not in value order"},
    {"bit set with the all-bits item first",
     [](PackageCopy &c) {
       md::md_enum &e = c.EnumOf(c.Field("TestScalars", "log_type"));
       // Rotating moves the last item, the all-bits -1, to the front: {1, 2, 4, 8, -1} becomes
       // {-1, 1, 2, 4, 8}, which is wrong because -1 compares largest as unsigned.
       std::rotate(Items(e.by_value), Items(e.by_value) + e.count - 1, Items(e.by_value) + e.count);
     },
     "by_value is not in unsigned value order"},
    {"enum out of name order",
     [](PackageCopy &c) {
       md::md_enum &e = c.EnumOf(c.Field("TestScalars", "log_type"));
       // Swaps two neighbours in the name table, so strcmp order no longer holds.
       std::swap(Items(e.by_name)[1], Items(e.by_name)[2]);
     },
     "by_name is not in strcmp order"},
    {"enum arrays disagree",
     [](PackageCopy &c) {
       md::md_enum &e = c.EnumOf(c.Field("TestScalars", "color"));
       // Changes a value only in by_name, so the two tables no longer describe the same items.
       Items(e.by_name)[0].value = 99;
     },
     "by_value and by_name hold different items"},
    {"overlapping fields",
     [](PackageCopy &c) {
       // Gives port the same offset as s_value, so the two fields share bytes.
       c.Field("TestScalars", "port").offset = c.Field("TestScalars", "s_value").offset;
     },
     "fields s_value and port overlap"},
    {"field past the record",
     [](PackageCopy &c) {
       // An offset equal to the class size puts the whole field beyond the end of the record.
       c.Field("TestScalars", "log_type").offset = c.Class("TestScalars").size;
     },
     "log_type ends past the record's size"},
    {"vector without operations",
     [](PackageCopy &c) { c.Field("TestTexts", "vec_ids").vec_at = nullptr; },
     "TestTexts::vec_ids: vector without all four operations"},
    {"vector with a count", [](PackageCopy &c) { c.Field("TestTexts", "vec_names").count = 1; },
     "TestTexts::vec_names: vector with count 1"},
    {"operations on a scalar",
     [](PackageCopy &c) {
       // Borrows a real vec_size pointer from a vector field, so only the field's kind is wrong,
       // not the pointer itself.
       c.Field("TestScalars", "i_value").vec_size = c.Field("TestTexts", "vec_ids").vec_size;
     },
     "TestScalars::i_value: vector operations on a field that is not a vector"},
    {"char array extent", [](PackageCopy &c) { c.Field("TestTexts", "name").dims[0] = 63; },
     "TestTexts::name: char[64] with dim_count 1, first extent 63"},
    {"scalar with an extent", [](PackageCopy &c) { c.Field("TestScalars", "ratio").dim_count = 1; },
     "TestScalars::ratio: dim_count 1"},
    {"enum field without its enum",
     [](PackageCopy &c) { c.Field("TestScalars", "color").enum_desc = nullptr; },
     "TestScalars::color: enum_desc does not match"},
    {"u_long named long", [](PackageCopy &c) { c.Field("TestScalars", "size").type_name = "long"; },
     "TestScalars::size: type_name long"},
    {"long stored as int",
     [](PackageCopy &c) { c.Field("TestScalars", "l_value").type = md::TYPE_INT; },
     "TestScalars::l_value: type_name long for type code 3"},
    {"wrong element size", [](PackageCopy &c) { c.Field("TestScalars", "ratio").elem_size = 4; },
     "TestScalars::ratio: elem_size 4"},
    {"nested record unknown",
     [](PackageCopy &c) { c.Field("TestOuter", "texts").type_name = "TestNowhere"; },
     "TestOuter::texts: type_name TestNowhere names no class"},
    {"reserved word", [](PackageCopy &c) { c.Field("TestTexts", "code").reserved[2] = 1; },
     "TestTexts::code: reserved words are not 0"},
    {"package flags", [](PackageCopy &c) { c.package.flags = 0; }, "test_pkg: flags 0"},
    {"package alias", [](PackageCopy &c) { c.package.alias = "test"; },
     "test_pkg: alias is not null"},
};

// Lets gtest print a parameter by its label; the std::function member has no useful printed form.
void PrintTo(const BreakCase &c, std::ostream *out) {
  *out << c.what;
}

class MdInvariantCheck : public testing::TestWithParam<BreakCase> {};

TEST_P(MdInvariantCheck, NamesTheFault) {
  PackageCopy copy(test_pkg::package());
  // The copy must pass before it is broken, so any fault found afterwards comes from the break
  // alone.
  ASSERT_EQ(copy.Check(), std::vector<std::string>{}) << "the unbroken copy must pass";
  GetParam().breaks(copy);
  const std::vector<std::string> faults = copy.Check();
  bool found = false;
  // A substring match against any fault counts as found.
  for (const std::string &fault : faults)
    found |= fault.find(GetParam().fault) != std::string::npos;
  EXPECT_TRUE(found) << "expected a fault with \"" << GetParam().fault << "\", got "
                     << testing::PrintToString(faults);
}

INSTANTIATE_TEST_SUITE_P(Broken, MdInvariantCheck, testing::ValuesIn(kBreaks),
                         [](const auto &info) {
                           // gtest instance names allow only letters, digits and underscores, so
                           // "class back pointer" becomes class_back_pointer; the cast keeps
                           // isalnum defined for negative chars.
                           std::string name = info.param.what;
                           for (char &c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// A package file's alias line reaches the descriptor, and the check holds each
// package to the alias it is expected to carry.
TEST(MdPackageAlias, DeclaredAliasIsCheckedBothWays) {
  EXPECT_STREQ(test_alias_pkg::package().alias, "tp_alias");
  EXPECT_EQ(test_pkg::package().alias, nullptr);
  // With the matching alias there is no fault; with no expected alias, a declared alias is
  // reported as not null.
  EXPECT_EQ(testsupport::CheckMdPackage(test_alias_pkg::package(), AllPackages(), "tp_alias"),
            std::vector<std::string>{});
  EXPECT_EQ(testsupport::CheckMdPackage(test_alias_pkg::package(), AllPackages()),
            std::vector<std::string>{"test_alias_pkg: alias is not null"});
  // With a different expected alias, or with an alias expected where there is none, the report
  // gives both sides.
  EXPECT_EQ(testsupport::CheckMdPackage(test_alias_pkg::package(), AllPackages(), "other"),
            std::vector<std::string>{"test_alias_pkg: alias tp_alias, expected other"});
  EXPECT_EQ(testsupport::CheckMdPackage(test_pkg::package(), AllPackages(), "tp_alias"),
            std::vector<std::string>{"test_pkg: alias (null), expected tp_alias"});
}

// ---- Each kind's constants ---------------------------------------------------

// The storage of each kind: long, u_long and time_t keep 32 bits.
static_assert(std::is_same_v<decltype(TestScalars::b_flag), bool>);
static_assert(std::is_same_v<decltype(TestScalars::s_value), int16_t>);
static_assert(std::is_same_v<decltype(TestScalars::port), uint16_t>);
static_assert(std::is_same_v<decltype(TestScalars::i_value), int32_t>);
static_assert(std::is_same_v<decltype(TestScalars::l_value), int32_t>);
static_assert(std::is_same_v<decltype(TestScalars::size), uint32_t>);
static_assert(std::is_same_v<decltype(TestScalars::t_stamp), int32_t>);
static_assert(std::is_same_v<decltype(TestScalars::ratio), double>);
// GUID is stored as the platform GUID struct, which the kind table below gives a 16-byte element
// size.
static_assert(std::is_same_v<decltype(TestScalars::guid), GUID>);
static_assert(std::is_same_v<decltype(TestScalars::color), TestColor>);
// The enum's underlying type is fixed at int32_t, which matches the 4-byte elem_size and "int"
// type_name of enum fields below.
static_assert(std::is_same_v<std::underlying_type_t<TestColor>, int32_t>);
static_assert(std::is_same_v<decltype(TestTexts::name), char[64]>);
// An md5 is an unsigned char array; it is still described as TYPE_CHAR, with is_unsigned set to 1.
static_assert(std::is_same_v<decltype(TestTexts::md5), unsigned char[16]>);
static_assert(std::is_same_v<decltype(TestTexts::description), std::string>);
static_assert(std::is_same_v<decltype(TestTexts::vec_bytes), std::vector<char>>);
static_assert(std::is_same_v<decltype(TestTexts::vec_ids), std::vector<int32_t>>);
static_assert(std::is_same_v<decltype(TestTexts::vec_names), std::vector<std::string>>);
static_assert(std::is_same_v<decltype(TestTexts::vec_scalars), std::vector<TestScalars>>);

// The expected descriptor values for one field: container 64 marks a vector, count is 0 for
// vectors, and dim_count is 1 only for char arrays.
struct KindCase {
  const char *cls;
  const char *field;
  md::field_type type;
  const char *type_name;
  uint32_t elem_size;
  uint8_t is_unsigned;
  uint32_t container;
  uint32_t count;
  uint32_t dim_count;
};

// The stored codes and names: a long declared as int would change a stored type code.
const KindCase kKinds[] = {
    {"TestScalars", "b_flag", md::TYPE_BOOL, "bool", 1, 0, 0, 1, 0},
    {"TestScalars", "s_value", md::TYPE_SHORT, "short", 2, 0, 0, 1, 0},
    {"TestScalars", "port", md::TYPE_SHORT, "u_short", 2, 1, 0, 1, 0},
    {"TestScalars", "i_value", md::TYPE_INT, "int", 4, 0, 0, 1, 0},
    {"TestScalars", "l_value", md::TYPE_LONG, "long", 4, 0, 0, 1, 0},
    {"TestScalars", "size", md::TYPE_LONG, "u_long", 4, 1, 0, 1, 0},
    {"TestScalars", "ratio", md::TYPE_DOUBLE, "double", 8, 0, 0, 1, 0},
    {"TestScalars", "t_stamp", md::TYPE_TIME_T, "time_t", 4, 0, 0, 1, 0},
    {"TestScalars", "guid", md::TYPE_GUID, "GUID", 16, 0, 0, 1, 0},
    {"TestScalars", "color", md::TYPE_ENUM, "int", 4, 0, 0, 1, 0},
    {"TestScalars", "log_type", md::TYPE_ENUM, "int", 4, 0, 0, 1, 0},
    {"TestTexts", "name", md::TYPE_CHAR, "char", 1, 0, 0, 64, 1},
    {"TestTexts", "code", md::TYPE_CHAR, "char", 1, 0, 0, 4, 1},
    {"TestTexts", "md5", md::TYPE_CHAR, "char", 1, 1, 0, 16, 1},
    {"TestTexts", "description", md::TYPE_STRING, "string", sizeof(std::string), 0, 0, 1, 0},
    {"TestTexts", "scalars", md::TYPE_CLASS, "TestScalars", sizeof(TestScalars), 0, 0, 1, 0},
    {"TestTexts", "nothing", md::TYPE_CLASS, "TestEmpty", sizeof(TestEmpty), 0, 0, 1, 0},
    {"TestTexts", "vec_bytes", md::TYPE_CHAR, "char", 1, 0, 64, 0, 0},
    {"TestTexts", "vec_ids", md::TYPE_INT, "int", 4, 0, 64, 0, 0},
    {"TestTexts", "vec_names", md::TYPE_STRING, "string", sizeof(std::string), 0, 64, 0, 0},
    {"TestTexts", "vec_scalars", md::TYPE_CLASS, "TestScalars", sizeof(TestScalars), 0, 64, 0, 0},
};

TEST(MdKinds, GiveTheStoredConstants) {
  // A few raw codes are pinned directly, because stored data holds these numbers, not the names.
  EXPECT_EQ(md::TYPE_CHAR, 0);
  EXPECT_EQ(md::TYPE_LONG, 4);
  EXPECT_EQ(md::TYPE_TIME_T, 8);
  EXPECT_EQ(md::TYPE_CLASS, 13);
  EXPECT_EQ(md::CONTAINER_VECTOR, 64u);
  for (const KindCase &k : kKinds) {
    SCOPED_TRACE(std::string(k.cls) + "::" + k.field);
    const md::md_class *cls = testsupport::FindMdClass(AllPackages(), k.cls);
    ASSERT_NE(cls, nullptr);
    const md::md_field &f = FieldOf(*cls, k.field);
    EXPECT_EQ(f.type, k.type);
    EXPECT_STREQ(f.type_name, k.type_name);
    EXPECT_EQ(f.elem_size, k.elem_size);
    EXPECT_EQ(f.is_unsigned, k.is_unsigned);
    EXPECT_EQ(f.container, k.container);
    EXPECT_EQ(f.count, k.count);
    EXPECT_EQ(f.dim_count, k.dim_count);
    // dims[0] repeats the count for an array and is 0 otherwise: name gives 64, code 4 and ratio
    // 0.
    EXPECT_EQ(f.dims[0], k.dim_count ? k.count : 0);
  }
}

TEST(MdKinds, EnumFieldsPointAtTheirEnum) {
  const md::md_class &cls = md::class_of<TestScalars>();
  // Each enum field must point at the same md_enum object that enum_of returns for its type, not
  // at an equal copy.
  EXPECT_EQ(FieldOf(cls, "color").enum_desc, &md::enum_of<TestColor>());
  EXPECT_EQ(FieldOf(cls, "log_type").enum_desc, &md::enum_of<TestLogType>());
}

// ---- Enum tables -------------------------------------------------------------

std::vector<std::string> Names(const md::md_enum_item *items, uint32_t count) {
  // Collects item names in table order, so a table's order can be compared as a whole.
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(items[i].name);
  return out;
}

std::vector<int32_t> Values(const md::md_enum_item *items, uint32_t count) {
  std::vector<int32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(items[i].value);
  return out;
}

// A plain enum's by_value table is in ascending signed order, and its by_name table is in strcmp
// order: "TC_BELOW" comes before "TC_BLUE" because 'E' sorts before 'L'.
TEST(MdEnums, PlainEnumIsSortedBySignedValueAndName) {
  const md::md_enum &e = md::enum_of<TestColor>();
  EXPECT_STREQ(e.name, "");
  EXPECT_EQ(e.flags, md::ENUM_PLAIN);
  ASSERT_EQ(e.count, 4u);
  EXPECT_EQ(Values(e.by_value, e.count),
            (std::vector<int32_t>{TC_BELOW, TC_RED, TC_GREEN, TC_BLUE}));
  EXPECT_EQ(Names(e.by_name, e.count),
            (std::vector<std::string>{"TC_BELOW", "TC_BLUE", "TC_GREEN", "TC_RED"}));
}

// In a bit set the all-bits item -1 sorts last, because the values are compared as unsigned.
TEST(MdEnums, BitSetKeepsAllBitsLastAndNamesInStrcmpOrder) {
  const md::md_enum &e = md::enum_of<TestLogType>();
  EXPECT_STREQ(e.name, "");
  EXPECT_EQ(e.flags, md::ENUM_BIT_SET);
  ASSERT_EQ(e.count, 5u);
  EXPECT_EQ(Values(e.by_value, e.count), (std::vector<int32_t>{1, 2, 4, 8, -1}));
  EXPECT_STREQ(e.by_value[4].name, "TLOG_FULL");
  const std::vector<std::string> names = Names(e.by_name, e.count);
  EXPECT_EQ(names, (std::vector<std::string>{"TLOG_ERROR", "TLOG_FULL", "TLOG_INFO", "TLOG_TRACE",
                                             "TLOG_WARNING"}));
  // A strict less-than between neighbours also rules out two items with the same name.
  for (uint32_t i = 1; i < e.count; ++i) {
    EXPECT_LT(std::strcmp(e.by_name[i - 1].name, e.by_name[i].name), 0);
  }
}

// ---- Typed lookup and package shape -------------------------------------------

TEST(MdPackage, ClassesInDeclarationOrderReachedByType) {
  const md::md_package &package = test_pkg::package();
  EXPECT_EQ(package.flags, 0x40u);
  EXPECT_EQ(package.alias, nullptr);
  // The slot pointer itself exists, while the value it points to is still null here.
  ASSERT_NE(package.slot, nullptr);
  EXPECT_EQ(*package.slot, nullptr);

  const md::md_class *by_type[] = {&md::class_of<TestEmpty>(), &md::class_of<TestScalars>(),
                                   &md::class_of<TestTexts>(), &md::class_of<TestWide>(),
                                   &md::class_of<TestOuter>()};
  const char *names[] = {"TestEmpty", "TestScalars", "TestTexts", "TestWide", "TestOuter"};
  ASSERT_EQ(package.class_count, std::size(names));
  for (uint32_t i = 0; i < package.class_count; ++i) {
    // class_of must return the package's own table entry, at the same position as its declaration.
    EXPECT_EQ(by_type[i], &package.classes[i]);
    EXPECT_STREQ(package.classes[i].name, names[i]);
  }
  // The recorded size must equal the C++ sizeof, and a class with no fields has a null field
  // table.
  EXPECT_EQ(md::class_of<TestTexts>().size, sizeof(TestTexts));
  EXPECT_EQ(md::class_of<TestEmpty>().field_count, 0u);
  EXPECT_EQ(md::class_of<TestEmpty>().fields, nullptr);
}

}  // namespace
}  // namespace md_descriptor_test
