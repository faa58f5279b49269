#pragma once
// The "System Messages" window: the in-memory log's records as lines of
// text. It comes up by itself for warnings, errors and fatal records; the
// user can clear the log, copy the text and hide the window. Created hidden
// by the main window controller and kept for its whole life. Main thread
// only.
#include <wx/clipbrd.h>
#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/log.h>
#include <wx/string.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

class wxWindow;

class CustomLogViewerController : public wxEvtHandler {
public:
    // mainFrame is the dialog's parent and the reference of its position;
    // logTarget is the log option of the command line (empty: the in-memory
    // log feeds this window).
    CustomLogViewerController(wxWindow* mainFrame, const wxString& logTarget);
    // Destroys the dialog unless its parent already took it down.
    ~CustomLogViewerController() override;

    CustomLogViewerController(const CustomLogViewerController&) = delete;
    CustomLogViewerController& operator=(const CustomLogViewerController&) = delete;

    void bindThreadEvents();
    void unbindThreadEvents();
    void show();

    // The text keeps at most this many record lines: the oldest go first.
    static constexpr size_t kDefaultMaxLines = 5000;
    void setMaxLines(size_t lines) { maxLines = lines; }

    // The clipboard that copying writes to (tests give one that refuses).
    void setClipboard(wxClipboard* clipboard) { this->clipboard = clipboard; }

    // "2024-03-05 14:07:09 WARN  :text\n" for a record.
    static wxString formatLine(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info);

    wxDialog* dialog() const { return viewer.get(); }
    wxTextCtrl* textCtrl() const { return text.get(); }

private:
    void onLogItem(wxThreadEvent& event);
    void onLogCleared(wxThreadEvent& event);
    void onShowLogViewer(wxThreadEvent& event);
    void onScrollToEnd(wxThreadEvent& event);
    void onClear(wxCommandEvent& event);
    void onCopy(wxCommandEvent& event);
    void onCloseButton(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);
    void append(const wxString& line);

    wxWeakRef<wxDialog> viewer; // one owner: this, or the parent frame once it is destroyed
    wxWeakRef<wxTextCtrl> text;
    wxClipboard* clipboard;
    size_t maxLines = kDefaultMaxLines;
    size_t lineCount = 0; // record lines in the text
    bool threadEventsBound = false;
};
