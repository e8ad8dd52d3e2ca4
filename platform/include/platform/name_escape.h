// Names from outside turned into file and object names: every byte outside
// [A-Za-z0-9._-] is written as %XX, so a name can neither leave its folder
// nor collide with another name.
#pragma once

#include <string>
#include <string_view>

namespace plat {

void AppendEscapedName(std::string &out, std::string_view name);

}  // namespace plat
