/*
 * Compresses input in a single deflate call into a buffer sized by deflateBound, so Z_FINISH ends
 * the stream in one pass; zlib failures become test failures, not errors.
 */
#include "zlib_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace testsupport {

std::string ZlibDeflate(const std::string &input, int window_bits, const std::string &dictionary) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The dictionary is set after init and before deflate; whoever inflates needs the same one.
  if (!dictionary.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  }
  std::string out(deflateBound(&z, input.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace testsupport
