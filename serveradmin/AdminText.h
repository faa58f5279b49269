#pragma once
// How text crosses between the script (byte strings) and wx (wxString), and
// the log records of the administration dialog. Main thread only.
#include <wx/log.h>
#include <wx/string.h>

#include <string>

namespace serveradmin {

// UTF-8 and the C library's conversion for the current locale; a text that
// does not convert gives an empty result.
wxString fromUtf8(const std::string& bytes);
wxString fromLocale(const std::string& bytes);
std::string toLocale(const wxString& text);

// A text for a log record or a question: UTF-8 when it is, else one
// character per byte, so that nothing is lost from sight.
wxString readable(const std::string& bytes);

// One record at level under the given function name, when that level is
// enabled. The text is never a format.
void adminLog(wxLogLevel level, const char* function, const wxString& text);

} // namespace serveradmin
