// The codec steps the record tests share: one framework root for the process
// with every package registered, records as kvl text and XML text, and such
// texts read back into records of an expected class.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/md_object.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "md_round_trip.h"
#include "md_test_packages.h"
#include "platform/clock.h"
#include "strova/metadata.h"
#include "strova_root.h"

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
  const std::unique_ptr<IEasyXML> xml = NewXml();
  int len = 0;
  char *text = xml ? xml->ToText(&cls, record, attribute_form, &len) : nullptr;
  if (!text) return {};
  std::string out(text, static_cast<size_t>(len));
  xml->FreeText(text);
  return out;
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
