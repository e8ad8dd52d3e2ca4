// The codec steps the record tests share: one framework root for the process
// with every package registered, records as kvl text and XML text, such texts
// read back into records of an expected class, and canned wire lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/md_object.h"
#include "common/md_text.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "xml_text.h"
#include "md_round_trip.h"
#include "md_test_packages.h"
#include "platform/clock.h"
#include "strova/metadata.h"
#include "strova_root.h"

// The declaration every XML text of the writer starts with.
inline constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// A fresh error block: as a nested kvl value (quoted attribute-form XML), and
// as a child of an element-form answer.
inline const std::string kFreshErr =
    R"(err="<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<qzErr code = \"0\" )"
    R"(b_stop_srv_con = \"false\" type = \"QZET_CODE\" code_txt = \"\" description = \"\" />\r\n")";
inline const std::string kFreshErrElements =
    "\t<err>\r\n"
    "\t\t<code>0</code>\r\n"
    "\t\t<b_stop_srv_con>false</b_stop_srv_con>\r\n"
    "\t\t<type>QZET_CODE</type>\r\n"
    "\t\t<code_txt></code_txt>\r\n"
    "\t\t<description></description>\r\n"
    "\t</err>\r\n";

// One root for the process: the XML layer keeps the first root it meets.
inline IStrovaRoot *Root() {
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

// A new XML object on Root(); null when none can be made.
inline std::unique_ptr<IEasyXML> NewXml() {
  IEasyXML *raw = nullptr;
  if (!NewEasyXML(Root(), &raw)) return nullptr;
  return std::unique_ptr<IEasyXML>(raw);
}

// The record as XML text with its declaration; empty when it cannot be written.
inline std::string XmlText(const md::md_class &cls, const void *record, bool attribute_form) {
  return testsupport::XmlTextOf(NewXml().get(), cls, record, attribute_form);
}

// The record an XML text loads into; empty unless it is one of `cls`.
inline testsupport::MdRecord FromXml(const md::md_class &cls, const std::string &text) {
  const std::unique_ptr<IEasyXML> xml = NewXml();
  EasyXMLResult result{};
  if (!xml || !xml->LoadText(text.data(), int(text.size())) || !xml->TakeResult(&result) ||
      result.md_class != &cls) {
    if (result.record) result.md_class->delete_record(result.record);
    return testsupport::MdRecord(nullptr, {&cls});
  }
  return testsupport::MdRecord(result.record, {&cls});
}

inline testsupport::MdRecord ThroughXml(const md::md_class &cls, const void *source,
                                        bool attribute_form) {
  return FromXml(cls, XmlText(cls, source, attribute_form));
}

// The record as a kvl line; empty when it cannot be written. Nested records
// travel as XML made from a prototype (the static build's root has no XML
// factory).
inline std::string KvlText(const md::md_class &cls, const void *record) {
  const std::unique_ptr<IEasyXML> prototype = NewXml();
  if (!prototype) return {};
  CEasyKvl writer(prototype.get());
  const char *text = writer.Encode({&cls, const_cast<void *>(record)});
  return text ? text : "";
}

// The record a kvl line decodes to; empty unless it is one of `cls`.
inline testsupport::MdRecord FromKvl(const md::md_class &cls, std::string line) {
  const std::unique_ptr<IEasyXML> prototype = NewXml();
  if (!prototype) return testsupport::MdRecord(nullptr, {&cls});
  CEasyKvl reader(prototype.get());
  md::md_object out;
  // The reader decodes in place, one byte past the text included.
  reader.Decode(&out, Root(), line.data(), int(line.size()));
  if (out.cls != &cls) {
    out.Release();
    return testsupport::MdRecord(nullptr, {&cls});
  }
  return testsupport::MdRecord(out.obj, {&cls});
}

inline testsupport::MdRecord ThroughKvl(const md::md_class &cls, const void *source) {
  return FromKvl(cls, KvlText(cls, source));
}

// A record that came back from a text form, as its type.
template <class R>
const R &As(const testsupport::MdRecord &record) {
  return *static_cast<const R *>(record.get());
}

// Equal field by field, as the descriptors see them.
template <class R>
bool Same(const R &a, const R &b) {
  const md::md_class *cls = &md::class_of<R>();
  return !md::obj_less(cls, &a, &b) && !md::obj_less(cls, &b, &a);
}

template <size_t N>
void SetText(char (&array)[N], const char *text) {
  std::snprintf(array, N, "%s", text);
}

// A kvl line written by hand from the field-text, kvl and XML rules, never
// taken from the encoder: it decodes to want and encodes back to itself.
template <class R>
void ExpectCanned(const std::string &line, const R &want) {
  const testsupport::MdRecord got = FromKvl(md::class_of<R>(), line);
  ASSERT_TRUE(got) << "the line decodes to no " << md::class_of<R>().name;
  EXPECT_TRUE(Same(want, As<R>(got)));
  EXPECT_EQ(KvlText(md::class_of<R>(), got.get()), line);
}
