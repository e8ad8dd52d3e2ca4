// The descriptor invariant check: every fault found in a package's tables, so
// a test over all packages shows them all at once.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "md/md.h"

namespace testsupport {

// The packages a program holds, in registration order.
using MdPackages = std::span<const md::md_package *const>;

// The md class named `name` in the first of `packages` that declares one (the
// metadata manager's rule for a plain name); null when none does.
const md::md_class *FindMdClass(MdPackages packages, std::string_view name);

// One text per fault in `package` ("<package>: <class>::<field>: <fault>");
// empty when its tables hold every invariant. Nested records' type names are
// resolved among `packages`. The package's alias must be `expected_alias`:
// null for every package of the system, set only for a test package that
// declares one.
std::vector<std::string> CheckMdPackage(const md::md_package &package, MdPackages packages,
                                        const char *expected_alias = nullptr);

}  // namespace testsupport
