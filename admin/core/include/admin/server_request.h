// The administration program's server requests: one record out as an HTTP
// POST in the XML envelope, the answer record back, with the login session
// sent as the cookie "__DTYNJY__" while it is set.
//
// Every request uses a new HTTP client, so no connection outlives it. The
// answer is read with at most kMaxAnswerBytes of body.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "common/md_object.h"

class CSocketCancel;
class IEasyXML;

// The login token of the server. Runs set and clear it; windows ask whether
// it is set from their own thread, so it carries its own small lock.
class CSessionId {
 public:
  static constexpr size_t kSize = 64;  // char[64] on the wire and in the machine

  std::string Get() const;
  bool IsSet() const;
  // Cut to 63 bytes; false (and nothing changed) for a text that is not
  // IsUsableSessionText.
  bool Set(const char *sid);
  void Clear();

 private:
  mutable std::mutex mutex_;
  char id_[kSize] = {};
};

// A token from the server goes into a header line of every later request: it
// must be non-empty and hold no control byte, DEL or ';'.
bool IsUsableSessionText(const char *sid);

inline constexpr const char *kSessionCookieName = "__DTYNJY__";
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

// Sends record (of class cls) as command to url and returns the answer's class
// and record, owned by the caller; {null, null} when no usable answer came
// (transport, an empty body, no CR LF, a head without "response" or
// "content", XML that does not parse). session is cleared before a qzLogin or
// qzRegister goes out and after any parsed qzLogOut answer, and sent as the
// cookie while it is set. The prototype gives the XML object (element form).
// timeout_ms 0 keeps the HTTP client's own time-outs. Once cancel (when not
// null) is set, the request fails at once, whether the server answers or not.
md::md_object SendKvlRequest(CSessionId &session, IEasyXML &prototype, const char *command,
                             const char *url, const md::md_class *cls, const void *record,
                             int timeout_ms = 0, const CSocketCancel *cancel = nullptr);
