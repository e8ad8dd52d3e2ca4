// The kvl codec: a record as one line of "key=value" entries joined by ", ",
// with the entry "class" naming its md class, and such a line read back into
// a new record. Values are the field texts of md_text.h, quoted and escaped
// where needed; a nested record travels as quoted XML text (attribute form with
// its declaration) made and read by an XML object. The scanner, unescaper and
// key lookup are common/kvl.h.
//
// The reader works in place: Parse and Decode take a writable buffer that
// holds len + 1 bytes (one past the text, normally its own NUL). Keys and
// values handed out point into that buffer, decoded and NUL-terminated, and
// stay valid while it lives.
//
// No locks: one object serves one thread at a time; make one per caller (on
// the stack or per call). The value text buffer is local to each call, so
// encoders on several threads share nothing.
#pragma once

#include <vector>

#include "common/kvl.h"
#include "common/md_object.h"
#include "common/str_buf.h"
#include "md/md.h"

class IEasyXML;
class IStrovaRoot;

class CEasyKvl {
 public:
  // xml is the prototype cloned for nested records when the root offers no
  // XML factory; not owned, may be null.
  explicit CEasyKvl(IEasyXML *xml = nullptr);
  ~CEasyKvl();
  CEasyKvl(const CEasyKvl &) = delete;
  CEasyKvl &operator=(const CEasyKvl &) = delete;

  // ---- Writer ---------------------------------------------------------------

  // The record as kvl text: "class" first, then every field in descriptor
  // order except vectors of other than bytes. A nested record is written only
  // when its package is registered (its slot word holds the root) and an XML
  // object can be had. Valid until the next write, parse or Clear; null for an
  // empty object or when the text cannot grow.
  const char *Encode(md::md_object rec);

  // Appends one entry (", " between entries); lengths by strlen. False when
  // the text cannot grow (it then holds the entry in part).
  bool AddPair(const char *key, const char *value);
  bool AddPairN(const char *key, int key_len, const char *value, int value_len);

  // The written text. After a parse with nothing written since, the parsed
  // pairs are written first (quoted anew), in key order once a lookup has
  // sorted them. Null when there is no text.
  const char *GetText();
  int GetTextLen();

  // Text emptied (a grown buffer freed), pairs dropped, unsorted.
  void Clear();

  // Writer steps. NeedQuote: the text is empty or holds a byte below 0x20, of
  // 0x80 and above, DEL, a blank, '"', '&', '\'', ',', ';', '=' or '\\'.
  static bool NeedQuote(const char *text, int len);
  // Appends the text in double quotes: TAB kept, LF "\\n", CR "\\r", '"', '\''
  // and '\\' after a backslash, other control bytes, DEL and bytes of 0x80 and
  // above as "\\XX" (upper-case); false when the text cannot grow.
  bool WriteQuoted(const char *text, int len);
  // Writes every parsed pair through AddPairN in the vector's order.
  bool WritePairs();

  // ---- Reader ---------------------------------------------------------------

  // Parses the first len bytes of text (the buffer holds len + 1) and decodes
  // keys and values in place. False on a syntax error or a key that is empty
  // or badly escaped; a value that is badly escaped reads as "".
  bool Parse(char *text, int len);

  // The value of key (exact, case-sensitive); null when absent. The first
  // lookup after a parse sorts the pairs by key.
  const char *GetValue(const char *key);
  const char *FindValue(const char *key, int *len);

  // Parses text and makes a new record of the class its "class" value names
  // (the first registered class of that name, through root's metadata
  // manager), filled by FillObject. *out := {class, record}, owned by the
  // caller (md::md_object::Release); {null, null} when the text does not
  // parse, names no class or the class is unknown; {class, null} when the
  // record cannot be made. Returns out.
  md::md_object *Decode(md::md_object *out, IStrovaRoot *root, char *text, int len);

  // Sets each field of rec whose name is a parsed key; other fields keep their
  // values, keys that name no field are ignored, vectors of other than bytes
  // are never set. Decode and FillObject sort the pairs only when the line is
  // not in "class"-then-descriptor order; a line in that order is looked up
  // as it stands (and GetText then writes it in that order).
  void FillObject(md::md_object rec);

  // A fresh XML object for one nested record, destroyed by the caller: the
  // root's XML factory when it offers one, else a clone of the prototype;
  // null when neither can be had.
  IEasyXML *CreateSubCodec(IStrovaRoot *root);

 private:
  // The record reader's lookup. A line that Encode wrote holds "class" and
  // then the fields in descriptor order, so the pair after the one found last
  // is tried first; a key elsewhere falls back to FindValue (which sorts).
  const char *FindNext(const char *key, int *len);

  CEasyStrBuf text_;            // the written text
  std::vector<KvlPair> pairs_;  // the parsed entries
  bool sorted_ = false;
  size_t next_ = 0;  // the pair FindNext tries first, while unsorted
  IEasyXML *xml_;
};
