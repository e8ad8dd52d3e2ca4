#include "common/xml_envelope.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/easy_http.h"
#include "common/kvl.h"

namespace {

constexpr std::string_view kCommandHead = "command = \"";
constexpr std::string_view kCommandTail = "\" content = \"xml\" charset = \"utf-8\"\r\n";

// A command sits between double quotes on a line of its own.
bool CommandFits(const char *command) {
  return command && *command && !std::strpbrk(command, "\"\r\n");
}

// The command line followed by the record's XML text in the element form;
// false when the record gives no text or the body cannot be held.
bool BuildBody(IEasyXML &xml, const char *command, const md::md_class *cls, const void *record,
               std::string *body) {
  int len = 0;
  char *text = xml.ToText(cls, record, false, &len);
  if (!text) return false;
  bool ok = len > 0;
  if (ok) {
    try {
      const size_t command_len = std::strlen(command);
      body->reserve(kCommandHead.size() + command_len + kCommandTail.size() +
                    static_cast<size_t>(len));
      body->append(kCommandHead).append(command, command_len).append(kCommandTail);
      body->append(text, static_cast<size_t>(len));
    } catch (const std::bad_alloc &) {
      ok = false;
    }
  }
  xml.FreeText(text);
  // CEasyHttp::Post counts in int.
  return ok && body->size() <= INT_MAX;
}

// The head line [head, head + len) holds "response" and "content" as kvl keys.
// head[len] must be writable: the scanner ends an unquoted last value there.
bool HeadNamesAnswer(char *head, int len) {
  std::vector<KvlPair> pairs;
  if (!kvl_scan(head, len, true, &pairs)) return false;
  KvlPair *begin = pairs.data();
  KvlPair *end = begin + pairs.size();
  kvl_sort_pairs(begin, end);
  return kvl_find_pair(begin, end, "response") && kvl_find_pair(begin, end, "content");
}

}  // namespace

const char *XmlEnvelopeStepName(XmlEnvelopeStep step) {
  switch (step) {
    case XmlEnvelopeStep::kNone:
      return "none";
    case XmlEnvelopeStep::kWrite:
      return "write";
    case XmlEnvelopeStep::kPost:
      return "post";
    case XmlEnvelopeStep::kEmpty:
      return "empty answer";
    case XmlEnvelopeStep::kNoLineEnd:
      return "no CR LF";
    case XmlEnvelopeStep::kHead:
      return "head";
    case XmlEnvelopeStep::kXml:
      return "xml";
  }
  return "unknown";
}

md::md_object PostXmlEnvelope(IEasyXML &prototype, CEasyHttp &http, const char *command,
                              const char *url, const md::md_class *cls, const void *record,
                              XmlEnvelopeStep *failed_step) {
  XmlEnvelopeStep ignored;
  XmlEnvelopeStep &step = failed_step ? *failed_step : ignored;
  step = XmlEnvelopeStep::kWrite;
  if (!CommandFits(command) || !cls || !record) return {};
  // A clone per request: the prototype may serve other threads meanwhile.
  const std::unique_ptr<IEasyXML> xml(prototype.Clone());
  if (!xml) return {};
  std::string body;
  if (!BuildBody(*xml, command, cls, record, &body)) return {};

  step = XmlEnvelopeStep::kPost;
  std::vector<char> answer;
  if (!http.Post(url, body.data(), static_cast<int>(body.size()), answer, false)) return {};
  step = XmlEnvelopeStep::kEmpty;
  if (answer.empty()) return {};

  // A NUL after the answer, never over its last byte: XML may end right there.
  step = XmlEnvelopeStep::kNoLineEnd;
  const size_t size = answer.size();
  try {
    answer.push_back('\0');
  } catch (const std::bad_alloc &) {
    return {};
  }
  const size_t line_end = std::string_view(answer.data(), size).find("\r\n");
  if (line_end == std::string_view::npos || line_end > INT_MAX) return {};

  step = XmlEnvelopeStep::kHead;
  char *head = answer.data();
  head[line_end] = '\0';  // the cut; the head's scan may end its last value here
  if (!HeadNamesAnswer(head, static_cast<int>(line_end))) return {};

  step = XmlEnvelopeStep::kXml;
  const char *xml_text = head + line_end + 2;
  const size_t xml_len = size - line_end - 2;
  if (xml_len > INT_MAX || !xml->LoadText(xml_text, static_cast<int>(xml_len))) return {};
  // The reader's record is a new one of the root element's class: taking it
  // is the copy into a new record, and nothing is left to free.
  EasyXMLResult result{};
  // A root element that names no registered class leaves no record.
  if (!xml->TakeResult(&result) || !result.record || !result.md_class) return {};
  step = XmlEnvelopeStep::kNone;
  return {result.md_class, result.record};
}
