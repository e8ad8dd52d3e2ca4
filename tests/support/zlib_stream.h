// Compressed streams made by zlib itself, independent of the code under test.
#pragma once

#include <string>

namespace testsupport {

// window_bits as zlib takes them: 31 gzip, 15 zlib, -15 raw deflate.
std::string ZlibDeflate(const std::string &input, int window_bits,
                        const std::string &dictionary = {});

}  // namespace testsupport
