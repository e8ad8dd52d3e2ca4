// A record known only by its md class, as decoders and table queries hand it
// out. The holder owns the record and frees it with Release; arrays of them
// come from new_objects and go back through release_objects.
#pragma once

#include "md/md.h"

namespace md {

// Two words: the record's class and the record (from the class's new_record).
struct md_object {
  const md_class *cls = nullptr;
  void *obj = nullptr;

  // When both words are set, frees the record through its class; then both
  // words are null.
  void Release();
};

// Releases the object it points at when the scope ends.
class md_object_guard {
 public:
  explicit md_object_guard(md_object *object) : object_(object) {}
  ~md_object_guard() {
    if (object_) object_->Release();
  }
  md_object_guard(const md_object_guard &) = delete;
  md_object_guard &operator=(const md_object_guard &) = delete;

 private:
  md_object *object_;
};

// An array of count empty objects for release_objects; null when count is not
// positive or memory runs out.
md_object *new_objects(int count);

// Release on each of the count objects, then frees the array (from
// new_objects); null is ignored.
void release_objects(md_object *array, int count);

}  // namespace md
