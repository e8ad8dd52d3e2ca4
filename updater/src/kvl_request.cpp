// The version check's kvl exchange: one connection per request, so a failure
// leaves nothing open and the next attempt starts clean.
#include <memory>
#include <string>

#include "check_support.h"
#include "common/kvl_exchange.h"
#include "easy_kvl.h"
#include "strova/easy_xml.h"
#include "updater/version_check.h"

namespace updater {

md::md_object RequestKvlOnce(IStrovaRoot *root, const char *address, const md::md_class *cls,
                             const void *record, int timeout_ms, const CSocketCancel *cancel) {
  if (!root || !address || !cls || !record || timeout_ms < 1) return {};
  const std::unique_ptr<IEasyXML> xml = NewXmlObject(root);
  std::string request;
  {
    CEasyKvl writer(xml.get());
    const char *text = writer.Encode({cls, const_cast<void *>(record)});
    if (!text) return {};
    request.assign(text, static_cast<size_t>(writer.GetTextLen()));
  }
  std::string line;
  if (KvlExchangeOnce(address, request, kKvlAnswerMaxBytes, timeout_ms, cancel, line) !=
      KvlAnswer::kOk) {
    return {};
  }
  md::md_object answer;
  CEasyKvl reader(xml.get());
  // Decoded in place: the string holds its NUL past size().
  reader.Decode(&answer, root, line.data(), static_cast<int>(line.size()));
  if (!answer.obj) answer = {};
  return answer;
}

}  // namespace updater
