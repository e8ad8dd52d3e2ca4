/*
 * Loads two builds of a sealed library, each carrying its own copy of the framework, plus the
 * shared framework library, through dlopen. Each library keeps a root apart from the test
 * executable's and from each other's. A version script limits what dlsym can find. Sealed builds
 * resolve their own __strova_create internally even when another copy is loaded globally. The
 * shared framework's root hands out an XML factory that converts records of a package registered
 * with that root.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "md_packages/test_pkg.h"
#include "strova/easy_xml.h"
#include "strova/metadata.h"
#include "strova/root.h"

namespace sealed_library_test {
namespace {

using RootFn = IStrovaRoot *(*)();
using CreateFn = bool (*)(IStrovaRoot **, const char *);

// Wraps dlopen and dlclose. mode is ORed with RTLD_NOW, so unresolved symbols fail at load. A null
// handle, which dlerror explains, is not closed.
struct Library {
  void *handle;
  explicit Library(const char *path, int mode) : handle(dlopen(path, RTLD_NOW | mode)) {}
  ~Library() {
    if (handle) dlclose(handle);
  }
};

TEST(SealedLibrary, EachLibraryHandsOutItsOwnRoot) {
  // The first is loaded into the global scope, as a linked library would be.
  Library a(SEALED_A_PATH, RTLD_GLOBAL);
  // Loaded locally, after a's symbols are already global, so b would bind to a's copy if its own
  // calls were not bound inside b.
  Library b(SEALED_B_PATH, RTLD_LOCAL);
  ASSERT_NE(a.handle, nullptr) << dlerror();
  ASSERT_NE(b.handle, nullptr) << dlerror();

  auto root_a = reinterpret_cast<RootFn>(dlsym(a.handle, "sealed_root"));
  auto root_b = reinterpret_cast<RootFn>(dlsym(b.handle, "sealed_root"));
  auto create_a = reinterpret_cast<CreateFn>(dlsym(a.handle, "__strova_create"));
  auto create_b = reinterpret_cast<CreateFn>(dlsym(b.handle, "__strova_create"));
  ASSERT_TRUE(root_a && root_b && create_a && create_b);
  EXPECT_NE(dlsym(a.handle, "__strova_version"), nullptr);

  IStrovaRoot *from_a = root_a();
  IStrovaRoot *from_b = root_b();
  ASSERT_NE(from_a, nullptr);
  ASSERT_NE(from_b, nullptr);
  // Distinct roots show each library's sealed_root reached its own __strova_create.
  EXPECT_NE(from_a, from_b) << "b's own calls must bind inside b, not to a's global copy";

  IStrovaRoot *exported_a = nullptr;
  IStrovaRoot *exported_b = nullptr;
  // The exported entry point of each library returns that library's root; the file name is
  // ignored.
  ASSERT_TRUE(create_a(&exported_a, ""));
  ASSERT_TRUE(create_b(&exported_b, ""));
  EXPECT_EQ(exported_a, from_a);
  EXPECT_EQ(exported_b, from_b);

  IStrovaRoot *own = nullptr;
  // The executable's statically linked copy has a third root of its own.
  ASSERT_TRUE(__strova_create(&own, ""));
  EXPECT_NE(own, from_a);
  EXPECT_NE(own, from_b);
}

TEST(SealedLibrary, NamesOutsideTheVersionScriptAreNotFound) {
  Library a(SEALED_A_PATH, RTLD_GLOBAL);
  ASSERT_NE(a.handle, nullptr) << dlerror();
  EXPECT_EQ(dlsym(a.handle, "sealed_not_listed"), nullptr);
  // The C++ class symbol is not exported either, since only listed names escape.
  EXPECT_EQ(dlsym(a.handle, "_ZN11CStrovaRoot14GetQuickAccessEv"), nullptr);
  EXPECT_NE(dlsym(a.handle, "sealed_root"), nullptr);
}

}  // namespace

namespace {

// The shared framework library keeps its own root, and its root slot 4 makes
// XML objects that work on records registered with that root.
TEST(SharedFramework, OwnRootWithAnXmlFactory) {
  // Loaded locally, so its exports cannot replace the executable's own framework symbols.
  Library sv(SV_LIBRARY_PATH, RTLD_LOCAL);
  ASSERT_NE(sv.handle, nullptr) << dlerror();
  auto create = reinterpret_cast<CreateFn>(dlsym(sv.handle, "__strova_create"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(dlsym(sv.handle, "__strova_version"), nullptr);
  // XML objects come only through the root's factory, not from an exported constructor.
  EXPECT_EQ(dlsym(sv.handle, "NewEasyXML"), nullptr);

  IStrovaRoot *root = nullptr;
  ASSERT_TRUE(create(&root, "sv.xml"));
  IStrovaRoot *own = nullptr;
  ASSERT_TRUE(__strova_create(&own, "strova.xml"));
  ASSERT_NE(root, nullptr);
  EXPECT_NE(root, own);
  // The executable's static build returns null from the factory slot.
  EXPECT_EQ(own->GetEasyXMLFactory(), nullptr) << "the static build has no XML factory";

  IEasyXMLFactory *factory = root->GetEasyXMLFactory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory, root->GetEasyXMLFactory());
  // The package must be registered with this same root before its records can be written or read.
  ASSERT_TRUE(root->GetMetaDataManager()->RegisterPackage(&test_pkg::package()));

  std::unique_ptr<IEasyXML> xml(factory->CreateEasyXML("CEasyConfig"));
  ASSERT_NE(xml, nullptr);
  TestScalars record{};
  record.i_value = -42;
  record.color = TC_BLUE;
  const md::md_class &cls = md::class_of<TestScalars>();
  int len = 0;
  // Writes the record as text. len receives the text's length, and the text is released with
  // FreeText.
  char *text = xml->ToText(&cls, &record, true, &len);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text, len).find("i_value = \"-42\""), std::string::npos) << text;
  // Reads the text back into a new record, which TakeResult hands over with its class.
  ASSERT_TRUE(xml->LoadText(text, len));
  xml->FreeText(text);
  EasyXMLResult result{};
  ASSERT_TRUE(xml->TakeResult(&result));
  ASSERT_EQ(result.md_class, &cls);
  EXPECT_EQ(static_cast<TestScalars *>(result.record)->i_value, -42);
  EXPECT_EQ(static_cast<TestScalars *>(result.record)->color, TC_BLUE);
  // The caller owns the taken record and deletes it through its md class.
  cls.delete_record(result.record);
}

}  // namespace
}  // namespace sealed_library_test
