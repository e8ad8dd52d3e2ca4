// The data-driven engine of root slot 24.
//
// One section, registered as "CDataDrivenEngine" with its statistics kept,
// guards everything. A group holds it from BeginGroup to EndGroup through the
// counted enter and leave, so a group belongs to the thread that opened it;
// EndGroup and BindObject of a group that thread did not open do nothing.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service_support.h"
#include "strova/data_driven_engine.h"
#include "strova/root.h"

// Called by Subscribe with DATA_SUBSCRIBE_IMMEDIATE; the root's engine has none.
class IDataImmediateHook {
 public:
  virtual void OnSubscribe(void *observer, const md::md_class *cls, const char *name,
                           intptr_t param1, intptr_t param2) = 0;

 protected:
  ~IDataImmediateHook() = default;
};

class CDataDrivenEngine final : public IDataDrivenEngine {
 public:
  explicit CDataDrivenEngine(IStrovaRoot *root, IDataImmediateHook *hook = nullptr);
  ~CDataDrivenEngine() override;
  CDataDrivenEngine(const CDataDrivenEngine &) = delete;
  CDataDrivenEngine &operator=(const CDataDrivenEngine &) = delete;

  bool Subscribe(void *observer, DataObserverFn callback, const md::md_class *cls, const char *name,
                 int flags, intptr_t param1, intptr_t param2) override;
  bool UnsubscribeAll(void *observer) override;
  bool Unsubscribe(void *observer, const md::md_class *cls, const char *name) override;
  void *GetSubscribedObject(void *observer, const md::md_class *cls, const char *name) override;
  void *GetObject(const md::md_class *cls, const char *name) override;
  bool NotifyObserver(void *observer, const md::md_class *cls, const char *name) override;
  void *BindObject(int group, const md::md_class *cls, const char *name, int **slot) override;
  int BindObjects(int group, const md::md_class *cls, const char *const *names, int count) override;
  bool HasObject(const md::md_class *cls, const char *name) override;
  int BeginGroup() override;
  bool EndGroup(int group) override;
  bool SaveAll(const char *folder) override;

  // Notifications delivered to the observer's subscription of the object, -1
  // when there is none. Not a slot.
  int DeliveredCount(void *observer, const md::md_class *cls, const char *name);
  int GroupDepth();

 private:
  struct Subscription {
    void *observer;
    DataObserverFn callback;
    intptr_t param1;
    intptr_t param2;
    int delivered;
  };
  struct DataObject {
    const md::md_class *cls;
    std::string name;
    void *record = nullptr;
    DataPendingFlag pending{};
    std::vector<Subscription> observers;
  };
  struct Group {
    pid_t owner;
    std::vector<DataObject *> bound;  // each once, in bind order
  };
  using Key = std::pair<const md::md_class *, std::string>;

  // Under the section.
  DataObject *Find(const md::md_class *cls, const char *name);
  DataObject *FindOrMake(const md::md_class *cls, const char *name);
  static bool MakeRecord(DataObject *object);
  static Subscription *FindSubscription(DataObject *object, void *observer);
  Group *OwnGroup(int group);
  // Whether this thread holds the section (and so may hold groups).
  bool HeldHere() const;

  IStrovaRoot *const root_;
  IDataImmediateHook *const hook_;
  strova_svc::NamedSection section_;
  std::map<Key, std::unique_ptr<DataObject>> objects_;  // class address, then name
  std::map<int, Group> groups_;
  int group_counter_ = 0;
  int group_depth_ = 0;
};
