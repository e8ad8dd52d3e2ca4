#include "common/md_object.h"

#include <cstdlib>
#include <type_traits>

namespace md {

void md_object::Release() {
  if (cls && obj) cls->delete_record(obj);
  cls = nullptr;
  obj = nullptr;
}

// calloc gives both words of every element null, the empty object; a plain
// aggregate of two words may be made that way.
static_assert(std::is_aggregate_v<md_object> && std::is_trivially_copyable_v<md_object>);

md_object *new_objects(int count) {
  if (count <= 0) return nullptr;
  return static_cast<md_object *>(std::calloc(static_cast<size_t>(count), sizeof(md_object)));
}

void release_objects(md_object *array, int count) {
  if (!array) return;
  for (int i = 0; i < count; ++i) array[i].Release();
  std::free(array);
}

}  // namespace md
