/*
 * Holds one record per (class, name) pair, with the observers subscribed to it, all under one
 * section. Subscribe makes the object and its record on first use. A group opened by BeginGroup
 * keeps the section held by its thread, BindObject adds objects to the group, and EndGroup calls
 * the observers of each bound object before letting the section go. SaveAll writes each record to
 * its own XML file in a folder.
 */
#include "data_driven_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/thread.h"
#include "strova/easy_xml.h"

namespace {

constexpr size_t kPathMax = 255;

// A name that stays one file inside the folder.
bool SafeFileName(std::string_view name) {
  // Refuses "..", slashes, backslashes and control bytes (below 0x20, and 0x7f), so the name
  // cannot step out of the folder.
  if (name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '/' || c == '\\' || c < 0x20 || c == 0x7f;
  });
}

}  // namespace

CDataDrivenEngine::CDataDrivenEngine(IStrovaRoot *root, IDataImmediateHook *hook)
    : root_(root), hook_(hook), section_(root, "CDataDrivenEngine") {}

CDataDrivenEngine::~CDataDrivenEngine() {
  // Records are deleted with the class that made them; objects and their observer lists go with
  // the map.
  for (auto &[key, object] : objects_) object->cls->delete_record(object->record);
}

CDataDrivenEngine::DataObject *CDataDrivenEngine::Find(const md::md_class *cls, const char *name) {
  if (!cls || !name) return nullptr;
  auto it = objects_.find(Key{cls, name});
  return it == objects_.end() ? nullptr : it->second.get();
}

