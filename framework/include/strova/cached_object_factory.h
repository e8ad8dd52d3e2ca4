// A process-wide cache of records, each kept under an id and under the pair
// (md class, name), with a reference count.
//
// Every lookup and count change runs briefly under the factory's section and
// no caller ever waits for borrowers: the count keeps a borrowed record alive,
// so a borrower may ask for further objects (or create them) while it holds
// others. An entry goes when its count reaches 0, through a release or a put.
// Entries never move while they live: a pointer handed out stays valid until
// its borrow is given back.
#pragma once

#include <ctime>

#include "md/md.h"

class IStrovaRoot;

struct CachedObject {
  int id;
  const md::md_class *md_class;
  char name[32];  // 31 characters at most
  void *record;   // made by the class's new_record
  time_t created;
  int refcount;  // changed only by the factory, under its section
};

// Operations are declared in slot order.
class ICachedObjectFactory {
 public:
  virtual ~ICachedObjectFactory() = default;
  // A new entry with count 1, filled from src when given; returns its id. An
  // existing (class, name) is shared instead: its id, its count + 1. -1 for a
  // null class or name, a name over 31 characters, or a record that cannot be
  // made or copied.
  virtual int CreateObject(const md::md_class *cls, const char *name, const void *src) = 0;
  // CreateObject under the name "anonym-<id + 1>", taken with its id.
  virtual int CreateAnonymousObject(const md::md_class *cls, const void *src) = 0;
  // Count - 1, destroying the entry at 0; false when there is no such entry.
  virtual bool ReleaseObjectByName(const md::md_class *cls, const char *name) = 0;
  virtual bool ReleaseObject(int id) = 0;
  // A borrow: count + 1 until PutObject (id); null when absent.
  virtual CachedObject *GetObject(int id) = 0;
  // A borrow of (class, name), made with a default record when absent (count
  // 1 for the cache, + 1 for the borrow); give it back with PutObjectByName.
  virtual CachedObject *GetObjectByName(const md::md_class *cls, const char *name) = 0;
  // Gives back a GetClassObjects array: a put per entry, then the call's own
  // borrow. The array stays the caller's (FreeMemory).
  virtual bool PutObjects(CachedObject **objects, int count) = 0;
  virtual bool PutObjectByName(const md::md_class *cls, const char *name) = 0;
  virtual bool PutObject(int id) = 0;
  // A new array (FreeMemory) of shallow copies of every entry, ordered by
  // (class address, name), null when the cache is empty. The copies borrow
  // nothing: their record pointers are valid only while the entries live, and
  // a later release frees them.
  virtual CachedObject *GetObjects(int *count) = 0;
  virtual int GetClassObjectCount(const md::md_class *cls) = 0;
  virtual int GetObjectCount() = 0;
  // Nothing advances these counters: always 0.
  virtual int GetClassCounter(const md::md_class *cls) = 0;
  virtual int GetTotalCounter() = 0;
  virtual void FreeMemory(void *p) = 0;
  virtual IStrovaRoot *GetRoot() = 0;
  // A new array (FreeMemory) of the class's entries ordered by name, each
  // borrowed, null when there are none; give them back with PutObjects.
  virtual CachedObject **GetClassObjects(const md::md_class *cls, int *count) = 0;
};
