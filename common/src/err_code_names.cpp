/*
 * Maps an error code to the name text stored at the same index in a fixed table, so a name's
 * position in kCodeNames is its code.
 */
#include "common/err_code_names.h"

namespace {

// The order must match the codes, since inserting an entry shifts every later name.
const char *const kCodeNames[] = {
    "QZE_OK",
    "QZE_COMMON_ERROR",
    "QZE_NONE_DATA",
    "QZE_FORBIDDEN",
    "QZE_DUPLICATE_CALl",
    "QZE_NOT_INIT",
    "QZE_NOT_START",
    "QZE_INTERNAL_ERROR",
    "QZE_NETWORK_PROBLEM",
    "QZE_ACCOUNT_EXIST",
    "QZE_DB_RECORD_NONE",
    "QZE_DB_RECORD_EXIST",
    "QZE_DB_RECORD_DUPLICATE",
    "QZE_NONE_ACCOUNT",
    "QZE_ACCOUNT_DISABLE",
    "QZE_INVALID_PASSWORD",
    "QZE_INVALID_PARAMTER",
    "QZE_NO_CONNECTION",
    "QZE_NO_RIGHT",
    "QZE_NOT_PURCHASE",
    "QZE_BAD_RESPONSE",
    "QZE_DATABASE_ERROR",
    "QZE_NO_PROJECT",
    "QZE_NO_MODULE",
    "QZE_NO_MODULE_FILE_IN_SRV",
    "QZE_NO_PROGRAM_ACCOUNT",
    "QZE_NO_MODULE_FRAG",
    "QZE_NO_FILE",
    "QZE_BAD_FOREIGN_KEY",
    "QZE_NONE_SESSION",
    "QZE_FILE_WRITE_ERROR",
    "QZE_FILE_READ_ERROR",
    "QZE_MD5_MISMATCH",
    "QZE_MODULE_FILE_EXIST",
    "QZE_MODULE_NOT_UPLOAD",
    "QZE_MISS_BIN_MODULE",
    "QZE_DUPLICATE_OPERATION",
    "QZE_NOT_SUPPORT",
    "QZE_BAD_DATA_IN_URL",
    "QZE_BAD_MOD_FRAG_IDX",
    "QZE_OLD_VERSION",
};

}  // namespace

const char *ErrCodeName(int code) {
  constexpr int kCount = static_cast<int>(sizeof kCodeNames / sizeof kCodeNames[0]);
  // Negative codes and codes past the table's end get the fallback text instead of reading outside
  // the array.
  return code >= 0 && code < kCount ? kCodeNames[code] : "UNKNOW ERROR";
}
