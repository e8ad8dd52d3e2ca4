// A small library built sealed, carrying its own copy of the framework.
#include "strova/export.h"
#include "strova/root.h"

extern "C" STROVA_EXPORT IStrovaRoot *sealed_root() {
  IStrovaRoot *root = nullptr;
  return __strova_create(&root, "sealed.xml") ? root : nullptr;
}

// Marked for export, but left out of the version script.
extern "C" STROVA_EXPORT int sealed_not_listed() {
  return 1;
}
