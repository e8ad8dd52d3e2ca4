// The process's root factory.
#include <memory>

#include "platform/clock.h"
#include "strova_root.h"

namespace {

#ifdef STROVA_XML_FACTORY
constexpr bool kSharedLibrary = true;
#else
constexpr bool kSharedLibrary = false;
#endif

IStrovaRoot *ProcessRoot() {
  // One root per process, alive until the process ends.
  static IStrovaRoot *const root =
      std::make_unique<CStrovaRoot>(plat::MakeRealClockSource(), kSharedLibrary).release();
  return root;
}

}  // namespace

extern "C" bool __strova_create(IStrovaRoot **out, const char * /*config_file*/) {
  IStrovaRoot *root = ProcessRoot();
  if (out) *out = root;
  return true;
}

extern "C" const char *__strova_version(void) {
  return "strova " STROVA_VERSION_TEXT;
}
