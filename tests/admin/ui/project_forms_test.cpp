// The project creation and selection dialogs' logic: the lists' prefix
// search, the creation form to and from its request (texts cut on a
// character boundary at each field's limit), and the selection's preselect
// and chosen name.
#include "ui_logic/project_forms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/text_cut.h"

namespace project_forms_test {
namespace {

using ui_logic::CreateProjectFields;

// An item matches when the text begins it, with ASCII letters compared without case, so "droid",
// found only inside an item, gives -1. Among matches the lowest item wins, and since the empty
// text begins every item it gives 0.
TEST(ProjectFormsTest, PlatformSearchFoldsAsciiCaseAndMatchesPrefixes) {
  struct Case {
    const char *text;
    int item;
  };
  for (const Case &c :
       {Case{"android", 1}, Case{"ANDROID", 1}, Case{"and", 1}, Case{"", 0}, Case{"Windows", 0},
        Case{"i", 2}, Case{"其", 3}, Case{"Mac", -1}, Case{"Windows 10", -1}, Case{"droid", -1}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ui_logic::FindItemByPrefix(ui_logic::kProjectPlatformItems, c.text), c.item);
  }
}

// Only types 0 and 1 map to their own item; 2 and -1 open as item 0. The platform text goes
// through the same prefix search as the list, so "iphone" lands where "i" does and an empty
// platform on item 0.
TEST(ProjectFormsTest, OpeningFormShowsTheRequest) {
  struct Case {
    const char *platform;
    int type;
    int platform_item;
    int type_item;
  };
  for (const Case &c : {Case{"android", 1, 1, 1}, Case{"", 0, 0, 0}, Case{"Linux", 2, -1, 0},
                        Case{"iphone", -1, 2, 0}}) {
    SCOPED_TRACE(c.platform);
    // Zero-initialised, so every field a case leaves alone starts empty or zero.
    qzCreateProject request{};
    CopyCut(request.project, "demo");
    CopyCut(request.prj_local_dir, "/home/p/demo");
    CopyCut(request.platform, c.platform);
    request.type = c.type;
    const CreateProjectFields fields = ui_logic::CreateProjectFieldsOf(request);
    EXPECT_EQ(fields.project, "demo");
    EXPECT_EQ(fields.folder, "/home/p/demo");
    EXPECT_EQ(fields.platform_item, c.platform_item);
    EXPECT_EQ(fields.type_item, c.type_item);
  }
}

// CreateProjectRequest starts from the given request and replaces only what the form edits:
// project, folder, type and the platform text passed beside the fields. The comment set on the
// request comes through unchanged.
TEST(ProjectFormsTest, RequestTakesTheEntriesAndKeepsTheComment) {
  qzCreateProject request{};
  CopyCut(request.project, "old");
  CopyCut(request.comment, "kept");
  request.type = 1;
  CreateProjectFields fields;
  fields.project = "new";
  fields.folder = "/srv/new";
  fields.type_item = 0;
  const qzCreateProject edited = ui_logic::CreateProjectRequest(request, fields, "Android");
  EXPECT_STREQ(edited.project, "new");
  EXPECT_STREQ(edited.prj_local_dir, "/srv/new");
  EXPECT_STREQ(edited.platform, "Android");
  EXPECT_STREQ(edited.comment, "kept");
  EXPECT_EQ(edited.type, 0);
  // type_item maps straight onto type: item 0 gave type 0, and item 1 gives 1.
  fields.type_item = 1;
  EXPECT_EQ(ui_logic::CreateProjectRequest(request, fields, "").type, 1);
  // No platform selected: the field empties, nothing is checked here.
  EXPECT_STREQ(ui_logic::CreateProjectRequest(request, fields, "").platform, "");
}

// A three-byte character placed across each field's limit is dropped whole;
// one ending exactly at the limit stays.
TEST(ProjectFormsTest, TextsAreCutOnACharacterBoundaryAtEachLimit) {
  enum Field { kProject, kFolder, kPlatform };
  struct Case {
    Field field;
    size_t limit;
  };
  // Project and platform keep at most 63 bytes, and the folder keeps 511.
  for (const Case &c : {Case{kProject, 63}, Case{kFolder, 511}, Case{kPlatform, 63}}) {
    SCOPED_TRACE(c.limit);
    // These leads make the three-byte character end exactly at the limit, one byte past it, or two
    // past it. With limit 63, lead 60 keeps the character, while leads 61 and 62 drop it and leave
    // only the a's.
    for (size_t lead : {c.limit - 3, c.limit - 2, c.limit - 1}) {
      SCOPED_TRACE(lead);
      const std::string text = std::string(lead, 'a') + "密" + "tail";
      // "tail" never survives: even when the character fits, it fills the limit exactly.
      const std::string expected =
          lead + 3 <= c.limit ? std::string(lead, 'a') + "密" : std::string(lead, 'a');
      CreateProjectFields fields;
      std::string platform;
      if (c.field == kProject) fields.project = text;
      if (c.field == kFolder) fields.folder = text;
      if (c.field == kPlatform) platform = text;
      const qzCreateProject edited = ui_logic::CreateProjectRequest({}, fields, platform);
      const char *got = c.field == kProject  ? edited.project
                        : c.field == kFolder ? edited.prj_local_dir
                                             : edited.platform;
      EXPECT_EQ(std::string(got), expected);
    }
  }
}

// An exact name beats an earlier prefix match, so "app" gives 1, not 0. That exact test keeps
// case, so "APP" falls to the prefix search, which folds case and finds "app-beta" first. With no
// projects, every preselect gives -1.
TEST(ProjectFormsTest, PreselectionPrefersTheExactNameThenThePrefix) {
  const std::vector<std::string> projects = {"app-beta", "app", "Tools"};
  struct Case {
    const char *preselect;
    int item;
  };
  for (const Case &c : {Case{"app", 1}, Case{"app-beta", 0}, Case{"ap", 0}, Case{"APP", 0},
                        Case{"tools", 2}, Case{"", 0}, Case{"zzz", -1}, Case{"app-beta-2", -1}}) {
    SCOPED_TRACE(c.preselect);
    EXPECT_EQ(ui_logic::PreselectedProject(projects, c.preselect), c.item);
  }
  EXPECT_EQ(ui_logic::PreselectedProject({}, ""), -1);
  EXPECT_EQ(ui_logic::PreselectedProject({}, "app"), -1);
}

// Any index outside the list gives an empty text: -1 for no selection, or one past the end.
TEST(ProjectFormsTest, ListTextIsEmptyWithoutASelection) {
  const std::vector<std::string> projects = {"app-beta", "app"};
  EXPECT_EQ(ui_logic::ItemText(projects, 1), "app");
  EXPECT_EQ(ui_logic::ItemText(projects, 0), "app-beta");
  EXPECT_EQ(ui_logic::ItemText(projects, -1), "");
  EXPECT_EQ(ui_logic::ItemText(projects, 2), "");
}

}  // namespace
}  // namespace project_forms_test
