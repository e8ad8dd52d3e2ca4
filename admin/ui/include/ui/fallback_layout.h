// A list layout for a GUI file of the user's that lacks the shipped one: the
// dialog still lists, under columns of equal share named as the layout's.
#pragma once

#include <initializer_list>

#include "common/text_cut.h"
#include "md_packages/gui_src.h"

namespace ui {

inline QZListCtrl FallbackLayout(const char *name, std::initializer_list<const char *> columns) {
  QZListCtrl layout;
  CopyCut(layout.name, name);
  layout.b_auto_sort = true;
  layout.b_auto_range = true;
  layout.height = 20;
  int index = 0;
  for (const char *column_name : columns) {
    ListColumn column;
    column.index = index++;
    CopyCut(column.name, column_name);
    CopyCut(column.caption, column_name);
    column.width = 100;
    column.width_rate = 10;
    layout.vec_col.push_back(column);
  }
  return layout;
}

}  // namespace ui
