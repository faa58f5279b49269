/*
 * Turns the script's byte strings into wxString and back by explicit byte counts, and hands
 * finished texts to the wx log as plain arguments.
 */
#include "serveradmin/AdminText.h"

namespace serveradmin {

wxString fromUtf8(const std::string& bytes)
{
    return wxString::FromUTF8(bytes.data(), bytes.size());
}

wxString fromLocale(const std::string& bytes)
{
    return wxString(bytes.data(), wxConvLibc, bytes.size());
}

std::string toLocale(const wxString& text)
{
    const wxCharBuffer bytes = text.mb_str(wxConvLibc);
    return std::string(bytes.data(), bytes.length());
}

wxString readable(const std::string& bytes)
{
    const wxString text = fromUtf8(bytes);
    // An empty text from bytes that are not empty means they were not UTF-8; the single byte E9
    // then shows as one character.
    if (!text.empty() || bytes.empty())
        return text;
    return wxString::From8BitData(bytes.data(), bytes.size());
}

void adminLog(wxLogLevel level, const char* function, const wxString& text)
{
    if (wxLog::IsLevelEnabled(level, wxLOG_COMPONENT))
        wxLogger(level, __FILE__, __LINE__, function, wxLOG_COMPONENT).Log("%s", text);
}

} // namespace serveradmin
