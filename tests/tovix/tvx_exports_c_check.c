/* The host header as a C program sees it: compiled as C11 by the tests'
 * build, and calling through it links. */
#include "tovix.h"

int tvx_c_host_check(void) {
  tvx_start_param param = {0};
  const char *version = 0;
  param.reserved = 0xffff;
  return tvx_version(&version) + (int)sizeof(tvx_new_version) - (int)sizeof param;
}
