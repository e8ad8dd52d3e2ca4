// The record packages of the system, in the order of their package files.
#pragma once

#include <span>

#include "md/md.h"

namespace datamodel {

std::span<const md::md_package *const> Packages();

}  // namespace datamodel
