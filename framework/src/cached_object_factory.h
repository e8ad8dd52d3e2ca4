// The cached object factory of root slot 19.
//
// One section guards both indexes and the class statistics; it is held only
// for a lookup or a count change, never while waiting, so borrowers and
// writers never dead-lock however they nest their calls. `readers` counts the
// outstanding borrows (as the slot contract has it) and is not waited on.
// The indexes are hash maps, so a hit is one hash lookup; the arrays handed
// out are sorted by (class address, name bytes) as they are made.
#pragma once

#include <atomic>
#include <map>
#include <string_view>
#include <unordered_map>

#include "service_support.h"
#include "strova/cached_object_factory.h"
#include "strova/root.h"

class CCachedObjectFactory final : public ICachedObjectFactory {
 public:
  explicit CCachedObjectFactory(IStrovaRoot *root);
  ~CCachedObjectFactory() override;
  CCachedObjectFactory(const CCachedObjectFactory &) = delete;
  CCachedObjectFactory &operator=(const CCachedObjectFactory &) = delete;

  int CreateObject(const md::md_class *cls, const char *name, const void *src) override;
  int CreateAnonymousObject(const md::md_class *cls, const void *src) override;
  bool ReleaseObjectByName(const md::md_class *cls, const char *name) override;
  bool ReleaseObject(int id) override;
  CachedObject *GetObject(int id) override;
  CachedObject *GetObjectByName(const md::md_class *cls, const char *name) override;
  bool PutObjects(CachedObject **objects, int count) override;
  bool PutObjectByName(const md::md_class *cls, const char *name) override;
  bool PutObject(int id) override;
  CachedObject *GetObjects(int *count) override;
  int GetClassObjectCount(const md::md_class *cls) override;
  int GetObjectCount() override;
  int GetClassCounter(const md::md_class *) override { return 0; }
  int GetTotalCounter() override { return 0; }
  void FreeMemory(void *p) override;
  IStrovaRoot *GetRoot() override { return root_; }

  CachedObject **GetClassObjects(const md::md_class *cls, int *count) override;

  // Outstanding borrows. Not a slot.
  int Borrows() const { return readers_.load(std::memory_order_acquire); }

 private:
  // The name views the entry's own name (entries never move), so a lookup
  // makes no copy.
  struct Key {
    const md::md_class *cls;
    std::string_view name;
    bool operator==(const Key &) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key &k) const {
      return std::hash<const void *>()(k.cls) ^ (std::hash<std::string_view>()(k.name) << 1);
    }
  };
  struct ClassStat {
    int live = 0;
    int counter = 0;  // never advanced
  };

  // All under the section.
  CachedObject *FindLocked(int id);
  CachedObject *FindLocked(const md::md_class *cls, const char *name);
  int CreateLocked(const md::md_class *cls, const char *name, const void *src);
  // Count - 1; the entry goes at 0.
  void DropLocked(CachedObject *entry);
  // A release (borrows 0) or a put (1) of an entry found; false when none.
  bool DropFoundLocked(CachedObject *entry, int borrows);
  // readers_ changes only under the section; it is atomic for Borrows().
  void AddBorrowsLocked(int n) {
    readers_.store(readers_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }

  IStrovaRoot *const root_;
  const StrovaTimeCell *const now_;  // this object's clock cell, null without a clock
  strova_svc::NamedSection section_;
  std::atomic<int> readers_{0};
  // Node-based: an entry stays where it is until it is erased.
  std::unordered_map<int, CachedObject> by_id_;
  std::unordered_map<Key, CachedObject *, KeyHash> by_name_;
  std::map<const md::md_class *, ClassStat> classes_;  // sorted by class address
  int next_id_ = 0;
};
