/*
 * Keeps named records of metadata classes in a reference-counted cache. Each entry lives in by_id_
 * and is also indexed by (class, name) in by_name_, whose key views the entry's own name, while
 * classes_ counts live entries per class. All three change together under one section. Create and
 * Get calls raise an entry's count, Release and Put calls lower it, and the entry and its record
 * go at 0. Arrays handed out are malloc'd for FreeMemory.
 */
#include "cached_object_factory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace {

// Room for the name's characters, with one byte kept for the terminating zero.
constexpr size_t kNameMax = sizeof(CachedObject::name) - 1;

// A name that fits whole: a cut name could make two names share one entry.
bool NameFits(const char *name) {
  // strnlen reads at most kNameMax + 1 bytes, which is enough to tell that a name is too long
  // without scanning all of it; a null name never fits.
  return name && strnlen(name, kNameMax + 1) <= kNameMax;
}

// The order entries are listed in: by class address, then by name bytes.
bool ClassNameBefore(const CachedObject &a, const CachedObject &b) {
  // std::less gives a total order over unrelated pointers, which the built-in < does not promise.
  if (a.md_class != b.md_class) return std::less<const md::md_class *>()(a.md_class, b.md_class);
  return strcmp(a.name, b.name) < 0;
}

}  // namespace

CCachedObjectFactory::CCachedObjectFactory(IStrovaRoot *root)
    : root_(root),
      now_(root ? root->GetNowCell() : nullptr),
      section_(root, "CCachedObjectFactory") {}

CCachedObjectFactory::~CCachedObjectFactory() {
  // Every record still cached is deleted here, whatever its count.
  for (auto &[id, entry] : by_id_) entry.md_class->delete_record(entry.record);
}

