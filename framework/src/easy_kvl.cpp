#include "easy_kvl.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "common/md_text.h"
#include "common/str_buf.h"
#include "strova/easy_xml.h"
#include "strova/metadata.h"
#include "strova/root.h"

namespace {

// Collects small pieces on the stack and hands them to the text buffer in
// large ones: every append of the buffer measures the whole text first.
class Appender {
 public:
  explicit Appender(CEasyStrBuf *buf) : buf_(buf) {}
  Appender(const Appender &) = delete;
  Appender &operator=(const Appender &) = delete;

  void Put(char c) {
    if (used_ == sizeof chunk_) Flush();
    chunk_[used_++] = c;
  }
  void Put(const char *text, int len) {
    if (len <= 0) return;
    if (len > static_cast<int>(sizeof chunk_) - used_) {
      Flush();
      if (len >= static_cast<int>(sizeof chunk_)) {
        if (ok_ && !buf_->AppendN(text, len)) ok_ = false;
        return;
      }
    }
    std::memcpy(chunk_ + used_, text, static_cast<size_t>(len));
    used_ += len;
  }
  // Nothing written yet, neither in the buffer nor waiting here.
  bool Empty() const { return used_ == 0 && buf_->GetText()[0] == '\0'; }
  // False once any piece failed to fit; the buffer keeps what went before.
  bool Flush() {
    if (used_ > 0 && ok_ && !buf_->AppendN(chunk_, used_)) ok_ = false;
    used_ = 0;
    return ok_;
  }

 private:
  CEasyStrBuf *buf_;
  char chunk_[256];
  int used_ = 0;
  bool ok_ = true;
};

constexpr std::array<bool, 256> BuildNeedsQuote() {
  std::array<bool, 256> needs{};
  for (int c = 0; c < 0x20; ++c) needs[c] = true;
  for (int c = 0x7F; c < 0x100; ++c) needs[c] = true;
  for (unsigned char c : {' ', '"', '&', '\'', ',', ';', '=', '\\'}) needs[c] = true;
  return needs;
}
constexpr std::array<bool, 256> kNeedsQuote = BuildNeedsQuote();

// Bytes written as they are inside quotes: TAB and printable ASCII other
// than the quotes and the backslash.
constexpr std::array<bool, 256> BuildKeptInQuotes() {
  std::array<bool, 256> kept{};
  for (int c = 0x20; c < 0x7F; ++c) kept[c] = true;
  for (unsigned char c : {'"', '\'', '\\'}) kept[c] = false;
  kept['\t'] = true;
  return kept;
}
constexpr std::array<bool, 256> kKeptInQuotes = BuildKeptInQuotes();

void PutQuoted(Appender *out, const char *text, int len) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->Put('"');
  int run = 0;  // start of the bytes kept as they are, written in one piece
  for (int i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (kKeptInQuotes[c]) continue;
    out->Put(text + run, i - run);
    run = i + 1;
    if (c == '\n' || c == '\r') {
      const char escaped[2] = {'\\', c == '\n' ? 'n' : 'r'};
      out->Put(escaped, 2);
    } else if (c == '"' || c == '\'' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      out->Put(escaped, 2);
    } else {
      const char escaped[3] = {'\\', kHex[c >> 4], kHex[c & 0xF]};
      out->Put(escaped, 3);
    }
  }
  out->Put(text + run, len - run);
  out->Put('"');
}

void PutItem(Appender *out, const char *text, int len) {
  if (CEasyKvl::NeedQuote(text, len)) {
    PutQuoted(out, text, len);
  } else {
    out->Put(text, len);
  }
}

// A NUL-terminated item: NUL is a byte that needs quotes, so one pass finds
// either the whole bare item or where quoting starts.
void PutItem(Appender *out, const char *text) {
  size_t n = 0;
  while (!kNeedsQuote[static_cast<unsigned char>(text[n])]) ++n;
  if (n > 0 && text[n] == '\0') {
    out->Put(text, static_cast<int>(n));
  } else {
    PutQuoted(out, text, static_cast<int>(n + std::strlen(text + n)));
  }
}

// One entry: ", " before all but the first, then key=value, each quoted when
// it needs to be.
void PutPair(Appender *out, const char *key, int key_len, const char *value, int value_len) {
  if (!out->Empty()) out->Put(", ", 2);
  PutItem(out, key, key_len);
  out->Put('=');
  PutItem(out, value, value_len);
}

// An entry of a record field: its name and its field text.
void PutField(Appender *out, const char *name, const char *value) {
  out->Put(", ", 2);  // "class" always comes first
  PutItem(out, name);
  out->Put('=');
  PutItem(out, value);
}

