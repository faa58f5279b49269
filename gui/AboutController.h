#pragma once
// The about dialog: the product and its version, the maker's web address,
// the notice compiled into the program, and a button that opens the latency
// statistics. Runs modally inside its constructor; the caller destroys it
// right after. Main thread only.
#include "gui/ModalDialog.h"

#include <wx/object.h>

class Application;
class wxCommandEvent;

class AboutController : public wxObject {
public:
    static constexpr const char* kVersion = "5.5.3";
    // Ours to choose; an address of the reserved example domain.
    static constexpr const char* kWebAddress = "https://www.example.com/";

    // When the statistics button closed the dialog, EVT_SHOW_STATISTICS has
    // been queued once the constructor returns.
    AboutController(wxWindow* parent, Application* application);
    ~AboutController() override;

    bool statisticsWanted() const { return statisticsRequested; }

private:
    void onStatisticsButton(wxCommandEvent& event);

    ModalDialog dialog;
    bool statisticsRequested = false;
};
