// The names of the result codes (0 = "QZE_OK" ... 40 = "QZE_OLD_VERSION"),
// spelled as the codes are declared, misspellings included: the service
// library's text export and the administration program's boxes show the same
// names.
#pragma once

// The code's name; any code outside the table gives "UNKNOW ERROR".
const char *ErrCodeName(int code);
