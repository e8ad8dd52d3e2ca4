// Process-wide caches of solid brushes, fonts and pens by their attributes,
// so that painters do not make drawing objects on every paint. Each distinct
// one is made once and kept until the process ends. GUI thread only: the
// caches are not locked, and wx drawing objects belong to the GUI thread.
#pragma once

#include <wx/brush.h>
#include <wx/font.h>
#include <wx/pen.h>

#include "ui_logic/color_ref.h"

namespace ui {

// COLORREF (0x00BBGGRR) as a wx colour.
wxColour ColourFromRef(ui_logic::ColorRef colour_ref);
ui_logic::ColorRef RefFromColour(const wxColour &colour);

// Win32 pen styles (PS_SOLID 0 .. PS_INSIDEFRAME 6) as wx's; unknown ones solid.
wxPenStyle PenStyleFromWin32(int style);

wxBrush GetCachedBrush(ui_logic::ColorRef colour_ref);
// height as LOGFONT has it: pixels, negative for the character height. The
// face is cut to 31 bytes on a character boundary before the lookup.
wxFont GetCachedFont(const char *face, int height);
wxPen GetCachedPen(ui_logic::ColorRef colour_ref, int width, int style);

}  // namespace ui
