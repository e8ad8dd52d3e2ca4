// The round-trip fixture for record codecs: fill a record with distinct
// non-default values through its descriptors, pass it through the caller's
// round trip, and compare the result field by field, again through the
// descriptors. Codecs that carry only some fields say which with a filter; the
// others must come back in the default state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "md/md.h"
#include "md_invariants.h"

namespace testsupport {

// A record owned through its md class's delete_record.
struct MdRecordDeleter {
  const md::md_class *cls;
  void operator()(void *record) const noexcept { cls->delete_record(record); }
};
using MdRecord = std::unique_ptr<void, MdRecordDeleter>;

// new_record of `cls`, owned; empty when the allocation failed.
MdRecord NewMdRecord(const md::md_class &cls);

class MdRoundTrip {
 public:
  // Turns the source into a new record of the same class (encode, then decode);
  // an empty result means the round trip failed.
  using Trip = std::function<MdRecord(const md::md_class &cls, const void *source)>;
  // True for the fields the codec carries; an empty filter carries every field.
  // It is asked about the fields of nested records too.
  using Filter = std::function<bool(const md::md_field &field)>;

  // `packages` resolve nested records' type names; they must outlive the fixture.
  explicit MdRoundTrip(MdPackages packages) : packages_(packages) {}

  // Fills a new record, runs `trip` on it and compares. Returns the faults,
  // each naming its field as "class::field"; empty when the trip kept it all.
  std::vector<std::string> Run(const md::md_class &cls, const Trip &trip,
                               const Filter &carried = {}) const;

  // Gives every field of `record` (which must be in the default state) a
  // non-default value; a different `seed` gives different values. Returns the
  // faults met on the way (a vector that would not grow, an unknown class).
  std::vector<std::string> Fill(const md::md_class &cls, void *record, int seed = 1) const;

  // Every carried field of `actual` equal to `expected`, the others default.
  std::vector<std::string> Compare(const md::md_class &cls, const void *expected,
                                   const void *actual, const Filter &carried = {}) const;

  // Every field of `record` in the default state: char arrays, numbers,
  // times, GUIDs and enums all zero bytes, bools false, texts and vectors
  // empty, nested records likewise.
  std::vector<std::string> DefaultFaults(const md::md_class &cls, const void *record) const;

 private:
  struct Walk;

  MdPackages packages_;
};

}  // namespace testsupport
