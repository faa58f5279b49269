/*
 * Keeps a sliding window of latencies for each connection and paints it as a line graph.
 * Statistics and connection events change entryMap and call Refresh; the paint event that follows
 * reads the map in draw. There legendWidth first fixes the room kept free on the right and
 * maxSample the vertical scale, since the plot's size and the labels depend on them.
 */
#include "gui/LatencyGraph.h"

#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"

#include <wx/app.h>
#include <wx/dc.h>
#include <wx/dcbuffer.h>

#include <algorithm>
#include <cmath>

const char* const LatencyGraph::kPalette[kPaletteSize] = {
    "AQUAMARINE",      "BLACK",           "BLUE",        "BLUE VIOLET",     "BROWN",
    "CADET BLUE",      "CORAL",           "CORNFLOWER BLUE", "CYAN",        "DARK GREY",
    "DARK GREEN",      "DARK OLIVE GREEN", "DARK ORCHID", "DARK SLATE BLUE", "DARK SLATE GREY",
    "DARK TURQUOISE",  "DIM GREY",        "FIREBRICK",   "FOREST GREEN",    "TAN",
};

namespace {

// Runs from 0 to 19 and then wraps, so the 21st new entry gets the first one's colour again.
uint8_t paletteIndex = 0;

const wxColour kGridPen(240, 240, 240);
const wxColour kGridText(200, 200, 200);

// The translated "%d sec ago" with its number: replaced as text, so a
// translation with another specifier cannot misread the argument.
wxString secondsAgo(long long seconds)
{
    wxString text = translate("LATENCY_NSEC_AGO");
    text.Replace("%d", wxString::Format("%lld", seconds), false);
    return text;
}

} // namespace

LatencyGraph::LatencyGraph(int pingIntervalSeconds, wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE, "panel"),
      pingInterval(pingIntervalSeconds)
{
    // wxAutoBufferedPaintDC needs this style: the background is then left to the paint handler,
    // which clears it in draw.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &LatencyGraph::onPaint, this);
    wxTheApp->Bind(wxEVT_THREAD, &LatencyGraph::onLatencyStatistic, this, EVT_LATENCY_STATISTIC);
    wxTheApp->Bind(wxEVT_THREAD, &LatencyGraph::onConnectionEvent, this, EVT_CONNECTION_STATE);
}

LatencyGraph::~LatencyGraph()
{
    // The handlers sit on the application object, not on the panel, so without this it would go on
    // calling a destroyed graph.
    wxTheApp->Unbind(wxEVT_THREAD, &LatencyGraph::onLatencyStatistic, this, EVT_LATENCY_STATISTIC);
    wxTheApp->Unbind(wxEVT_THREAD, &LatencyGraph::onConnectionEvent, this, EVT_CONNECTION_STATE);
}

unsigned LatencyGraph::nextPaletteIndex()
{
    return paletteIndex;
}

void LatencyGraph::onLatencyStatistic(wxThreadEvent& event)
{
    // Lets other handlers of the same event, such as those of a second graph, see it too.
    event.Skip();
    ConnectionLatencyStatisticPayload statistic;
    if (!readPayload(event, statistic))
        return;

    // A connection that was erased and reports again counts as new: it starts with empty samples
    // and takes the next colour.
    auto found = entryMap.find(statistic.connectionId);
    if (found == entryMap.end()) {
        LatencyEntry entry;
        entry.name = statistic.connectionName;
        entry.colourName = kPalette[paletteIndex];
        paletteIndex = static_cast<uint8_t>((paletteIndex + 1) % kPaletteSize);
        found = entryMap.emplace(statistic.connectionId, entry).first;
    }
    float* samples = found->second.samples;
    // Moves the window one place to the left: the oldest sample drops out and the last place
    // becomes free. The target starts before the source, which std::copy allows for overlapping
    // ranges.
    std::copy(samples + 1, samples + LatencyEntry::kSamples, samples);
    // What cannot be a latency shows as a gap rather than bending the scale.
    float latency = statistic.latency;
    // Written as a negation so that NaN, for which every comparison is false, becomes 0 as well.
    if (!(latency > 0))
        latency = 0;
    samples[LatencyEntry::kSamples - 1] = std::min(latency, kLargestLatency);
    Refresh();
}

void LatencyGraph::onConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent connection;
    if (!readPayload(event, connection))
        return;
    // Only bit 0 of the state decides; while it is set the samples stay. Erasing an id that has no
    // entry does nothing.
    if ((connection.state & 1) == 0) {
        entryMap.erase(connection.connectionId);
        Refresh();
    }
}

void LatencyGraph::onPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    draw(dc);
}

float LatencyGraph::maxSample() const
{
    float max = 0;
    for (const auto& [id, entry] : entryMap) {
        for (float sample : entry.samples)
            max = std::max(max, sample);
    }
    return max;
}

int LatencyGraph::legendWidth(wxDC& dc) const
{
    int widest = 0;
    for (const auto& [id, entry] : entryMap) {
        wxCoord width = 0;
        wxCoord height = 0;
        // The same text that draw prints in the legend; if the two formats differ, the room kept
        // for the legend no longer fits.
        dc.GetTextExtent(wxString::Format("%s (%u)", entry.name, unsigned(id)), &width, &height);
        widest = std::max(widest, static_cast<int>(width));
    }
    return widest;
}

