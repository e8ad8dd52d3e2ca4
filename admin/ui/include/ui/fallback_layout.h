// A list layout for a GUI file of the user's that lacks the shipped one: the
// dialog still lists, under columns of equal share named as the layout's.
#pragma once

#include <string>
#include <vector>

#include "common/text_cut.h"
#include "md_packages/gui_src.h"
#include "ui_logic/ui_services.h"

namespace ui {

inline QZListCtrl FallbackLayout(const char *name, const std::vector<std::string> &columns) {
  QZListCtrl layout;
  CopyCut(layout.name, name);
  layout.b_auto_sort = true;
  layout.b_auto_range = true;
  layout.height = 20;
  int index = 0;
  for (const std::string &column_name : columns) {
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

// layout when the GUI settings have it; else one box (when services is
// given) names the missing layout and the fallback of the columns stands in.
inline QZListCtrl LayoutOrFallback(const QZListCtrl *layout, const char *name,
                                   const std::vector<std::string> &columns,
                                   ui_logic::UiServices *services, const char *caption) {
  if (layout) return *layout;
  if (services) {
    services->MessageBox(std::string("fail to find list layout '") + name + "'", caption,
                         ui_logic::BoxButtons::kOk, ui_logic::BoxIcon::kWarning);
  }
  return FallbackLayout(name, columns);
}

}  // namespace ui
