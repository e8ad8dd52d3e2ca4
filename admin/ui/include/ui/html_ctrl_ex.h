// An HTML view that is an ordinary child control of a dialog: made with a
// parent, id, position and size, and destroyed with its parent. It shows
// local pages only (no fetch over the network: a remote address is refused),
// and a link to another local page opens in place. A page file is read as
// UTF-8 unless it declares its own charset (the toolkit would read it as
// Latin-1); bytes that are no UTF-8 show as \xNN. A click only gives it the
// focus. A page that cannot be opened leaves the one shown and the result
// false, without a message to the user: the caller decides what to say.
#pragma once

#include <wx/html/htmlwin.h>

class CHtmlCtrlEx : public wxHtmlWindow {
 public:
  CHtmlCtrlEx(wxWindow *parent, wxWindowID id, const wxPoint &pos = wxDefaultPosition,
              const wxSize &size = wxDefaultSize);

  // A file path or file: address; relative ones from the page shown.
  bool LoadPage(const wxString &location) override;

  wxHtmlOpeningStatus OnOpeningURL(wxHtmlURLType type, const wxString &url,
                                   wxString *redirect) const override;
};
