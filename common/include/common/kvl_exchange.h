// The kvl exchange over TCP, as the service library's session and the
// updater's version check both speak it:
//   preface  "kvl protocol\r\n", once right after connecting;
//   request  the kvl text of one record and "\r\n";
//   answer   one line ended by LF, CR bytes dropped, of at most a cap.
// The record codec lives in the framework, so callers write the request text
// and decode the answer line themselves; these functions carry the bytes.
// Every wait ends after its time-out, or at once when the cancel (may be
// null) is set. Nothing here logs.
#pragma once

#include <string>

class CSocketCancel;

inline constexpr char kKvlPreface[] = "kvl protocol\r\n";

// Connects sock to host:port, makes it non-blocking and sends the preface.
// False on any failure; the socket stays the caller's to close. *error (may
// be null) := why, as CEasySocket::Connect gives it; when the connection was
// made and the preface could not be sent, what the system gave for that
// (ETIMEDOUT when the wait ran out, ECANCELED for cancel).
bool KvlOpen(int sock, const char *host, int port, int timeout_ms, const CSocketCancel *cancel,
             int *error = nullptr);

// Sends request (the kvl text of a record) and CR LF in one send: sent apart,
// the line end waits for the peer's delayed acknowledgement of the text, some
// 40 ms per exchange. The line end is taken off again, so request holds the
// text afterwards whatever the result. False when the text is empty, cannot
// grow or cannot be sent.
bool KvlSendRequest(int sock, std::string &request, int timeout_ms, const CSocketCancel *cancel);

enum class KvlAnswer {
  kOk,       // line holds the answer
  kFailed,   // the peer closed, a read failed, the time ran out or cancel was set
  kTooLong,  // the line is longer than the cap: refused, never cut
};

// Reads one answer line of at most max_bytes (CR bytes not counted) into
// line. Room for a CR before the LF and one byte past the cap tell a line
// that fits from one that does not; the rest of a longer line stays unread
// and goes with the connection. kFailed at once for max_bytes < 1.
KvlAnswer KvlRecvAnswer(int sock, std::string &line, int max_bytes, int timeout_ms,
                        const CSocketCancel *cancel);

// One exchange on a connection of its own: connect to address ("host:port"),
// preface, request line, one answer line of at most max_bytes into line. The
// connection is closed on every path. kFailed, without connecting, for an
// empty request or an address that does not split; kFailed also when no
// socket can be made.
KvlAnswer KvlExchangeOnce(const char *address, std::string &request, int max_bytes, int timeout_ms,
                          const CSocketCancel *cancel, std::string &line);
