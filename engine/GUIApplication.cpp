/*
 * Joins the wxWidgets GUI application object to the engine. The framework's start-up and
 * command-line callbacks pass straight to the engine's Impl methods, while the dialog overrides
 * replace its console answers with modal windows. The object passes itself to the engine as the
 * place where event handlers are bound.
 */
#include "engine/GUIApplication.h"

#include "engine/ProductInfo.h"
#include "gui/GUIController.h"

#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include <cstdlib>

// wxApp is the first base, so it is constructed before its pointer goes to the engine and outlives
// the engine's destructor, which still unbinds handlers from it.
GUIApplication::GUIApplication() : wxApp(), LocalApplication(this)
{
    Bind(wxEVT_QUERY_END_SESSION, &GUIApplication::onQueryEndSession, this);
}

bool GUIApplication::displayAvailable()
{
    // Named only: a connection to try it would be the only client of a bare
    // X server, which resets when it closes, under the toolkit's feet.
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* name = std::getenv(variable);
        // An empty value counts as unset: DISPLAY="" with WAYLAND_DISPLAY="wayland-0" still gives
        // true, on the second pass.
        if (name != nullptr && *name != '\0')
            return true;
    }
    return false;
}

bool GUIApplication::OnInit()
{
    return OnInitImpl();
}

void GUIApplication::OnFatalException()
{
    OnFatalExceptionImpl();
}

void GUIApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    OnInitCmdLineImpl(parser);
}

bool GUIApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    return OnCmdLineParsedImpl(parser);
}

bool GUIApplication::OnCmdLineError(wxCmdLineParser& parser)
{
    return OnCmdLineErrorImpl(parser);
}

void GUIApplication::showMessageBox(const wxString& text)
{
    wxMessageBox(text, kProductTitle, wxOK | wxICON_INFORMATION);
}

void GUIApplication::showMessageDialog(const wxString& text)
{
    wxMessageDialog dialog(nullptr, text, kProductTitle, wxOK | wxICON_INFORMATION | wxSTAY_ON_TOP);
    dialog.ShowModal();
}

int GUIApplication::showQuestion(const wxString& text, long style)
{
    return wxMessageBox(text, kProductTitle, style | wxYES_NO);
}

bool GUIApplication::showPasswordEntry(const wxString& prompt, wxString& typed)
{
    wxPasswordEntryDialog dialog(nullptr, prompt, kProductTitle, wxEmptyString, wxOK | wxCANCEL | wxCENTRE);
    if (dialog.ShowModal() != wxID_OK)
        return false;
    // Written only after OK; a cancel leaves the caller's string as it was.
    typed = dialog.GetValue();
    return true;
}

void GUIApplication::onQueryEndSession(wxCloseEvent&)
{
    handleEndSession();
}

Controller* GUIApplication::createDesktopController()
{
    return new GUIController(logTarget, this, adminMode);
}
