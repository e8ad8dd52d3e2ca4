#include "ui/html_ctrl_ex.h"

#include <wx/filesys.h>
#include <wx/log.h>
#include <wx/strconv.h>
#include <wx/uri.h>

#include <memory>
#include <string>

#include "ui/shown_text.h"

namespace {

// The bytes of a page, read whole.
std::string ReadAll(wxInputStream *stream) {
  std::string bytes;
  if (!stream) return bytes;
  char chunk[8192];
  for (;;) {
    const size_t got = stream->Read(chunk, sizeof chunk).LastRead();
    if (got == 0) break;
    bytes.append(chunk, got);
  }
  return bytes;
}

bool IsLocal(const wxString &url) {
  const wxString scheme = wxURI(url).GetScheme().Lower();
  return scheme.empty() || scheme == "file";
}

}  // namespace

CHtmlCtrlEx::CHtmlCtrlEx(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size)
    : wxHtmlWindow(parent, id, pos, size, wxHW_DEFAULT_STYLE | wxBORDER_THEME) {
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent &event) {
    SetFocus();
    event.Skip();  // link clicks and selection go on as usual
  });
}

bool CHtmlCtrlEx::LoadPage(const wxString &location) {
  if (!IsLocal(location)) return false;
  // The toolkit reports an unopened page as an error, which would open a
  // message box; the result says it here.
  wxLogNull quiet;
  // An anchor of the page shown is the toolkit's to scroll to.
  if (location.StartsWith("#")) return wxHtmlWindow::LoadPage(location);
  std::unique_ptr<wxFSFile> file(m_FS->OpenFile(location));
  if (!file) return false;
  const wxString mime = file->GetMimeType().Lower();
  const std::string bytes = ReadAll(file->GetStream());
  const wxString as_latin1(bytes.data(), wxConvISO8859_1, bytes.size());
  // A page that names its charset, or no HTML at all, is read the toolkit's
  // way; the toolkit would read the rest as Latin-1.
  if (!mime.StartsWith("text/html") || mime.Find("charset=") != wxNOT_FOUND ||
      !wxHtmlParser::ExtractCharsetInformation(as_latin1).empty())
    return wxHtmlWindow::LoadPage(location);
  const wxString page_location = file->GetLocation();
  const wxString anchor = file->GetAnchor();
  if (!SetPage(ui::Shown(bytes))) return false;
  // As the toolkit's own load leaves it: links and images relative to the page.
  m_FS->ChangePathTo(page_location);
  m_OpenedPage = page_location;
  m_OpenedAnchor = anchor;
  if (!anchor.empty()) ScrollToAnchor(anchor);
  return true;
}

wxHtmlOpeningStatus CHtmlCtrlEx::OnOpeningURL(wxHtmlURLType, const wxString &url,
                                              wxString *) const {
  return IsLocal(url) ? wxHTML_OPEN : wxHTML_BLOCK;
}
