// A record as the XML text an XML object writes, for tests that compare it
// with text written by hand.
#pragma once

#include <string>

#include "common/md_object.h"
#include "easy_xml.h"

namespace testsupport {

// The record as an XML document with its declaration; empty when xml is null
// or cannot write it.
inline std::string XmlTextOf(IEasyXML *xml, const md::md_class &cls, const void *record,
                             bool attribute_form = false) {
  int len = 0;
  char *text = xml ? xml->ToText(&cls, record, attribute_form, &len) : nullptr;
  if (!text) return {};
  std::string out(text, static_cast<size_t>(len));
  xml->FreeText(text);
  return out;
}

}  // namespace testsupport
