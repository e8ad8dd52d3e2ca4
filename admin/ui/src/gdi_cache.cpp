/*
 * Converts between wx colours and packed colour values, and keeps one cache per kind of drawing
 * object, so brushes, fonts and pens for the same key are built once. Each cache is a
 * function-local static, created at the first call of its getter. Its lambda builds the object for
 * a key.
 */
#include "ui/gdi_cache.h"

#include <cstdlib>

#include "ui_logic/color_ref.h"
#include "ui_logic/sorted_cache.h"

namespace ui {

using ui_logic::FontKey;
using ui_logic::PenKey;
using ui_logic::SortedCache;

wxColour ColourFromRef(ui_logic::ColorRef colour_ref) {
  // The top byte names no colour when drawing: a stripe's -1 is white here.
  const ui_logic::Rgb rgb = *ui_logic::FromColorRef(colour_ref & 0x00FFFFFF);
  return wxColour(rgb.red, rgb.green, rgb.blue);
}

// Red goes in the low byte, green in the next and blue in the third: wxColour(255, 128, 0) packs
// to 0x000080FF.
ui_logic::ColorRef RefFromColour(const wxColour &colour) {
  return ui_logic::ColorRef(colour.Red()) | ui_logic::ColorRef(colour.Green()) << 8 |
         ui_logic::ColorRef(colour.Blue()) << 16;
}

wxPenStyle PenStyleFromWin32(int style) {
  switch (style) {
    case 1:  // PS_DASH
      return wxPENSTYLE_LONG_DASH;
    case 2:  // PS_DOT
      return wxPENSTYLE_DOT;
    case 3:  // PS_DASHDOT
      return wxPENSTYLE_DOT_DASH;
    case 4:  // PS_DASHDOTDOT: wx has no such dash; the nearest
      return wxPENSTYLE_DOT_DASH;
    case 5:  // PS_NULL
      return wxPENSTYLE_TRANSPARENT;
    default:  // PS_SOLID, PS_INSIDEFRAME and anything unknown
      return wxPENSTYLE_SOLID;
  }
}

wxBrush GetCachedBrush(ui_logic::ColorRef colour_ref) {
  static SortedCache<ui_logic::ColorRef, wxBrush> cache([](const ui_logic::ColorRef &colour) {
    return wxBrush(ColourFromRef(colour), wxBRUSHSTYLE_SOLID);
  });
  return cache.Get(colour_ref);
}

wxFont GetCachedFont(const char *face, int height) {
  static SortedCache<FontKey, wxFont> cache([](const FontKey &key) {
    return wxFont(
        wxFontInfo(wxSize(0, std::abs(key.height))).FaceName(wxString::FromUTF8(key.face)));
  });
  return cache.Get(ui_logic::MakeFontKey(face, height));
}

wxPen GetCachedPen(ui_logic::ColorRef colour_ref, int width, int style) {
  static SortedCache<PenKey, wxPen> cache([](const PenKey &key) {
    return wxPen(ColourFromRef(key.colour), key.width, PenStyleFromWin32(key.style));
  });
  return cache.Get(PenKey{colour_ref, width, style});
}

}  // namespace ui
