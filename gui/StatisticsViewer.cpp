#include "gui/StatisticsViewer.h"

#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/GuiHelpers.h"
#include "gui/LatencyGraph.h"

#include <wx/app.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>

namespace {

// A hub names its connection: a line break in the name must not start a
// line of its own in the file.
wxString oneLine(const wxString& text)
{
    wxString out;
    out.reserve(text.length());
    for (wxUniChar c : text)
        out += (c < 0x20 || c == 0x7f) ? wxUniChar(' ') : c;
    return out;
}

} // namespace

StatisticsViewer::StatisticsViewer(wxWindow* parent, int pingIntervalSeconds)
    : wxDialog(parent, wxID_ANY, translate("STATISTICS_BUTTON_LABEL"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialog")
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    latencyGraph = new LatencyGraph(pingIntervalSeconds, this);
    column->Add(latencyGraph, 1, wxEXPAND);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    check = new wxCheckBox(this, kCheckBoxId, translate("LOG_TO_FILE_LABEL"), wxDefaultPosition, wxDefaultSize, 0,
                           wxDefaultValidator, "check");
    row->Add(check, 0, wxALL, 10);
    column->Add(row, 0);
    Bind(wxEVT_CHECKBOX, &StatisticsViewer::onCheckBox, this, kCheckBoxId);
    Bind(wxEVT_CLOSE_WINDOW, &StatisticsViewer::onClose, this);
    SetSizer(column);

    SetSize(600, 300);
    Show();
    path = statisticsFilePath();
}

StatisticsViewer::~StatisticsViewer()
{
    stopLogging();
}

wxString StatisticsViewer::statisticsFilePath()
{
    return wxStandardPaths::Get().GetDocumentsDir() + wxFileName::GetPathSeparator() + "qv_statistics.csv";
}

wxString StatisticsViewer::formatLine(const ConnectionLatencyStatisticPayload& statistic, const wxDateTime& when)
{
    // The number in the C locale: a decimal comma would split the field.
    return when.Format("%Y-%m-%d") + " " + when.Format("%H:%M:%S") + "," + oneLine(statistic.connectionName) + "," +
           wxString::Format("%u", unsigned(statistic.connectionId)) + "," +
           wxString::FromCDouble(statistic.latency, 6) + "\n";
}

void StatisticsViewer::startLogging()
{
    if (logging)
        return;
    wxTheApp->Bind(wxEVT_THREAD, &StatisticsViewer::onLatencyStatistic, this, EVT_LATENCY_STATISTIC);
    logging = true;
}

void StatisticsViewer::stopLogging()
{
    if (!logging)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &StatisticsViewer::onLatencyStatistic, this, EVT_LATENCY_STATISTIC);
    logging = false;
}

void StatisticsViewer::onCheckBox(wxCommandEvent&)
{
    if (check->IsChecked()) {
        // A path may hold "&", which a plain label would take for a mnemonic.
        check->SetLabelText(fillTexts(translate("LOGGING_DATA_TO"), {path}));
        startLogging();
    } else {
        stopLogging();
        check->SetLabelText(translate("LOG_TO_FILE_LABEL"));
    }
    Layout();
}

void StatisticsViewer::onLatencyStatistic(wxThreadEvent& event)
{
    event.Skip();
    ConnectionLatencyStatisticPayload statistic;
    if (!readPayload(event, statistic))
        return;
    // Opened for each line, so the file can be moved or deleted while
    // logging; the next line creates it again.
    wxFile file;
    if (!file.Open(path, wxFile::write_append, wxS_DEFAULT))
        return;
    file.Write(formatLine(statistic, wxDateTime::Now()), wxConvUTF8);
    file.Close();
}

void StatisticsViewer::onClose(wxCloseEvent& event)
{
    if (logging) {
        stopLogging();
        check->SetValue(false);
        check->SetLabelText(translate("LOG_TO_FILE_LABEL"));
    }
    Unbind(wxEVT_CLOSE_WINDOW, &StatisticsViewer::onClose, this);
    event.Skip();
}
