// Rows of the saved login list, as the login tests write them.
#pragma once

#include <cstdio>
#include <utility>
#include <vector>

#include "md_packages/qz_admin.h"

namespace testsupport {

inline QZAccSaved SavedRow(const char *login, const char *password, bool save_pw, bool auto_login) {
  QZAccSaved row{};
  snprintf(row.login, sizeof row.login, "%s", login);
  snprintf(row.password, sizeof row.password, "%s", password);
  row.b_save_pw = save_pw;
  row.b_auto_login = auto_login;
  return row;
}

inline QZLoginList SavedList(const char *last_login, std::vector<QZAccSaved> rows) {
  QZLoginList list{};
  snprintf(list.last_login, sizeof list.last_login, "%s", last_login);
  list.vec_list = std::move(rows);
  return list;
}

}  // namespace testsupport