CachedObject *CCachedObjectFactory::FindLocked(int id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

CachedObject *CCachedObjectFactory::FindLocked(const md::md_class *cls, const char *name) {
  if (!cls || !NameFits(name)) return nullptr;
  auto it = by_name_.find(Key{cls, name});
  return it == by_name_.end() ? nullptr : it->second;
}

int CCachedObjectFactory::CreateLocked(const md::md_class *cls, const char *name, const void *src) {
  if (!cls || !NameFits(name)) return -1;
  // An existing (class, name) pair only gains a reference: its id comes back and src is not copied
  // in. Creating "a" twice gives one id with count 2, and one ReleaseObject then leaves it cached.
  if (CachedObject *existing = FindLocked(cls, name)) {
    ++existing->refcount;
    return existing->id;
  }
  void *record = cls->new_record();
  if (!record) return -1;
  if (src && !cls->copy_record(record, src)) {
    cls->delete_record(record);
    return -1;
  }
  CachedObject *entry = nullptr;
  try {
    entry = &by_id_.try_emplace(next_id_).first->second;
    entry->id = next_id_;
    entry->md_class = cls;
    memcpy(entry->name, name, strlen(name) + 1);
    entry->record = record;
    entry->created = now_ ? now_->load(std::memory_order_acquire) : 0;
    entry->refcount = 1;
    // Both indexes or neither: a failed insert gives the record back.
    by_name_.emplace(Key{cls, entry->name}, entry);
    ++classes_[cls].live;
  } catch (const std::bad_alloc &) {
    // Erasing by key does nothing when the name insert had not happened. by_name_ goes first
    // because its key views the name held in the by_id_ node.
    if (entry) by_name_.erase(Key{cls, entry->name});
    by_id_.erase(next_id_);
    cls->delete_record(record);
    return -1;
  }
  return next_id_++;
}

void CCachedObjectFactory::DropLocked(CachedObject *entry) {
  // The record and both index entries stay while any reference remains.
  if (--entry->refcount > 0) return;
  const md::md_class *cls = entry->md_class;
  cls->delete_record(entry->record);
  by_name_.erase(Key{cls, entry->name});
  auto stat = classes_.find(cls);
  if (stat != classes_.end()) --stat->second.live;
  by_id_.erase(entry->id);  // last: the key views the entry's name
}

bool CCachedObjectFactory::DropFoundLocked(CachedObject *entry, int borrows) {
  if (!entry) return false;
  DropLocked(entry);
  // borrows is 1 for a Put, undoing the borrow its Get counted, and 0 for a Release.
  AddBorrowsLocked(-borrows);
  return true;
}

int CCachedObjectFactory::CreateObject(const md::md_class *cls, const char *name, const void *src) {
  plat::CsLock lock(section_.Core());
  return CreateLocked(cls, name, src);
}

int CCachedObjectFactory::CreateAnonymousObject(const md::md_class *cls, const void *src) {
  plat::CsLock lock(section_.Core());
  char name[sizeof(CachedObject::name)];
  // The name is formed under the section so next_id_ cannot move before CreateLocked. With
  // next_id_ at 4, the name is "anonym-5" and the new entry's id is 4.
  snprintf(name, sizeof name, "anonym-%d", next_id_ + 1);
  return CreateLocked(cls, name, src);
}

bool CCachedObjectFactory::ReleaseObjectByName(const md::md_class *cls, const char *name) {
  plat::CsLock lock(section_.Core());
  return DropFoundLocked(FindLocked(cls, name), 0);
}

bool CCachedObjectFactory::ReleaseObject(int id) {
  plat::CsLock lock(section_.Core());
  return DropFoundLocked(FindLocked(id), 0);
}

CachedObject *CCachedObjectFactory::GetObject(int id) {
  plat::CsLock lock(section_.Core());
  CachedObject *entry = FindLocked(id);
  if (!entry) return nullptr;
  ++entry->refcount;
  AddBorrowsLocked(1);
  return entry;
}

CachedObject *CCachedObjectFactory::GetObjectByName(const md::md_class *cls, const char *name) {
  plat::CsLock lock(section_.Core());
  CachedObject *entry = FindLocked(cls, name);
  if (!entry) {
    // A missing entry is created with count 1, and the borrow below makes it 2. A PutObjectByName
    // brings it back to 1, so the entry stays cached until a release.
    if (CreateLocked(cls, name, nullptr) < 0) return nullptr;
    entry = FindLocked(cls, name);
  }
  ++entry->refcount;
  AddBorrowsLocked(1);
  return entry;
}

bool CCachedObjectFactory::PutObject(int id) {
  plat::CsLock lock(section_.Core());
  return DropFoundLocked(FindLocked(id), 1);
}

bool CCachedObjectFactory::PutObjectByName(const md::md_class *cls, const char *name) {
  plat::CsLock lock(section_.Core());
  return DropFoundLocked(FindLocked(cls, name), 1);
}

CachedObject **CCachedObjectFactory::GetClassObjects(const md::md_class *cls, int *count) {
  if (count) *count = 0;
  if (!cls || !count) return nullptr;
  CachedObject **out = nullptr;
  int n = 0;
  {
    plat::CsLock lock(section_.Core());
    auto stat = classes_.find(cls);
    if (stat == classes_.end() || stat->second.live == 0) return nullptr;
    // live counts the class's entries in by_id_, so the array has room for each of them.
    out = static_cast<CachedObject **>(malloc(sizeof(CachedObject *) * stat->second.live));
    if (!out) return nullptr;
    for (auto &[id, entry] : by_id_) {
      if (entry.md_class != cls) continue;
      // Each listed entry gains a reference, which keeps it in place until PutObjects.
      ++entry.refcount;
      out[n++] = &entry;
    }
    // A borrow per entry and one for the call.
    AddBorrowsLocked(n + 1);
  }
  // Outside the section: borrowed entries stay where they are, names unchanged.
  std::sort(out, out + n,
            [](const CachedObject *x, const CachedObject *y) { return ClassNameBefore(*x, *y); });
  *count = n;
  return out;
}

bool CCachedObjectFactory::PutObjects(CachedObject **objects, int count) {
  if (!objects || count <= 0) return false;
  plat::CsLock lock(section_.Core());
  bool all = true;
  for (int i = 0; i < count; ++i) {
    // Each entry is still borrowed here, so its id can be read.
    all &= DropFoundLocked(objects[i] ? FindLocked(objects[i]->id) : nullptr, 1);
  }
  // This takes back the call's own borrow. For three entries, GetClassObjects added 4, the loop
  // took 3, and this takes the last.
  AddBorrowsLocked(-1);
  return all;
}

CachedObject *CCachedObjectFactory::GetObjects(int *count) {
  if (count) *count = 0;
  if (!count) return nullptr;
  CachedObject *out = nullptr;
  int n = 0;
  {
    plat::CsLock lock(section_.Core());
    // Entries are copied whole, without raising counts or borrows.
    if (by_id_.empty()) return nullptr;
    out = static_cast<CachedObject *>(malloc(sizeof(CachedObject) * by_id_.size()));
    if (!out) return nullptr;
    for (auto &[id, entry] : by_id_) out[n++] = entry;
  }
  std::sort(out, out + n, ClassNameBefore);  // the copies are the caller's alone
  *count = n;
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
  // Frees the arrays that GetClassObjects and GetObjects made with malloc.
  free(p);
}
