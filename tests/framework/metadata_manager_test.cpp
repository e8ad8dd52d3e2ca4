// The registry of record packages: registration and its refusals, class and
// field lookups (plain, scoped, over-long), the class walk and metadata
// modules.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console_capture.h"
#include "md_package_copy.h"
#include "md_packages/test_alias_pkg.h"
#include "md_packages/test_pkg.h"
#include "metadata_manager.h"
#include "strova/metadata.h"
#include "strova_root.h"
#include "test_clock.h"

namespace metadata_manager_test {
namespace {

using testsupport::PackageCopy;

// The package without an alias.
const md::md_package &Plain() {
  return test_pkg::package();
}
// The package registered under the alias tp_alias.
const md::md_package &Aliased() {
  return test_alias_pkg::package();
}

// The one console line a refused duplicate gives, naming the refused package.
std::string DuplicateLine(const std::string &name) {
  return "CMetaDataManager::RegisterPackage - duplicate package register '" + name + "'\n";
}

class MetaDataTest : public testing::Test {
 protected:
  // Registers and returns what the console got meanwhile.
  std::string Register(IMetaDataManager &manager, const md::md_package *package, bool *ok) {
    // Captures the console only around this call; the result goes through ok, and the console text
    // is returned.
    testsupport::CaptureConsole();
    *ok = manager.RegisterPackage(package);
    return testsupport::CapturedConsole();
  }

  std::vector<const md::md_class *> Walk(IMetaDataManager &manager) {
    std::vector<const md::md_class *> classes;
    // FirstClass starts a walk, NextClass continues it, and null ends it.
    for (const md::md_class *cls = manager.FirstClass(); cls; cls = manager.NextClass()) {
      classes.push_back(cls);
    }
    return classes;
  }

