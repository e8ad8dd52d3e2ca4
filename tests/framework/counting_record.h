// A hand-made md class whose records count their making and destroying, so a
// test can tell that each record was destroyed exactly once.
#pragma once

#include <atomic>
#include <new>

#include "md/md.h"

namespace countingrec {

struct Record {
  int value = 0;
};

struct Counts {
  std::atomic<int> made{0};
  std::atomic<int> destroyed{0};
  int live() const { return made.load() - destroyed.load(); }
};

// One set of counts per class object: a test takes as many classes as it
// needs (ClassA, ClassB) to tell their counts apart.
template <int N>
struct CountingClass {
  static Counts &counts() {
    static Counts c;
    return c;
  }
  static void *NewRecord() noexcept {
    auto *r = new (std::nothrow) Record;
    if (r) counts().made.fetch_add(1);
    return r;
  }
  static void DeleteRecord(void *r) noexcept {
    if (!r) return;
    counts().destroyed.fetch_add(1);
    delete static_cast<Record *>(r);
  }
  static bool CopyRecord(void *to, const void *from) noexcept {
    *static_cast<Record *>(to) = *static_cast<const Record *>(from);
    return true;
  }
  static const md::md_class &cls() {
    static const md::md_class c{nullptr,        N == 0 ? "Counted" : "CountedToo",
                                sizeof(Record), 0,
                                nullptr,        &NewRecord,
                                nullptr,        &DeleteRecord,
                                nullptr,        &CopyRecord};
    return c;
  }
};

using ClassA = CountingClass<0>;
using ClassB = CountingClass<1>;

}  // namespace countingrec
