/*
 * Fills the about dialog from constants and the embedded notice, then runs it modally within the
 * constructor. The statistics button only sets a flag and ends the dialog; the constructor posts
 * the event once the modal loop has returned. Controls absent from the dialog resource are
 * skipped.
 */
#include "gui/AboutController.h"

#include "engine/Application.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

AboutController::AboutController(wxWindow* parent, Application* application)
{
    // Without the dialog nothing is bound or posted, and the destructor finds nothing to unbind.
    if (!dialog.load(parent, "aboutDialog"))
        return;
    dialog->Bind(wxEVT_BUTTON, &AboutController::onStatisticsButton, this, XRCID("statisticsButton"));

    // The statistics live in the service's process, not in its window.
    if (auto* statistics = dialog.find<wxButton>("statisticsButton"); statistics && application->runningAsServiceGUI)
        statistics->Hide();

    if (auto* label = dialog.find<wxStaticText>("applicationLabel"))
        label->SetLabelText(wxString::Format("%s %s", "Halvorn", kVersion));
    if (auto* label = dialog.find<wxStaticText>("descriptionLabel"))
        label->SetLabelText("Halvorn");
    if (auto* label = dialog.find<wxStaticText>("copyrightLabel"))
        label->SetLabelText(wxString());
    if (auto* link = dialog.find<wxHyperlinkCtrl>("websiteLabel")) {
        link->SetLabel(kWebAddress);
        link->SetURL(kWebAddress);
    }
    auto* license = dialog.find<wxTextCtrl>("licenseTextBox");
    if (license)
        license->SetValue(getEmbeddedResource("license.txt"));

    dialog->SetSize(450, 450);
    dialog->Centre(wxBOTH);
    // Scrolled to the top only after the resize, so that the new layout cannot move the view
    // again.
    if (license) {
        license->SetInsertionPoint(0);
        license->ShowPosition(0);
    }
    statisticsRequested = false;
    dialog.showModal();

    // Queued, so the statistics open after this modal dialog has ended.
    if (statisticsRequested)
        postEvent(EVT_SHOW_STATISTICS);
}

AboutController::~AboutController()
{
    if (dialog)
        dialog->Unbind(wxEVT_BUTTON, &AboutController::onStatisticsButton, this, XRCID("statisticsButton"));
}

void AboutController::onStatisticsButton(wxCommandEvent&)
{
    statisticsRequested = true;
    dialog.end(0);
}
