// Load and unload hooks of libtovix.so. Only the shared library has them: a
// program that links the service code statically has no load or unload of
// its own to hand over at.
#include "library_entry.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
  // A root that cannot be made leaves the exports failing with their codes;
  // a constructor has no way to refuse the load.
  service::Attach();
}

__attribute__((destructor)) void OnLibraryUnload() {
  service::Detach();
}

}  // namespace
