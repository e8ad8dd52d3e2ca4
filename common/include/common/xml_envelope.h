// A protocol record sent to the server as XML in an HTTP POST, and the answer
// record read back: the envelope the updater's fragment requests and the
// administration program's requests share.
//
// Request body, sent as written (no content coding):
//   command = "<command>" content = "xml" charset = "utf-8"\r\n
//   <the record as XML in the element form, with its declaration>
// Answer body, after the HTTP layer has removed any content coding:
//   a head line of kvl text up to the first CR LF, which must hold the keys
//   "response" and "content" (their values are not compared), then the
//   answer record as XML; its root element decides the class returned.
//
// The caller owns the CEasyHttp and sets what concerns it before the call
// (a cookie, a cancel signal, the maximum body size, the receive time-out);
// the connection stays open afterwards as CEasyHttp keeps it. The answer's
// class is the caller's to judge: a head naming one class over XML of
// another gives the XML's class.
#pragma once

#include "common/md_object.h"
#include "strova/easy_xml.h"

class CEasyHttp;

// Where an envelope request stopped. The values are kept for log lines.
enum class XmlEnvelopeStep : int {
  kNone = 0,       // it succeeded
  kWrite = 1,      // no command, a command that cannot sit in its quotes, no
                   // record, or the record gave no XML text
  kPost = 2,       // the POST failed (connect, send, receive, coding, size)
  kEmpty = 3,      // the answer body held no byte
  kNoLineEnd = 4,  // the answer holds no CR LF
  kHead = 5,       // the head line is no kvl text or lacks "response" or "content"
  kXml = 6,        // the rest is no XML record of a registered class
};

// The step's name as a log line gives it ("write", "post", "empty answer",
// "no CR LF", "head", "xml"; "none" for kNone).
const char *XmlEnvelopeStepName(XmlEnvelopeStep step);

// Posts the record of class cls to url as command and returns the answer
// record, owned by the caller (Release). On failure the object is null and
// *failed_step (when given) tells the step; on success it is kNone. The
// prototype is cloned for the request and left as it is.
md::md_object PostXmlEnvelope(IEasyXML &prototype, CEasyHttp &http, const char *command,
                              const char *url, const md::md_class *cls, const void *record,
                              XmlEnvelopeStep *failed_step);
