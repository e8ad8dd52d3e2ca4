#include "admin/server_request.h"

#include <cstring>
#include <string>

#include "common/easy_http.h"
#include "common/text_cut.h"
#include "common/xml_envelope.h"

namespace {

bool IsClass(const md::md_class *cls, const char *name) {
  return cls && cls->name && std::strcmp(cls->name, name) == 0;
}

}  // namespace

bool IsUsableSessionText(const char *sid) {
  if (!sid || !*sid) return false;
  for (const char *p = sid; *p; ++p) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    if (byte < 0x20 || byte == 0x7f || byte == ';') return false;
  }
  return true;
}

std::string CSessionId::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return id_;
}

bool CSessionId::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return id_[0] != '\0';
}

bool CSessionId::Set(const char *sid) {
  if (!IsUsableSessionText(sid)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  CopyCutChars(id_, sid);
  return true;
}

void CSessionId::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  id_[0] = '\0';
}

md::md_object SendKvlRequest(CSessionId &session, IEasyXML &prototype, const char *command,
                             const char *url, const md::md_class *cls, const void *record,
                             int timeout_ms, const CSocketCancel *cancel) {
  // A login or registration starts a new session: the old token never goes
  // with it.
  if (IsClass(cls, "qzLogin") || IsClass(cls, "qzRegister")) session.Clear();

  // A client of its own, so no connection outlives the request.
  CEasyHttp http(nullptr);
  http.SetMaxBodySize(kMaxAnswerBytes);
  if (timeout_ms > 0) http.SetRecvTimeout(timeout_ms);
  http.SetCancel(cancel);
  const std::string sid = session.Get();
  // Set refuses what cannot sit in a head line; AddCookie checks again.
  if (!sid.empty() && !http.AddCookie(kSessionCookieName, sid)) return {};

  md::md_object answer = PostXmlEnvelope(prototype, http, command, url, cls, record, nullptr);
  // The server has ended the session whatever it answered.
  if (answer.obj && IsClass(cls, "qzLogOut")) session.Clear();
  return answer;
}
