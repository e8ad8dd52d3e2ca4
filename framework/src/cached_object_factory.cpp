#include "cached_object_factory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kNameMax = sizeof(CachedObject::name) - 1;

// A name that fits whole: a cut name could make two names share one entry.
bool NameFits(const char *name) {
  return name && strnlen(name, kNameMax + 1) <= kNameMax;
}

}  // namespace

CCachedObjectFactory::CCachedObjectFactory(IStrovaRoot *root)
    : root_(root),
      now_(root ? root->GetNowCell() : nullptr),
      section_(root, "CCachedObjectFactory") {}

CCachedObjectFactory::~CCachedObjectFactory() {
  for (auto &[id, entry] : by_id_) entry->md_class->delete_record(entry->record);
}

CachedObject *CCachedObjectFactory::FindLocked(int id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second.get();
}

CachedObject *CCachedObjectFactory::FindLocked(const md::md_class *cls, const char *name) {
  if (!cls || !NameFits(name)) return nullptr;
  auto it = by_name_.find(Key{cls, name});
  return it == by_name_.end() ? nullptr : it->second;
}

int CCachedObjectFactory::CreateLocked(const md::md_class *cls, const char *name, const void *src) {
  if (!cls || !NameFits(name)) return -1;
  if (CachedObject *existing = FindLocked(cls, name)) {
    ++existing->refcount;
    return existing->id;
  }
  try {
    auto entry = std::make_unique<CachedObject>();
    entry->record = cls->new_record();
    if (!entry->record) return -1;
    if (src && !cls->copy_record(entry->record, src)) {
      cls->delete_record(entry->record);
      return -1;
    }
    entry->id = next_id_;
    entry->md_class = cls;
    memcpy(entry->name, name, strlen(name) + 1);
    entry->created = now_ ? now_->load(std::memory_order_acquire) : 0;
    entry->refcount = 1;
    CachedObject *raw = entry.get();
    // Both indexes or neither: a failed insert gives the record back.
    auto [slot, inserted] = by_id_.emplace(raw->id, std::move(entry));
    try {
      by_name_.emplace(Key{cls, name}, raw);
      ++classes_[cls].live;
    } catch (const std::bad_alloc &) {
      by_name_.erase(Key{cls, name});
      cls->delete_record(raw->record);
      by_id_.erase(slot);
      return -1;
    }
    (void)inserted;
    return next_id_++;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

void CCachedObjectFactory::DropLocked(CachedObject *entry) {
  if (--entry->refcount > 0) return;
  const md::md_class *cls = entry->md_class;
  cls->delete_record(entry->record);
  by_name_.erase(Key{cls, entry->name});
  auto stat = classes_.find(cls);
  if (stat != classes_.end()) --stat->second.live;
  by_id_.erase(entry->id);
}

int CCachedObjectFactory::CreateObject(const md::md_class *cls, const char *name, const void *src) {
  plat::CsLock lock(section_.Core());
  return CreateLocked(cls, name, src);
}

int CCachedObjectFactory::CreateAnonymousObject(const md::md_class *cls, const void *src) {
  plat::CsLock lock(section_.Core());
  char name[sizeof(CachedObject::name)];
  snprintf(name, sizeof name, "anonym-%d", next_id_ + 1);
  return CreateLocked(cls, name, src);
}

bool CCachedObjectFactory::ReleaseObjectByName(const md::md_class *cls, const char *name) {
  plat::CsLock lock(section_.Core());
  CachedObject *entry = FindLocked(cls, name);
  if (!entry) return false;
  DropLocked(entry);
  return true;
}

bool CCachedObjectFactory::ReleaseObject(int id) {
  plat::CsLock lock(section_.Core());
  CachedObject *entry = FindLocked(id);
  if (!entry) return false;
  DropLocked(entry);
  return true;
}

CachedObject *CCachedObjectFactory::GetObject(int id) {
  plat::CsLock lock(section_.Core());
  CachedObject *entry = FindLocked(id);
  if (!entry) return nullptr;
  ++entry->refcount;
  readers_.fetch_add(1, std::memory_order_acq_rel);
  return entry;
}

CachedObject *CCachedObjectFactory::GetObjectByName(const md::md_class *cls, const char *name) {
  plat::CsLock lock(section_.Core());
  CachedObject *entry = FindLocked(cls, name);
  if (!entry) {
    if (CreateLocked(cls, name, nullptr) < 0) return nullptr;
    entry = FindLocked(cls, name);
  }
  ++entry->refcount;
  readers_.fetch_add(1, std::memory_order_acq_rel);
  return entry;
}

bool CCachedObjectFactory::PutObject(int id) {
  plat::CsLock lock(section_.Core());
  CachedObject *entry = FindLocked(id);
  if (!entry) return false;
  DropLocked(entry);
  readers_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

bool CCachedObjectFactory::PutObjectByName(const md::md_class *cls, const char *name) {
  plat::CsLock lock(section_.Core());
  CachedObject *entry = FindLocked(cls, name);
  if (!entry) return false;
  DropLocked(entry);
  readers_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

CachedObject **CCachedObjectFactory::GetClassObjects(const md::md_class *cls, int *count) {
  if (count) *count = 0;
  if (!cls || !count) return nullptr;
  plat::CsLock lock(section_.Core());
  auto stat = classes_.find(cls);
  if (stat == classes_.end() || stat->second.live == 0) return nullptr;
  const int n = stat->second.live;
  auto **out = static_cast<CachedObject **>(malloc(sizeof(CachedObject *) * n));
  if (!out) return nullptr;
  int i = 0;
  for (auto &[id, entry] : by_id_) {
    if (entry->md_class != cls) continue;
    ++entry->refcount;
    out[i++] = entry.get();
  }
  // A borrow per entry and one for the call.
  readers_.fetch_add(i + 1, std::memory_order_acq_rel);
  *count = i;
  return out;
}

bool CCachedObjectFactory::PutObjects(CachedObject **objects, int count) {
  if (!objects || count <= 0) return false;
  plat::CsLock lock(section_.Core());
  bool all = true;
  for (int i = 0; i < count; ++i) {
    // Read the id before the put: the put may destroy the entry.
    CachedObject *entry = objects[i] ? FindLocked(objects[i]->id) : nullptr;
    if (!entry) {
      all = false;
      continue;
    }
    DropLocked(entry);
    readers_.fetch_sub(1, std::memory_order_acq_rel);
  }
  readers_.fetch_sub(1, std::memory_order_acq_rel);
  return all;
}

CachedObject *CCachedObjectFactory::GetObjects(int *count) {
  if (count) *count = 0;
  if (!count) return nullptr;
  plat::CsLock lock(section_.Core());
  if (by_id_.empty()) return nullptr;
  auto *out = static_cast<CachedObject *>(malloc(sizeof(CachedObject) * by_id_.size()));
  if (!out) return nullptr;
  int i = 0;
  for (auto &[id, entry] : by_id_) out[i++] = *entry;
  *count = i;
  return out;
}

int CCachedObjectFactory::GetClassObjectCount(const md::md_class *cls) {
  plat::CsLock lock(section_.Core());
  auto stat = classes_.find(cls);
  return stat == classes_.end() ? 0 : stat->second.live;
}

int CCachedObjectFactory::GetObjectCount() {
  plat::CsLock lock(section_.Core());
  return static_cast<int>(by_id_.size());
}

void CCachedObjectFactory::FreeMemory(void *p) {
  free(p);
}