// Parse makes room for this many entries at once: a record of a few dozen
// fields then never regrows the vector.
constexpr size_t kPairsReserved = 32;

int Length(const char *text) {
  return text ? static_cast<int>(std::strlen(text)) : 0;
}

// kvl_unescape of a scanned key or value. Only a quoted one can hold a
// backslash (the scanner refuses it elsewhere), so a bare one is whole as it
// stands and only needs its NUL.
int Decoded(char *begin, char *end, bool quoted) {
  if (quoted) return kvl_unescape(begin, end);
  *end = '\0';
  return static_cast<int>(end - begin);
}

// The pair's key is the NUL-terminated key (a key with a NUL inside it
// equals no such key).
bool KeyIs(const KvlPair &pair, const char *key) {
  for (const char *p = pair.key_begin; p < pair.key_end; ++p, ++key) {
    if (*key == '\0' || *key != *p) return false;
  }
  return *key == '\0';
}

bool IsTextless(const md::md_field &fld) {
  return fld.container == md::CONTAINER_VECTOR && fld.type != md::TYPE_CHAR;
}

// The md class of a nested field's type in its owner's package, found through
// the root that package was registered with (its slot word); null when the
// package is not registered or declares no such class.
const md::md_class *NestedType(const md::md_field &fld, IStrovaRoot **root) {
  const md::md_package *package = fld.owner ? fld.owner->package : nullptr;
  *root = package && package->slot ? static_cast<IStrovaRoot *>(*package->slot) : nullptr;
  IMetaDataManager *manager = *root ? (*root)->GetMetaDataManager() : nullptr;
  return manager && fld.type_name ? manager->FindClass(package, fld.type_name) : nullptr;
}

}  // namespace

CEasyKvl::CEasyKvl(IEasyXML *xml) : xml_(xml) {}

CEasyKvl::~CEasyKvl() = default;

bool CEasyKvl::NeedQuote(const char *text, int len) {
  if (len <= 0) return true;
  for (int i = 0; i < len; ++i) {
    if (kNeedsQuote[static_cast<unsigned char>(text[i])]) return true;
  }
  return false;
}

bool CEasyKvl::WriteQuoted(const char *text, int len) {
  if (len < 0 || (len > 0 && !text)) return false;
  Appender out(&text_);
  PutQuoted(&out, text, len);
  return out.Flush();
}

bool CEasyKvl::AddPair(const char *key, const char *value) {
  return AddPairN(key, Length(key), value, Length(value));
}

bool CEasyKvl::AddPairN(const char *key, int key_len, const char *value, int value_len) {
  if (key_len < 0 || value_len < 0 || (key_len > 0 && !key) || (value_len > 0 && !value)) {
    return false;
  }
  Appender out(&text_);
  PutPair(&out, key, key_len, value, value_len);
  return out.Flush();
}

bool CEasyKvl::WritePairs() {
  Appender out(&text_);
  for (const KvlPair &pair : pairs_) {
    PutPair(&out, pair.key_begin, static_cast<int>(pair.key_end - pair.key_begin), pair.value_begin,
            static_cast<int>(pair.value_end - pair.value_begin));
  }
  return out.Flush();
}

const char *CEasyKvl::GetText() {
  if (text_.GetText()[0] == '\0' && !pairs_.empty()) WritePairs();
  return text_.GetText()[0] != '\0' ? text_.GetText() : nullptr;
}

int CEasyKvl::GetTextLen() {
  return GetText() ? text_.GetLength() : 0;
}

void CEasyKvl::Clear() {
  text_.Reset();
  pairs_.clear();
  sorted_ = false;
  next_ = 0;
}

const char *CEasyKvl::Encode(md::md_object rec) {
  Clear();
  if (!rec.cls || !rec.obj) return nullptr;
  // Entries gather in one appender: the buffer is written in large pieces.
  Appender out(&text_);
  const md::md_class_name name(rec.cls);
  PutPair(&out, "class", 5, name.GetText(), name.GetLength());

  CEasyStrBuf value;  // one 512-byte buffer for every field of this call
  for (uint32_t i = 0; i < rec.cls->field_count; ++i) {
    const md::md_field &fld = rec.cls->fields[i];
    if (IsTextless(fld)) continue;
    const void *at = static_cast<const char *>(rec.obj) + fld.offset;
    if (fld.type != md::TYPE_CLASS) {
      const char *text = md::fld_to_string(at, &fld, &value);
      PutField(&out, fld.name ? fld.name : "", text ? text : "");
      continue;
    }
    IStrovaRoot *root = nullptr;
    const md::md_class *type = NestedType(fld, &root);
    if (!type) continue;
    const std::unique_ptr<IEasyXML> sub(CreateSubCodec(root));
    if (!sub) continue;
    int len = 0;
    char *xml = sub->ToText(type, at, true, &len);
    if (!xml) continue;
    PutPair(&out, fld.name, Length(fld.name), xml, len > 0 ? len : Length(xml));
    sub->FreeText(xml);
  }
  return out.Flush() ? GetText() : nullptr;
}

