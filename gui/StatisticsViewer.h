#pragma once
// The "Statistics" window: the latency graph of every hub connection and a
// check box that appends each latency measurement to qv_statistics.csv in
// the user's Documents folder. Not modal and resizable; its owner destroys
// it when it closes. Main thread only.
#include "foundation/Payloads.h"

#include <wx/checkbox.h>
#include <wx/datetime.h>
#include <wx/dialog.h>

class LatencyGraph;

class StatisticsViewer : public wxDialog {
public:
    static constexpr int kCheckBoxId = 1;

    // Builds and shows the window; pingIntervalSeconds labels the graph's
    // time axis.
    StatisticsViewer(wxWindow* parent, int pingIntervalSeconds);
    ~StatisticsViewer() override;

    // <Documents>/qv_statistics.csv
    static wxString statisticsFilePath();
    // One line of the file, line end included: "2024-05-01 13:45:07,name,3,12.500000\n".
    static wxString formatLine(const ConnectionLatencyStatisticPayload& statistic, const wxDateTime& when);

    LatencyGraph* graph() const { return latencyGraph; }
    wxCheckBox* checkBox() const { return check; }
    const wxString& filePath() const { return path; }
    bool isLogging() const { return logging; }

private:
    void onCheckBox(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);
    void onLatencyStatistic(wxThreadEvent& event);
    void startLogging();
    void stopLogging();

    LatencyGraph* latencyGraph = nullptr;
    wxCheckBox* check = nullptr;
    wxString path;
    bool logging = false; // the statistic handler is bound
};
