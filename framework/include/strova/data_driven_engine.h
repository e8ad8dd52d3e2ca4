// Shared records ("data objects"), each known by (md class, name), that
// observers subscribe to. A writer changes them inside a group: BeginGroup
// takes the engine's lock, BindObject hands out the records to change, and
// EndGroup tells every observer of the bound objects and lets the lock go.
// Observers are called with the lock held: they must not wait for another
// thread that uses the engine.
#pragma once

#include <cstdint>

#include "md/md.h"

class IStrovaRoot;

// What an observer is told: code 2 from NotifyObserver, 0 at a group's end.
struct DataNotification {
  void *observer;
  intptr_t code;
  intptr_t param1;
  intptr_t param2;
};

enum : intptr_t { DATA_NOTIFY_GROUP_END = 0, DATA_NOTIFY_DIRECT = 2 };

// Subscribe's flag that calls the engine's immediate-notification hook.
enum : int { DATA_SUBSCRIBE_IMMEDIATE = 8 };

using DataObserverFn = void (*)(const DataNotification *note, const md::md_class *cls,
                                void *record);

// A data object's pending flag as BindObject hands it out: a binder that sets
// `flag` to 1 asks the group's end to skip this object's observers once; the
// end clears both words.
struct DataPendingFlag {
  int flag;
  int next;
};

// Operations are declared in slot order.
class IDataDrivenEngine {
 public:
  virtual ~IDataDrivenEngine() = default;
  // Finds or makes the data object and adds the observer once; false when a
  // pointer argument is null or the record cannot be made.
  virtual bool Subscribe(void *observer, DataObserverFn callback, const md::md_class *cls,
                         const char *name, int flags, intptr_t param1, intptr_t param2) = 0;
  // True when at least one subscription was removed.
  virtual bool UnsubscribeAll(void *observer) = 0;
  virtual bool Unsubscribe(void *observer, const md::md_class *cls, const char *name) = 0;
  // The record, only for a subscriber of it; else null.
  virtual void *GetSubscribedObject(void *observer, const md::md_class *cls, const char *name) = 0;
  virtual void *GetObject(const md::md_class *cls, const char *name) = 0;
  // Calls that observer's callback with code 2; false when it does not
  // subscribe to the object.
  virtual bool NotifyObserver(void *observer, const md::md_class *cls, const char *name) = 0;
  // The record to change in an open group of this thread, made when needed;
  // `slot`, when given, receives the object's pending flag. Null when the
  // group is not open on this thread.
  virtual void *BindObject(int group, const md::md_class *cls, const char *name, int **slot) = 0;
  // BindObject for each of `count` names; returns the number bound.
  virtual int BindObjects(int group, const md::md_class *cls, const char *const *names,
                          int count) = 0;
  virtual bool HasObject(const md::md_class *cls, const char *name) = 0;
  // Takes the engine's lock until EndGroup of the id returned (from 1).
  virtual int BeginGroup() = 0;
  // Notifies the bound objects' observers and lets the lock go; false (and
  // nothing done) when the group is not open on this thread.
  virtual bool EndGroup(int group) = 0;
  // Writes each data object to "<folder>/<name>.xml" when its name is its
  // class's, else "<folder>/<class>_<name>.xml", with every ':' of the path
  // made '_'. A path over 255 characters, or a name holding '/', '\\', a
  // control byte or being "..", is refused and the rest still written.
  // False when any object was not written, or without the root's XML factory.
  virtual bool SaveAll(const char *folder) = 0;
};