  // Declared before manager_, so the root is built when manager_ is taken from it.
  CStrovaRoot root_{testsupport::MakeTestClock().owner};
  IMetaDataManager *manager_ = root_.GetMetaDataManager();
};

TEST_F(MetaDataTest, RootKeepsOneManagerThatKnowsItsRoot) {
  ASSERT_NE(manager_, nullptr);
  EXPECT_EQ(root_.GetMetaDataManager(), manager_);
  EXPECT_EQ(manager_->GetRoot(), &root_);
}

TEST_F(MetaDataTest, RegistrationStoresTheRootAndFindsByNameAndAlias) {
  *Plain().slot = nullptr;
  bool ok = false;
  // A successful registration prints nothing.
  EXPECT_EQ(Register(*manager_, &Plain(), &ok), "");
  EXPECT_TRUE(ok);
  // The slot gets the root as an IStrovaRoot pointer; the cast through IStrovaRoot makes the
  // expected address match the interface's.
  EXPECT_EQ(*Plain().slot, static_cast<void *>(static_cast<IStrovaRoot *>(&root_)));
  EXPECT_EQ(manager_->FindPackage("test_pkg"), &Plain());
  // The plain package has no alias, so no alias lookup reaches it.
  EXPECT_EQ(manager_->FindPackageByAlias("tp_alias"), nullptr);

  ASSERT_TRUE(manager_->RegisterPackage(&Aliased()));
  EXPECT_EQ(manager_->FindPackageByAlias("tp_alias"), &Aliased());
  EXPECT_EQ(manager_->FindPackage("test_alias_pkg"), &Aliased());
  // Names and aliases are compared exactly; null finds nothing.
  EXPECT_EQ(manager_->FindPackage("TEST_PKG"), nullptr);
  EXPECT_EQ(manager_->FindPackage("test_alias_pkg "), nullptr);
  EXPECT_EQ(manager_->FindPackage(nullptr), nullptr);
  EXPECT_EQ(manager_->FindPackageByAlias(nullptr), nullptr);

  // Two packages without an alias are no duplicates of each other.
  PackageCopy other(Plain());
  // The copy brings its own slot word; renaming avoids a name clash, and two missing aliases do
  // not clash.
  other.package.name = "test_pkg_other";
  EXPECT_EQ(Register(*manager_, &other.package, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(other.slot_word, static_cast<void *>(static_cast<IStrovaRoot *>(&root_)));
}

TEST_F(MetaDataTest, DuplicatesAreRefusedWithOneLineAndNoSlotWrite) {
  // Each copy clashes with Aliased in just one way: by name or by alias.
  PackageCopy same_name(Aliased());
  same_name.package.alias = "another_alias";
  PackageCopy same_alias(Aliased());
  same_alias.package.name = "test_alias_copy";
  struct Case {
    const char *what;
    const md::md_package *second;
  } cases[] = {
      {"the same object twice", &Aliased()},
      {"another object of the same name", &same_name.package},
      {"another name with the same alias", &same_alias.package},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh manager for each case, so only the case's two registrations meet.
    CMetaDataManager manager(&root_);
    ASSERT_TRUE(manager.RegisterPackage(&Aliased()));
    *c.second->slot = nullptr;
    bool ok = true;
    // The refusal prints exactly one line, naming the refused package.
    EXPECT_EQ(Register(manager, c.second, &ok), DuplicateLine(c.second->name));
    EXPECT_FALSE(ok);
    // The refused package's slot is left as it was.
    EXPECT_EQ(*c.second->slot, nullptr);
    // The first registration stands alone.
    EXPECT_EQ(manager.FindPackage("test_alias_pkg"), &Aliased());
    EXPECT_EQ(manager.FindPackage("test_alias_copy"), nullptr);
    EXPECT_EQ(manager.FindPackageByAlias("tp_alias"), &Aliased());
    // The walk holds only the first package's classes.
    EXPECT_EQ(Walk(manager).size(), Aliased().class_count);
  }
}

TEST_F(MetaDataTest, BrokenBackPointersAreRefusedSilently) {
  struct Case {
    const char *what;
    void (*breaks)(PackageCopy &);
  } cases[] = {
      {"a class names another package",
       [](PackageCopy &c) { c.Class("TestAliasItem").package = &Aliased(); }},
      {"a field names another class",
       [](PackageCopy &c) {
         // The field's owner now points at a different class of the copy than the one that holds
         // it.
         c.Field("TestAliasHolder", "item").owner = &c.Class("TestAliasItem");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PackageCopy copy(Aliased());
    copy.package.name = "test_alias_broken";
    c.breaks(copy);
    CMetaDataManager manager(&root_);
    bool ok = true;
    // Broken packages are refused with no console output, no slot write and nothing registered.
    EXPECT_EQ(Register(manager, &copy.package, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(copy.slot_word, nullptr);
    EXPECT_EQ(manager.FindPackage("test_alias_broken"), nullptr);
    EXPECT_EQ(manager.FirstClass(), nullptr);
  }
  // A null package is refused.
  EXPECT_FALSE(manager_->RegisterPackage(nullptr));
}

// A class or scope name at the longest a lookup keeps.
const std::string kLongClass(63, 'C');
const std::string kLongScope(31, 's');

class MetaDataLookupTest : public MetaDataTest {
 protected:
  // The copy gets a new name, a 31-character alias and a 63-character class; the three packages
  // are registered in this order, which the plain-name lookups follow.
  void SetUp() override {
    long_names_.package.name = "test_long_names";
    long_names_.package.alias = kLongScope.c_str();
    long_names_.Class("TestAliasItem").name = kLongClass.c_str();
    ASSERT_TRUE(manager_->RegisterPackage(&Plain()));
    ASSERT_TRUE(manager_->RegisterPackage(&Aliased()));
    ASSERT_TRUE(manager_->RegisterPackage(&long_names_.package));
  }

  // The class `name` of `package`, straight from its table.
  static const md::md_class *In(const md::md_package &package, const char *name) {
    // A linear scan of the table; a missing class records a failure without stopping the test and
    // gives null.
    for (uint32_t i = 0; i < package.class_count; ++i) {
      if (std::string(package.classes[i].name) == name) return &package.classes[i];
    }
    ADD_FAILURE() << package.name << " has no class " << name;
    return nullptr;
  }

  // Copied from Aliased when the fixture is built, before SetUp changes it.
  PackageCopy long_names_{Aliased()};
};

// kLongScope + "X" is 32 characters and kLongClass + "X" is 64; cutting either back to the limit
// would find a class, so a null result shows the text is compared whole.
TEST_F(MetaDataLookupTest, FindClassTable) {
  const md::md_class *long_class = &long_names_.Class(kLongClass);
  struct Case {
    const md::md_package *package;
    std::string name;
    const md::md_class *expected;
  } cases[] = {
      // Plain names search every package, in registration order.
      {nullptr, "TestScalars", In(Plain(), "TestScalars")},
      {nullptr, "TestAliasItem", In(Aliased(), "TestAliasItem")},
      {nullptr, "TestAliasHolder", In(Aliased(), "TestAliasHolder")},
      // A scope searches only the packages of that alias.
      {nullptr, "tp_alias::TestAliasItem", In(Aliased(), "TestAliasItem")},
      {nullptr, "tp_alias::TestScalars", nullptr},
      {nullptr, kLongScope + "::TestAliasHolder", &long_names_.Class("TestAliasHolder")},
      {nullptr, "test_pkg::TestScalars", nullptr},  // a package name is no alias
      {nullptr, "nowhere::TestAliasItem", nullptr},
      // A package with an alias scopes a plain name to its alias.
      {&Aliased(), "TestAliasItem", In(Aliased(), "TestAliasItem")},
      {&Aliased(), "TestScalars", nullptr},
      {&Aliased(), "tp_alias::TestAliasHolder", In(Aliased(), "TestAliasHolder")},
      {&long_names_.package, "TestAliasHolder", &long_names_.Class("TestAliasHolder")},
      // A package without one searches everywhere.
      {&Plain(), "TestAliasItem", In(Aliased(), "TestAliasItem")},
      {&Plain(), "TestScalars", In(Plain(), "TestScalars")},
      // Unknown names.
      {nullptr, "TestNowhere", nullptr},
      {nullptr, "testscalars", nullptr},
      {nullptr, "", nullptr},
      // At the limits, and one past them: cutting the text would find a class.
      {nullptr, kLongClass, long_class},
      {nullptr, kLongClass + "X", nullptr},
      {nullptr, kLongScope + "::" + kLongClass, long_class},
      {nullptr, kLongScope + "X::" + kLongClass, nullptr},
      {&long_names_.package, kLongClass + "X", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE((c.package ? c.package->name : "(no package)") + std::string(" / ") + c.name);
    // "tp_alias::TestScalars" gives null because the scope keeps the search inside Aliased, which
    // has no such class.
    EXPECT_EQ(manager_->FindClass(c.package, c.name.c_str()), c.expected);
  }
  // A null name finds nothing.
  EXPECT_EQ(manager_->FindClass(nullptr, nullptr), nullptr);
}

// The text is cut at its last "::": the part before it is found as a class, the part after it as a
// field of that class.
TEST_F(MetaDataLookupTest, FindFieldTable) {
  const md::md_class *scalars = In(Plain(), "TestScalars");
  const md::md_class *item = In(Aliased(), "TestAliasItem");
  const md::md_class *long_class = &long_names_.Class(kLongClass);
  struct Case {
    std::string qualified;
    const md::md_field *expected;
    const md::md_class *cls;  // what *out receives
  } cases[] = {
      {"TestScalars::port", &scalars->fields[2], scalars},
      {"tp_alias::TestAliasItem::label", &item->fields[1], item},
      {"TestAliasItem::id", &item->fields[0], item},
      // "package::class::field" looks up "package::class": no alias is a
      // package's name.
      {"test_pkg::TestScalars::port", nullptr, nullptr},
      {"TestScalars::no_such_field", nullptr, scalars},
      {"TestScalars::", nullptr, scalars},
      {"TestNowhere::port", nullptr, nullptr},
      {"TestScalars", nullptr, nullptr},
      {"", nullptr, nullptr},
      {kLongClass + "::id", &long_class->fields[0], long_class},
      {kLongClass + "X::id", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.qualified);
    // Starts non-null so the check sees the call write out, null included.
    const md::md_class *out = In(Plain(), "TestEmpty");  // the call must overwrite it
    EXPECT_EQ(manager_->FindField(c.qualified.c_str(), &out), c.expected);
    // When the class is found but the field is not, as for "TestScalars::no_such_field", out still
    // gets the class.
    EXPECT_EQ(out, c.cls);
  }
  // out may be null when only the field is wanted.
  EXPECT_STREQ(manager_->FindField("TestScalars::port", nullptr)->name, "port");
  EXPECT_EQ(manager_->FindField(nullptr, nullptr), nullptr);
}

TEST_F(MetaDataTest, ClassWalkListsEveryClassOnceAndStartsOver) {
  // With nothing registered, both calls give null.
  EXPECT_EQ(manager_->FirstClass(), nullptr);
  EXPECT_EQ(manager_->NextClass(), nullptr);
  ASSERT_TRUE(manager_->RegisterPackage(&Plain()));
  ASSERT_TRUE(manager_->RegisterPackage(&Aliased()));
  std::vector<const md::md_class *> expected;
  // The walk order is Plain's classes in table order, then Aliased's.
  for (const md::md_package *package : {&Plain(), &Aliased()}) {
    for (uint32_t i = 0; i < package->class_count; ++i) expected.push_back(&package->classes[i]);
  }
  EXPECT_EQ(Walk(*manager_), expected);
  // After the end NextClass keeps giving null, and a new walk from FirstClass starts over.
  EXPECT_EQ(manager_->NextClass(), nullptr);
  EXPECT_EQ(Walk(*manager_), expected);
}

// ---- Metadata modules ----------------------------------------------------------

bool IsLoaded(const char *path) {
  // RTLD_NOLOAD gives a handle only if the library is already loaded; dlclose gives back the
  // reference that handle added.
  void *handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST_F(MetaDataTest, ModuleThatFailsIsUnloadedAgain) {
  ASSERT_FALSE(IsLoaded(MD_MODULE_PATH));
  // A missing file fails.
  EXPECT_FALSE(manager_->LoadModuleDefault("./no_such_module.so"));
  // A missing entry fails, and the library does not stay loaded.
  EXPECT_FALSE(manager_->LoadModule(MD_MODULE_PATH, "no_such_entry"));
  EXPECT_FALSE(IsLoaded(MD_MODULE_PATH));
  // An entry that returns 0 fails the load, and the library is unloaded again.
  EXPECT_FALSE(manager_->LoadModule(MD_MODULE_PATH, "md_module_decline"));
  EXPECT_FALSE(IsLoaded(MD_MODULE_PATH));
  // A null path or a null entry name fails.
  EXPECT_FALSE(manager_->LoadModule(nullptr, "init_meata_data_dll"));
  EXPECT_FALSE(manager_->LoadModule(MD_MODULE_PATH, nullptr));
  // None of these loads registered any class.
  EXPECT_EQ(manager_->FirstClass(), nullptr);
}

TEST(MetaDataModule, ModuleThatRegistersStaysUntilTheManagerGoes) {
  ASSERT_FALSE(IsLoaded(MD_MODULE_PATH));
  {
    // A root of its own, so its manager's end can be seen when the scope closes.
    CStrovaRoot root(testsupport::MakeTestClock().owner);
    IMetaDataManager *manager = root.GetMetaDataManager();
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(manager->LoadModuleDefault(MD_MODULE_PATH));
    EXPECT_TRUE(IsLoaded(MD_MODULE_PATH));

    const md::md_package *package = manager->FindPackageByAlias("tp_alias");
    ASSERT_NE(package, nullptr);
    EXPECT_STREQ(package->name, "test_alias_pkg");
    // The module's package is a separate object from the test binary's, with its own slot.
    EXPECT_NE(package, &Aliased()) << "the module registers its own copy";
    EXPECT_EQ(*package->slot, static_cast<void *>(static_cast<IStrovaRoot *>(&root)));
    // A scoped lookup lands in the module's copy, and the class points back to it.
    const md::md_class *item = manager->FindClass(nullptr, "tp_alias::TestAliasItem");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->package, package);

    // Loaded again, its entry is refused as a duplicate: that load fails, the
    // first stays.
    testsupport::CaptureConsole();
    // The second load's entry is refused as a duplicate, so that load fails.
    EXPECT_FALSE(manager->LoadModuleDefault(MD_MODULE_PATH));
    EXPECT_EQ(testsupport::CapturedConsole(), DuplicateLine("test_alias_pkg"));
    // Still loaded, held by the first load.
    EXPECT_TRUE(IsLoaded(MD_MODULE_PATH));
  }
  // Once the root and its manager are gone, the library is unloaded.
  EXPECT_FALSE(IsLoaded(MD_MODULE_PATH));
}

}  // namespace
}  // namespace metadata_manager_test
