/*
 * Shows log records as text lines in a window that is hidden, not destroyed, when the user closes
 * it. Records arrive as EVT_LOG_ITEM events on the application object; onLogItem formats and
 * appends them and raises the window for serious ones. Clearing takes two steps: onClear posts a
 * request, and the text is emptied when EVT_LOG_CLEARED comes back. If the dialog cannot be
 * loaded, viewer and text stay null and no handler is bound.
 */
#include "gui/CustomLogViewerController.h"

#include "foundation/CustomLog.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/GuiHelpers.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/datetime.h>
#include <wx/xrc/xmlres.h>

CustomLogViewerController::CustomLogViewerController(wxWindow* mainFrame, const wxString& logTarget)
    : clipboard(wxTheClipboard)
{
    viewer = wxXmlResource::Get()->LoadDialog(mainFrame, "customLogViewer");
    if (!viewer)
        return;
    text = XRCCTRL(*viewer, "logTextCtrl", wxTextCtrl);
    // A notice for the case that the log goes elsewhere; it is not counted in lineCount.
    if (text && !logTarget.empty())
        text->AppendText(fillTexts(translate("LOG_REDIRECTED_MSG"), {logTarget}));
    bindThreadEvents();
    viewer->Bind(wxEVT_BUTTON, &CustomLogViewerController::onClear, this, XRCID("clearButton"));
    viewer->Bind(wxEVT_BUTTON, &CustomLogViewerController::onCopy, this, XRCID("copyButton"));
    viewer->Bind(wxEVT_BUTTON, &CustomLogViewerController::onCloseButton, this, XRCID("closeButton"));
    viewer->Bind(wxEVT_CLOSE_WINDOW, &CustomLogViewerController::onClose, this);

    viewer->SetSize(550, 250);
    if (mainFrame != nullptr) {
        const wxPoint origin = mainFrame->GetScreenPosition();
        const wxSize size = mainFrame->GetSize();
        // The left edge goes to the middle of the main frame, 30 pixels above its top: a frame at
        // (100, 200) that is 800 wide puts the window at (500, 170).
        viewer->Move(origin.x + size.GetWidth() / 2, origin.y - 30);
    }
}

CustomLogViewerController::~CustomLogViewerController()
{
    // First of all, so that no queued record reaches a window being taken down.
    unbindThreadEvents();
    if (viewer) {
        // Never the pending-delete queue: the parent may be deleted first.
        wxDialog* dialog = viewer.get();
        // The weak reference is cleared before the delete, so the null checks elsewhere never see
        // a half-destroyed dialog.
        viewer = nullptr;
        delete dialog;
    }
}

void CustomLogViewerController::bindThreadEvents()
{
    // The flag makes repeated calls harmless: a second set of bindings would outlive the single
    // Unbind of each handler.
    if (threadEventsBound || wxTheApp == nullptr)
        return;
    wxTheApp->Bind(wxEVT_THREAD, &CustomLogViewerController::onLogItem, this, EVT_LOG_ITEM);
    wxTheApp->Bind(wxEVT_THREAD, &CustomLogViewerController::onLogCleared, this, EVT_LOG_CLEARED);
    wxTheApp->Bind(wxEVT_THREAD, &CustomLogViewerController::onShowLogViewer, this, EVT_SHOW_LOG_VIEWER);
    wxTheApp->Bind(wxEVT_THREAD, &CustomLogViewerController::onScrollToEnd, this, EVT_LOG_VIEWER_SCROLL_TO_END);
    threadEventsBound = true;
}

void CustomLogViewerController::unbindThreadEvents()
{
    if (!threadEventsBound || wxTheApp == nullptr)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &CustomLogViewerController::onLogItem, this, EVT_LOG_ITEM);
    wxTheApp->Unbind(wxEVT_THREAD, &CustomLogViewerController::onLogCleared, this, EVT_LOG_CLEARED);
    wxTheApp->Unbind(wxEVT_THREAD, &CustomLogViewerController::onShowLogViewer, this, EVT_SHOW_LOG_VIEWER);
    wxTheApp->Unbind(wxEVT_THREAD, &CustomLogViewerController::onScrollToEnd, this, EVT_LOG_VIEWER_SCROLL_TO_END);
    threadEventsBound = false;
}

