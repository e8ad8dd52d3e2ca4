// The server's table rows: enumeration texts as the readers and writers meet
// them, doubles that must keep their fractions, and the statistics types that
// carry no field at all.
#include <gtest/gtest.h>

#include <string>

#include "codec_test_support.h"
#include "common/md_text.h"
#include "md_packages/qz_database.h"

namespace qz_database_test {
namespace {

using testsupport::MdRecord;

// ---- Enumeration texts --------------------------------------------------------

struct EnumCase {
  const char *what;
  const md::md_field &field;
  int value;
  const char *text;
};

// Written: names (bit sets joined by " | " in value order), a number where no
// item names the value.
TEST(QzDatabaseEnums, ValuesWriteAsTheirNames) {
  const md::md_class &acc = md::class_of<tb_qz_prg_acc>();
  const md::md_class &history = md::class_of<tb_qz_prg_history>();
  const md::md_class &project = md::class_of<tb_qz_project>();
  const EnumCase cases[] = {
      {"one right", FieldOf(acc, "right"), RHT_UDP_UPDATE_EXE, "RHT_UDP_UPDATE_EXE"},
      {"two rights", FieldOf(acc, "right"), 5, "RHT_UDP_TOVIX_DLL | RHT_UPD_HOST_PROGRAM"},
      {"every right", FieldOf(acc, "right"), 7,
       "RHT_UDP_TOVIX_DLL | RHT_UDP_UPDATE_EXE | RHT_UPD_HOST_PROGRAM"},
      {"a plain item", FieldOf(acc, "status"), PRG_ACC_FREEZE, "PRG_ACC_FREEZE"},
      {"a plain value with no item", FieldOf(acc, "status"), 9, "9"},
      {"the last project status", FieldOf(project, "status"), PRJ_TO_BE_DEL, "PRJ_TO_BE_DEL"},
      {"a project status with no item", FieldOf(project, "status"), -4, "-4"},
      {"a project type", FieldOf(project, "type"), SERVER_APP, "SERVER_APP"},
      {"a run alive", FieldOf(history, "exit_type"), PRG_EXIT_ALIVE, "PRG_EXIT_ALIVE"},
      {"a normal end", FieldOf(history, "exit_type"), PRG_EXIT_NORMAL, "PRG_EXIT_NORMAL"},
      {"an abnormal end", FieldOf(history, "exit_type"), PRG_EXIT_ABNORMAL, "PRG_EXIT_ABNORMAL"},
      {"a crash", FieldOf(history, "exit_type"), PRG_EXIT_CRASH, "PRG_EXIT_CRASH"},
      {"an exit type with no item", FieldOf(history, "exit_type"), 4, "4"},
  };
  for (const EnumCase &c : cases) {
    std::string text;
    md::enum_to_string(&c.field, c.value, &text);
    EXPECT_EQ(text, c.text) << c.what;
  }
}

// Read: names in any order, an unknown name ignored, a number where no name is
// given.
TEST(QzDatabaseEnums, TextsReadAsTheirValues) {
  const md::md_class &acc = md::class_of<tb_qz_prg_acc>();
  const md::md_class &history = md::class_of<tb_qz_prg_history>();
  const md::md_class &project = md::class_of<tb_qz_project>();
  const EnumCase cases[] = {
      {"two rights", FieldOf(acc, "right"), 5, "RHT_UPD_HOST_PROGRAM | RHT_UDP_TOVIX_DLL"},
      {"an unknown bit among known ones", FieldOf(acc, "right"), RHT_UDP_UPDATE_EXE,
       "RHT_UDP_UPDATE_EXE | RHT_UPD_EVERYTHING"},
      {"a number", FieldOf(acc, "right"), 6, "6"},
      {"a plain name", FieldOf(project, "status"), PRJ_FREEZE, "PRJ_FREEZE"},
      {"an exit type", FieldOf(history, "exit_type"), PRG_EXIT_ABNORMAL, "PRG_EXIT_ABNORMAL"},
      {"a plain number with no item", FieldOf(project, "status"), 9, "9"},
  };
  for (const EnumCase &c : cases) {
    const std::string text = c.text;
    EXPECT_EQ(md::string_to_enum(&c.field, text.data(), text.data() + text.size()), c.value)
        << c.what;
  }
}

// The right travels by name on the wire too, and comes back whole.
TEST(QzDatabaseEnums, RightsSurviveKvlByName) {
  tb_qz_prg_acc acc{};
  acc.id = 41;
  acc.right = static_cast<PrgAccRight>(RHT_UDP_TOVIX_DLL | RHT_UPD_HOST_PROGRAM);
  const md::md_class &cls = md::class_of<tb_qz_prg_acc>();
  const std::string line = KvlText(cls, &acc);
  EXPECT_NE(line.find(R"(right="RHT_UDP_TOVIX_DLL | RHT_UPD_HOST_PROGRAM")"), std::string::npos)
      << line;
  const MdRecord back = FromKvl(cls, line);
  ASSERT_TRUE(back);
  EXPECT_EQ(As<tb_qz_prg_acc>(back).right, acc.right);
}

// ---- Doubles --------------------------------------------------------------------

// The summary's hours and consumption are fractions; a form that wrote them
// as integers would change what the producer sees. Doubles travel with six
// decimals, so the values here need no more.
TEST(QzDatabaseDoubles, SummaryKeepsItsFractionsThroughXml) {
  const double values[][2] = {{12.375, 0.1}, {0.5, 1234567.891}, {-0.25, 99.999999}};
  for (bool attributes : {false, true}) {
    for (const auto &v : values) {
      tb_qz_prj_common common{};
      common.prj_id = 7;
      SetText(common.project, "Star Map");
      common.total_online_hour = v[0];
      common.total_consume = v[1];
      const MdRecord back = ThroughXml(md::class_of<tb_qz_prj_common>(), &common, attributes);
      ASSERT_TRUE(back) << attributes;
      EXPECT_EQ(As<tb_qz_prj_common>(back).total_online_hour, v[0]) << attributes;
      EXPECT_EQ(As<tb_qz_prj_common>(back).total_consume, v[1]) << attributes;
    }
  }
}

// ---- Runs, reports and the statistics types ------------------------------------

const md::md_class *const kFieldless[] = {
    &md::class_of<tb_sta_project>(),  &md::class_of<tb_sta_version>(),
    &md::class_of<tb_sta_prg_iden>(), &md::class_of<tb_sta_hour>(),
    &md::class_of<tb_sta_day>(),      &md::class_of<tb_sta_week>(),
    &md::class_of<tb_sta_month>()};

TEST(QzDatabaseStatistics, FieldlessTypesAreMadeCopiedAndFreed) {
  for (const md::md_class *cls : kFieldless) {
    SCOPED_TRACE(cls->name);
    EXPECT_EQ(cls->field_count, 0u);
    void *one = cls->new_record();
    ASSERT_NE(one, nullptr);
    void *other = cls->new_record();
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(cls->copy_record(other, one));
    cls->delete_record(other);
    cls->delete_record(one);
    cls->delete_record(nullptr);
    void *many = cls->new_record_array(3);
    ASSERT_NE(many, nullptr);
    cls->delete_record_array(many);
    cls->delete_record_array(nullptr);
  }
}

// No field: the kvl text is the class name alone, and each text reads back
// as a record of the class.
TEST(QzDatabaseStatistics, FieldlessTypesWriteTheirNameAlone) {
  for (const md::md_class *cls : kFieldless) {
    SCOPED_TRACE(cls->name);
    const MdRecord record = testsupport::NewMdRecord(*cls);
    ASSERT_TRUE(record);
    EXPECT_EQ(KvlText(*cls, record.get()), std::string("class=") + cls->name);
    EXPECT_TRUE(FromKvl(*cls, std::string("class=") + cls->name));
    for (bool attributes : {false, true}) {
      const std::string xml = XmlText(*cls, record.get(), attributes);
      EXPECT_NE(xml.find(cls->name), std::string::npos) << xml;
      EXPECT_TRUE(FromXml(*cls, xml)) << xml;
    }
  }
}

// A remote log line's text is whatever the host wrote: quotes, markup
// characters and line breaks must come back as they were.
TEST(QzDatabaseReports, LogTextKeepsQuotesAndLineFeedsThroughXml) {
  tb_qz_log log;
  log.id = 12;
  log.prj_id = 3;
  SetText(log.version, "2.4.0");
  log.prg_id = 40;
  log.t_log = 1700000123;
  SetText(log.type, "warn");
  SetText(log.keyword, "disk \"C\"");
  log.text = "said \"no\" <twice> & left\nsecond line\r\n\tindented 'end'";
  for (bool attributes : {false, true}) {
    const MdRecord back = ThroughXml(md::class_of<tb_qz_log>(), &log, attributes);
    ASSERT_TRUE(back) << attributes;
    EXPECT_TRUE(Same(log, As<tb_qz_log>(back))) << attributes;
    EXPECT_EQ(As<tb_qz_log>(back).text, log.text) << attributes;
  }
}

}  // namespace
}  // namespace qz_database_test