void LatencyGraph::draw(wxDC& dc)
{
    const wxSize size = dc.GetSize();
    const int W = size.GetWidth();
    const int H = size.GetHeight();
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    const int L = legendWidth(dc);

    const wxString title = translate("LATENCY_GRAPH_TITLE");
    wxCoord tw = 0;
    wxCoord th = 0;
    dc.GetTextExtent(title, &tw, &th);
    dc.SetPen(*wxBLACK_PEN);
    dc.DrawText(title, (W - tw) / 2, 5);

    // The plot spans x from 40 to W - L - 10 and y from th + 10 to H - 40, so each 50 is the sum
    // of two margins, 40 and 10. The rectangle below is one pixel larger each way so that its
    // edges fall on these limits.
    const double plotH = H - th - 50;
    const double plotW = W - L - 50;
    // Too small to hold a plot: the formulas would draw outside the frame.
    if (plotH <= 0 || plotW <= 0)
        return;

    const int top = th + 10;
    dc.DrawRectangle(40, top, W - L - 49, H - th - 49);

    dc.SetPen(wxPen(kGridPen));
    dc.SetTextForeground(kGridText);
    double max = maxSample();
    // Goes up to the next multiple of ten, even from an exact one: 37.5 gives 40 and 40 gives 50,
    // so the highest sample stays below the top edge. 0 is kept as the sign that there is nothing
    // to scale.
    if (max != 0)
        max = 10.0 * (static_cast<long>(max) / 10) + 10.0;

    const double yStep = plotH / 10;
    for (int i = 1; i <= 9; ++i) {
        const double y = yStep * i + top;
        dc.DrawLine(41, static_cast<int>(y), W - L - 11, static_cast<int>(y));
        if (max != 0) {
            // Max is a multiple of ten, so the labels are exact: with 40 the lines read 36, 32 and
            // so on down to 4.
            const wxString label = wxString::Format("%ld", static_cast<long>(max - i * max / 10));
            wxCoord lw = 0;
            wxCoord lh = 0;
            dc.GetTextExtent(label, &lw, &lh);
            dc.DrawText(label, 35 - lw, static_cast<int>(y - lh * 0.5));
        }
    }
    // Sample j lies at 40 + j * xStep, so the newest one, index 29, is one step short of the right
    // edge.
    const double xStep = plotW / LatencyEntry::kSamples;
    for (int i = 1; i <= LatencyEntry::kSamples - 1; ++i) {
        const int x = static_cast<int>(i * xStep + 40);
        dc.DrawLine(x, th + 11, x, H - 41);
    }
    // With no sample above 0 the bare grid is the whole picture, without axis labels or legend,
    // even if entries exist.
    if (max == 0)
        return;

    dc.SetPen(*wxBLACK_PEN);
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText("0ms", 5, static_cast<int>((H - 40) - th * 0.5));
    dc.DrawLine(35, H - 40, 40, H - 40);
    dc.DrawLine(40, H - 40, 40, H - 35);
    dc.DrawText(wxString::Format("%ldms", static_cast<long>(max)), 5, static_cast<int>(top - th * 0.5));
    dc.DrawLine(35, top, 40, top);

    const wxString now = translate("LATENCY_NOW");
    const wxCoord nw = dc.GetTextExtent(now).GetWidth();
    const int xNow = static_cast<int>((LatencyEntry::kSamples - 1) * xStep + 40);
    dc.DrawText(now, xNow - nw / 2, H - 35);
    dc.DrawLine(xNow, H - 40, xNow, H - 35);

    // An interval of 10 gives 300 for the left label and 150 for the middle one. The product is
    // made as long long so that a large interval cannot overflow int.
    const long long span = static_cast<long long>(pingInterval) * LatencyEntry::kSamples;
    dc.DrawText(secondsAgo(span), 40, H - 35);
    dc.SetTextForeground(kGridText);
    const wxString middle = secondsAgo(span / 2);
    const wxCoord mw = dc.GetTextExtent(middle).GetWidth();
    dc.DrawText(middle, static_cast<int>(plotW * 0.5 + (40 - mw * 0.5)), H - 35);

    int k = 0;
    for (const auto& [id, entry] : entryMap) {
        const wxColour colour = colours.Find(entry.colourName);
        dc.SetPen(wxPen(colour));
        dc.SetTextForeground(colour);
        // Legend rows follow the map's order, by ascending connection id, not by arrival.
        dc.DrawText(wxString::Format("%s (%u)", entry.name, unsigned(id)), W - L - 5, k * th + top);
        for (int j = 0; j < LatencyEntry::kSamples - 1; ++j) {
            const double a = entry.samples[j];
            const double b = entry.samples[j + 1];
            // A gap at either end drops the segment, so a single sample between two gaps draws no
            // line.
            if (a == 0 || b == 0)
                continue;
            // Pixel rows grow downwards, so heights are taken off the base line at H - 40: with
            // max 40, a sample of 20 lies half of plotH above it.
            dc.DrawLine(static_cast<int>(j * xStep + 40), H - static_cast<int>(a / max * plotH) - 40,
                        static_cast<int>((j + 1) * xStep + 40), H - static_cast<int>(b / max * plotH) - 40);
        }
        ++k;
    }
}