wxString CustomLogViewerController::formatLine(wxLogLevel level, const wxString& message,
                                               const wxLogRecordInfo& info)
{
    // The record's time is in milliseconds; the fraction of a second is cut off. Format gives
    // local time.
    const wxDateTime when(static_cast<time_t>(info.timestampMS / 1000));
    // The closing line feed is what append looks for when it drops old lines.
    return when.Format("%Y-%m-%d") + " " + when.Format("%H:%M:%S") + " " + logLevelPrefix(level) + message + "\n";
}

void CustomLogViewerController::show()
{
    if (!viewer)
        return;
    viewer->Show();
    // Show alone would leave a minimised window minimised.
    viewer->Iconize(false);
    viewer->Raise();
    viewer->SetFocus();
    // Queued rather than done here, so the scroll comes after the events already waiting, records
    // among them.
    postEvent(EVT_LOG_VIEWER_SCROLL_TO_END);
}

void CustomLogViewerController::append(const wxString& line)
{
    if (!text)
        return;
    text->AppendText(line);
    ++lineCount;
    // Trim in batches: each trim copies the whole text once.
    const size_t slack = maxLines / 10 + 1;
    if (lineCount <= maxLines + slack)
        return;
    const wxString value = text->GetValue();
    size_t drop = lineCount - maxLines;
    size_t cut = 0;
    // Moves cut past one line feed for each line to drop, so the removal ends at the start of a
    // line.
    while (drop > 0 && cut < value.length()) {
        const size_t end = value.find('\n', cut);
        if (end == wxString::npos)
            break;
        cut = end + 1;
        --drop;
    }
    text->Remove(0, static_cast<long>(cut));
    // drop is 0 when enough line feeds were found; otherwise the lines that could not be removed
    // stay counted.
    lineCount = maxLines + drop;
}

void CustomLogViewerController::onLogItem(wxThreadEvent& event)
{
    LogItemEvent item;
    if (!readPayload(event, item))
        return;
    append(formatLine(item.level, item.message, item.info));
    // Lower levels are more serious in wxWidgets, so this covers fatal errors, errors and
    // warnings.
    if (item.level <= wxLOG_Warning)
        show();
}

void CustomLogViewerController::onLogCleared(wxThreadEvent&)
{
    if (text)
        text->Clear();
    // Reset together with the text, or the next trim would come too early and cut lines that
    // should stay.
    lineCount = 0;
}

void CustomLogViewerController::onShowLogViewer(wxThreadEvent&)
{
    show();
}

void CustomLogViewerController::onScrollToEnd(wxThreadEvent&)
{
    if (text)
        text->ShowPosition(text->GetLastPosition());
}

void CustomLogViewerController::onClear(wxCommandEvent&)
{
    // The text stays until onLogCleared hears that the log itself was cleared.
    postEvent(EVT_CLEAR_LOG);
}

void CustomLogViewerController::onCopy(wxCommandEvent&)
{
    if (clipboard == nullptr || !clipboard->Open()) {
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                         MessageBoxEvent("Failed to open the clipboard", MESSAGE_STYLE_ERROR));
        return;
    }
    // The clipboard takes ownership of the data object, so it is not deleted here.
    clipboard->SetData(new wxTextDataObject(text ? text->GetValue() : wxString()));
    // Must follow every successful Open: other programs cannot use the clipboard while it is held.
    clipboard->Close();
}

void CustomLogViewerController::onCloseButton(wxCommandEvent&)
{
    if (viewer)
        viewer->Hide();
}

void CustomLogViewerController::onClose(wxCloseEvent&)
{
    // The event is not skipped, so the default close handling does not run and the window can be
    // shown again.
    if (viewer)
        viewer->Hide();
}
