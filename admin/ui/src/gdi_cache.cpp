#include "ui/gdi_cache.h"

#include <cstdlib>

#include "ui_logic/sorted_cache.h"

namespace ui {

wxColour ColourFromRef(uint32_t colour_ref) {
  return wxColour(colour_ref & 0xFF, (colour_ref >> 8) & 0xFF, (colour_ref >> 16) & 0xFF);
}

uint32_t RefFromColour(const wxColour &colour) {
  return uint32_t(colour.Red()) | uint32_t(colour.Green()) << 8 | uint32_t(colour.Blue()) << 16;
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

wxBrush GetCachedBrush(uint32_t colour_ref) {
  static SortedCache<uint32_t, wxBrush> cache(
      [](const uint32_t &colour) { return wxBrush(ColourFromRef(colour), wxBRUSHSTYLE_SOLID); });
  return cache.Get(colour_ref);
}

wxFont GetCachedFont(const char *face, int height) {
  static SortedCache<FontKey, wxFont> cache([](const FontKey &key) {
    return wxFont(
        wxFontInfo(wxSize(0, std::abs(key.height))).FaceName(wxString::FromUTF8(key.face)));
  });
  return cache.Get(MakeFontKey(face, height));
}

wxPen GetCachedPen(uint32_t colour_ref, int width, int style) {
  static SortedCache<PenKey, wxPen> cache([](const PenKey &key) {
    return wxPen(ColourFromRef(key.colour), key.width, PenStyleFromWin32(key.style));
  });
  return cache.Get(PenKey{colour_ref, width, style});
}

}  // namespace ui
