#pragma once
// The desktop form: the framework's GUI application with the engine. Built
// against the GUI libraries; the engine itself is console code.
#include "engine/LocalApplication.h"

#include <wx/app.h>

class GUIApplication : public wxApp, public LocalApplication {
public:
    GUIApplication();

    // Whether a display is named for the desktop form (DISPLAY or
    // WAYLAND_DISPLAY). Asked before the framework starts; a named display
    // that does not answer still fails the framework's initialisation.
    static bool displayAvailable();

    bool OnInit() override;
    void OnFatalException() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;

protected:
    Controller* createDesktopController() override;
    void showMessageBox(const wxString& text) override;
    void showMessageDialog(const wxString& text) override;
    int showQuestion(const wxString& text, long style) override;
    bool showPasswordEntry(const wxString& prompt, wxString& typed) override;

private:
    void onQueryEndSession(wxCloseEvent& event);
};