CDataDrivenEngine::DataObject *CDataDrivenEngine::FindOrMake(const md::md_class *cls,
                                                             const char *name) {
  if (!cls || !name) return nullptr;
  if (DataObject *found = Find(cls, name)) return found;
  try {
    auto object = std::make_unique<DataObject>();
    object->cls = cls;
    // The object starts with no record; MakeRecord gives it one when it is subscribed or bound.
    object->name = name;
    return objects_.emplace(Key{cls, name}, std::move(object)).first->second.get();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

bool CDataDrivenEngine::MakeRecord(DataObject *object) {
  if (!object->record) object->record = object->cls->new_record();
  return object->record != nullptr;
}

CDataDrivenEngine::Subscription *CDataDrivenEngine::FindSubscription(DataObject *object,
                                                                     void *observer) {
  if (!object) return nullptr;
  for (Subscription &s : object->observers) {
    if (s.observer == observer) return &s;
  }
  return nullptr;
}

bool CDataDrivenEngine::HeldHere() const {
  // This is true only on the thread that holds the section, as a thread with an open group does.
  return section_.Core().Owner() == plat::CurrentThreadId();
}

CDataDrivenEngine::Group *CDataDrivenEngine::OwnGroup(int group) {
  auto it = groups_.find(group);
  // Null for an unknown group and for a group another thread opened, so a group is ended or bound
  // only by its own thread.
  if (it == groups_.end() || it->second.owner != plat::CurrentThreadId()) return nullptr;
  return &it->second;
}

bool CDataDrivenEngine::Subscribe(void *observer, DataObserverFn callback, const md::md_class *cls,
                                  const char *name, int flags, intptr_t param1, intptr_t param2) {
  if (!observer || !callback || !cls || !name) return false;
  {
    plat::CsGuard guard(section_.Core());
    DataObject *object = FindOrMake(cls, name);
    if (!object) return false;
    // A second Subscribe by the same observer keeps its first callback and parameters.
    if (!FindSubscription(object, observer)) {
      try {
        object->observers.push_back(Subscription{observer, callback, param1, param2, 0});
      } catch (const std::bad_alloc &) {
        return false;
      }
    }
    if (!MakeRecord(object)) return false;
  }
  // The hook runs after the guard is gone, so it does not hold the section while it works.
  if ((flags & DATA_SUBSCRIBE_IMMEDIATE) && hook_) {
    hook_->OnSubscribe(observer, cls, name, param1, param2);
  }
  return true;
}

bool CDataDrivenEngine::UnsubscribeAll(void *observer) {
  plat::CsGuard guard(section_.Core());
  bool removed = false;
  // Objects stay in objects_ with their records even when no observer is left.
  for (auto &[key, object] : objects_) {
    removed |= std::erase_if(object->observers,
                             [&](const Subscription &s) { return s.observer == observer; }) > 0;
  }
  return removed;
}

bool CDataDrivenEngine::Unsubscribe(void *observer, const md::md_class *cls, const char *name) {
  plat::CsGuard guard(section_.Core());
  DataObject *object = Find(cls, name);
  if (!object) return false;
  return std::erase_if(object->observers,
                       [&](const Subscription &s) { return s.observer == observer; }) > 0;
}

void *CDataDrivenEngine::GetSubscribedObject(void *observer, const md::md_class *cls,
                                             const char *name) {
  plat::CsGuard guard(section_.Core());
  DataObject *object = Find(cls, name);
  return FindSubscription(object, observer) ? object->record : nullptr;
}

void *CDataDrivenEngine::GetObject(const md::md_class *cls, const char *name) {
  plat::CsGuard guard(section_.Core());
  DataObject *object = Find(cls, name);
  return object ? object->record : nullptr;
}

bool CDataDrivenEngine::HasObject(const md::md_class *cls, const char *name) {
  plat::CsGuard guard(section_.Core());
  return Find(cls, name) != nullptr;
}

bool CDataDrivenEngine::NotifyObserver(void *observer, const md::md_class *cls, const char *name) {
  plat::CsGuard guard(section_.Core());
  DataObject *object = Find(cls, name);
  Subscription *s = FindSubscription(object, observer);
  if (!s) return false;
  // The callback runs with the section held. It does not add to delivered, which counts only
  // group-end calls.
  const DataNotification note{observer, DATA_NOTIFY_DIRECT, s->param1, s->param2};
  s->callback(&note, cls, object->record);
  return true;
}

int CDataDrivenEngine::BeginGroup() {
  // The counted enter stays held after return, until EndGroup leaves it. Ids start at 1, so 0
  // means failure, and the enter is undone in that case.
  plat::CountedEnter(section_.Core());
  try {
    const int id = ++group_counter_;
    groups_.emplace(id, Group{plat::CurrentThreadId(), {}});
    ++group_depth_;
    return id;
  } catch (const std::bad_alloc &) {
    plat::CountedLeave(section_.Core());
    return 0;
  }
}

void *CDataDrivenEngine::BindObject(int group, const md::md_class *cls, const char *name,
                                    int **slot) {
  // Another thread's group (or none) must not wait here for its lock.
  if (group <= 0 || !HeldHere()) return nullptr;
  plat::CsGuard guard(section_.Core());
  Group *own = OwnGroup(group);
  if (!own) return nullptr;
  DataObject *object = FindOrMake(cls, name);
  if (!object || !MakeRecord(object)) return nullptr;
  if (std::find(own->bound.begin(), own->bound.end(), object) == own->bound.end()) {
    try {
      own->bound.push_back(object);
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
  }
  // The slot is the object's pending flag: setting it to 1 before EndGroup skips that object's
  // notifications once.
  if (slot) *slot = &object->pending.flag;
  return object->record;
}

int CDataDrivenEngine::BindObjects(int group, const md::md_class *cls, const char *const *names,
                                   int count) {
  if (!names) return 0;
  int bound = 0;
  // A count of 0 or less binds nothing; names that fail to bind are left out of the result.
  for (int i = 0; i < count; ++i) bound += BindObject(group, cls, names[i], nullptr) != nullptr;
  return bound;
}

bool CDataDrivenEngine::EndGroup(int group) {
  // There is no guard here, because the section is held through the group's counted enter, which
  // this call ends.
  if (!HeldHere()) return false;
  Group *own = OwnGroup(group);
  if (!own) return false;
  // Forgotten before the observers run: one that ends or binds into this
  // group again finds it gone.
  const std::vector<DataObject *> bound = std::move(own->bound);
  groups_.erase(group);
  for (DataObject *object : bound) {
    // Only the value 1 skips: the flag is cleared and no observer is called. Any other value
    // leaves pending as it is.
    if (object->pending.flag == 1) {
      object->pending = DataPendingFlag{};
      continue;
    }
    // An observer may unsubscribe (itself or others) while it is called: take
    // the observers first, and call each one still subscribed.
    std::vector<void *> observers;
    for (const Subscription &s : object->observers) observers.push_back(s.observer);
    for (void *observer : observers) {
      Subscription *s = FindSubscription(object, observer);
      if (!s) continue;
      // Each callback runs with the section held, and each one raises delivered by one.
      ++s->delivered;
      const DataNotification note{observer, DATA_NOTIFY_GROUP_END, s->param1, s->param2};
      s->callback(&note, object->cls, object->record);
    }
  }
  --group_depth_;
  // This releases the hold that BeginGroup's counted enter took.
  plat::CountedLeave(section_.Core());
  return true;
}

bool CDataDrivenEngine::SaveAll(const char *folder) {
  if (!folder || !root_) return false;
  IEasyXMLFactory *factory = root_->GetEasyXMLFactory();
  if (!factory) return false;
  // The XML object is made before the section is taken.
  std::unique_ptr<IEasyXML> xml(factory->CreateEasyXML("CDataDrivenEngine"));
  if (!xml) return false;
  plat::CsGuard guard(section_.Core());
  bool all = true;
  for (auto &[key, object] : objects_) {
    const std::string_view class_name = object->cls->name ? object->cls->name : "";
    // An object with no record, or with a name that fails the checks, is skipped and makes the
    // result false, while the other objects are still written.
    if (!object->record || !SafeFileName(object->name) || !SafeFileName(class_name) ||
        class_name.empty()) {
      all = false;
      continue;
    }
    std::string path = std::string(folder) + "/";
    // Class "Cfg" with name "main" gives "<folder>/Cfg_main.xml"; an object named like its class
    // gives "<folder>/Cfg.xml".
    if (object->name == class_name) {
      path += object->name;
    } else {
      path.append(class_name).append("_").append(object->name);
    }
    path += ".xml";
    if (path.size() > kPathMax) {
      all = false;
      continue;
    }
    // This runs after the length check; swapping one byte for one keeps the length, and it touches
    // the folder part too.
    std::replace(path.begin(), path.end(), ':', '_');
    all &= xml->SaveFile(path.c_str(), object->cls, object->record, true, true);
  }
  return all;
}

int CDataDrivenEngine::DeliveredCount(void *observer, const md::md_class *cls, const char *name) {
  plat::CsGuard guard(section_.Core());
  Subscription *s = FindSubscription(Find(cls, name), observer);
  return s ? s->delivered : -1;
}

int CDataDrivenEngine::GroupDepth() {
  plat::CsGuard guard(section_.Core());
  return group_depth_;
}
