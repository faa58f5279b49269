/*
 * Checks a key, then its value, and returns the first problem found as text; an empty string means
 * none.
 */
#include "engine/Application.h"

Application::~Application() = default;

wxString Application::configSaveFailure()
{
    return wxString();
}

wxString configWriteProblem(const wxString& key, const wxString& value)
{
    if (key.empty())
        return "the key is empty";
    for (wxUniChar c : key) {
        if (c < 0x20 || c == 0x7f)
            return "the key holds a control character";
    }
    // Last() needs a non-empty key, which the first check ensures.
    const wxUniChar last = key.Last();
    if (last == '/')
        return "the key names no entry";
    if (last == ' ')
        return "the key ends in a blank";
    size_t start = 0;
    while (start <= key.length()) {
        size_t end = key.find('/', start);
        // The last part ends at the key's length, so start then passes it and the loop stops.
        if (end == wxString::npos)
            end = key.length();
        const wxString part = key.Mid(start, end - start);
        // Only whole parts count: "/a/../b" is refused at its third part, "a..b" passes.
        if (part == "." || part == "..")
            return "the key holds a \".\" or \"..\" part";
        start = end + 1;
    }
    if (value.Find(wxUniChar(0)) != wxNOT_FOUND)
        return "the value holds a NUL character";
    return wxString();
}
