#pragma once
// The latency graph of the statistics viewer: the last 30 ping latencies of
// every hub connection as coloured lines over a common time axis, with a
// value grid, time labels and a legend. It collects its own data from
// EVT_LATENCY_STATISTIC and forgets a connection as soon as it is no longer
// connected. Main thread only.
#include <wx/colour.h>
#include <wx/event.h>
#include <wx/gdicmn.h>
#include <wx/panel.h>

#include <cstdint>
#include <map>

class wxDC;

class LatencyEntry : public wxObject {
public:
    static constexpr int kSamples = 30;

    wxString name;       // from the connection's first statistic
    wxString colourName; // a palette name, fixed when the entry is made
    // Milliseconds; index 29 is the newest. 0 means no sample there.
    float samples[kSamples] = {};
};

class LatencyGraph : public wxPanel {
public:
    static constexpr int kPaletteSize = 20;
    // Colour names of wx's colour database, in the order new entries take them.
    static const char* const kPalette[kPaletteSize];

    // pingIntervalSeconds only labels the time axis.
    LatencyGraph(int pingIntervalSeconds, wxWindow* parent);
    ~LatencyGraph() override;

    // Draws the whole graph at the size of dc (the panel's when painting).
    void draw(wxDC& dc);

    // The largest sample of all entries; 0 without entries.
    float maxSample() const;
    // The widest legend text measured in dc; 0 without entries.
    int legendWidth(wxDC& dc) const;

    const std::map<uint16_t, LatencyEntry>& entries() const { return entryMap; }

    // The palette position the next new entry takes. Shared by every graph
    // of the process, so reopening the viewer does not restart the colours.
    static unsigned nextPaletteIndex();

    // A latency above this is stored as this: no answered ping takes an
    // hour, and the scale must stay within the range of its integer labels.
    static constexpr float kLargestLatency = 3600.0f * 1000.0f;

private:
    void onLatencyStatistic(wxThreadEvent& event);
    void onConnectionEvent(wxThreadEvent& event);
    void onPaint(wxPaintEvent& event);

    int pingInterval;
    wxColourDatabase colours;
    std::map<uint16_t, LatencyEntry> entryMap;
};