bool CEasyKvl::Parse(char *text, int len) {
  text_.Clear();
  sorted_ = false;
  next_ = 0;
  pairs_.clear();
  try {
    pairs_.reserve(kPairsReserved);
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (!kvl_scan(text, len, false, &pairs_)) {
    pairs_.clear();
    return false;
  }
  for (KvlPair &pair : pairs_) {
    const int key_len = Decoded(pair.key_begin, pair.key_end, pair.flags & KvlPair::KEY_QUOTED);
    if (key_len == 0) {
      pairs_.clear();
      return false;
    }
    pair.key_end = pair.key_begin + key_len;
    // kvl_unescape terminates nothing when it fails; the value reads as "".
    const int value_len =
        Decoded(pair.value_begin, pair.value_end, pair.flags & KvlPair::VALUE_QUOTED);
    if (value_len == 0) *pair.value_begin = '\0';
    pair.value_end = pair.value_begin + value_len;
  }
  return true;
}

const char *CEasyKvl::FindValue(const char *key, int *len) {
  if (!key) return nullptr;
  KvlPair *const begin = pairs_.data();
  KvlPair *const end = begin + pairs_.size();
  if (!sorted_) {
    kvl_sort_pairs(begin, end);
    sorted_ = true;
  }
  const KvlPair *pair = kvl_find_pair(begin, end, key);
  if (!pair) return nullptr;
  if (len) *len = static_cast<int>(pair->value_end - pair->value_begin);
  return pair->value_begin;
}

const char *CEasyKvl::GetValue(const char *key) {
  return FindValue(key, nullptr);
}

const char *CEasyKvl::FindNext(const char *key, int *len) {
  if (key && !sorted_ && next_ < pairs_.size()) {
    const KvlPair &pair = pairs_[next_];
    if (KeyIs(pair, key)) {
      ++next_;
      *len = static_cast<int>(pair.value_end - pair.value_begin);
      return pair.value_begin;
    }
  }
  return FindValue(key, len);
}

md::md_object *CEasyKvl::Decode(md::md_object *out, IStrovaRoot *root, char *text, int len) {
  if (!out) return nullptr;
  *out = md::md_object{};
  if (!Parse(text, len)) return out;
  int name_len = 0;
  const char *name = FindNext("class", &name_len);
  IMetaDataManager *manager = root ? root->GetMetaDataManager() : nullptr;
  const md::md_class *cls = name && manager ? manager->FindClass(nullptr, name) : nullptr;
  if (!cls) return out;
  out->cls = cls;
  void *record = cls->new_record();
  if (!record) return out;
  FillObject(md::md_object{cls, record});
  out->obj = record;
  return out;
}

void CEasyKvl::FillObject(md::md_object rec) {
  if (!rec.cls || !rec.obj) return;
  for (uint32_t i = 0; i < rec.cls->field_count; ++i) {
    const md::md_field &fld = rec.cls->fields[i];
    if (IsTextless(fld)) continue;
    int len = 0;
    const char *value = FindNext(fld.name, &len);
    if (!value) continue;
    void *at = static_cast<char *>(rec.obj) + fld.offset;
    if (fld.type != md::TYPE_CLASS) {
      md::string_to_fld(&fld, at, value);
      continue;
    }
    IStrovaRoot *root = nullptr;
    const md::md_class *type = NestedType(fld, &root);
    const std::unique_ptr<IEasyXML> sub(type ? CreateSubCodec(root) : nullptr);
    EasyXMLResult result{};
    if (!sub || !sub->LoadText(value, len) || !sub->TakeResult(&result)) continue;
    md::md_object loaded{result.md_class, result.record};
    const md::md_object_guard release(&loaded);
    if (loaded.obj && loaded.cls == type) type->copy_record(at, loaded.obj);
  }
}

IEasyXML *CEasyKvl::CreateSubCodec(IStrovaRoot *root) {
  if (IEasyXMLFactory *factory = root ? root->GetEasyXMLFactory() : nullptr) {
    return factory->CreateEasyXML("");
  }
  return xml_ ? xml_->Clone() : nullptr;
}
