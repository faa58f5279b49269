// The latency graph: what it keeps of the statistics, and exactly what it
// draws, read back from an SVG drawing (lines, their colours, texts and
// their places) and from a bitmap.
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/LatencyGraph.h"
#include "tests/gui/GuiFixture.h"
#include "tests/support/GuiHarness.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcsvg.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/xml/xml.h>

#include <cstdio>
#include <memory>
#include <tuple>

namespace {

// Draws the graph into a temporary SVG file, reads the file back as lines, texts and rectangles,
// and compares them with a layout worked out separately from the graph's entries. render() gives
// what was drawn, expected() what should have been, and expectDrawn() matches the two without
// regard to drawing order. Latencies and connection states reach the graph as posted events, so a
// test must pump the GUI before it looks at entries or draws. The palette index carries over from
// one graph to the next, so colours are reckoned from the index the fixture noted at the start.
struct Line {
    int x1, y1, x2, y2;
    wxString colour; // "#RRGGBB"
    bool operator<(const Line& o) const
    {
        return std::tie(colour, x1, y1, x2, y2) < std::tie(o.colour, o.x1, o.y1, o.x2, o.y2);
    }
    bool operator==(const Line& o) const { return !(*this < o) && !(o < *this); }
};

std::ostream& operator<<(std::ostream& out, const Line& line)
{
    return out << line.colour.utf8_string() << " (" << line.x1 << "," << line.y1 << ")-(" << line.x2 << ","
               << line.y2 << ")";
}

// The operators serve sorting and comparing: the order is by text, then place, then colour, and
// equality is derived from it, so a new member must be added to the tie to be compared at all.
struct Text {
    wxString text;
    int x, top; // top: the baseline less the ascent
    wxString colour;
    bool operator<(const Text& o) const
    {
        return std::tie(text, x, top, colour) < std::tie(o.text, o.x, o.top, o.colour);
    }
    bool operator==(const Text& o) const { return !(*this < o) && !(o < *this); }
};

std::ostream& operator<<(std::ostream& out, const Text& text)
{
    return out << "\"" << text.text.utf8_string() << "\" " << text.colour.utf8_string() << " at (" << text.x
               << "," << text.top << ")";
}

struct Drawing {
    std::vector<Line> lines;
    std::vector<Text> texts;
    std::vector<wxRect> rects; // the background excluded
};

// Looks for the name with its colon attached, so "stroke" does not match "stroke-width:". Gives an
// empty string when the property is absent. The result is upper case to compare equal with hex().
wxString styleValue(const wxString& style, const wxString& name)
{
    const size_t at = style.find(name + ":");
    if (at == wxString::npos)
        return wxString();
    const size_t start = at + name.length() + 1;
    // The last property may have no semicolon. The search then gives npos, the count becomes huge,
    // and Mid() stops at the end of the string.
    return style.Mid(start, style.find(';', start) - start).Trim(false).Trim(true).Upper();
}

wxString hex(const wxColour& colour)
{
    return colour.GetAsString(wxC2S_HTML_SYNTAX).Upper();
}

// Text metrics of the SVG context, measured the way the graph measures.
struct Metrics {
    // ascent is the height less the descent, the distance from the top of the text to its
    // baseline.
    int width, height, ascent;
};

// Uses a scratch SVG context in its default font, so the numbers fit only text drawn in that font.
// The 10 by 10 canvas has no effect on text extents.
Metrics measure(const wxString& text)
{
    const wxString scratch = wxFileName::CreateTempFileName("metrics");
    Metrics metrics{};
    {
        // The inner block ends the context's life, and with it its hold on the file, before the
        // file is removed.
        wxSVGFileDC dc(scratch, 10, 10);
        wxCoord w = 0, h = 0, descent = 0;
        dc.GetTextExtent(text, &w, &h, &descent);
        metrics = {int(w), int(h), int(h - descent)};
    }
    wxRemoveFile(scratch);
    return metrics;
}

// Draws at the given size and sorts the SVG elements into a Drawing. A file that does not load
// fails the test and gives an empty Drawing, so the caller's comparisons still run.
Drawing render(LatencyGraph& graph, int width, int height)
{
    const wxString path = wxFileName::CreateTempFileName("graph");
    {
        // The closing tags are written when the context is destroyed, so it must be gone before
        // the file is loaded as XML.
        wxSVGFileDC dc(path, width, height);
        graph.draw(dc);
    }
    Drawing drawing;
    wxXmlDocument document;
    EXPECT_TRUE(document.Load(path));
    wxRemoveFile(path);
    // EXPECT_TRUE does not leave the function, and a document that failed to load has no root to
    // walk.
    if (!document.IsOk())
        return drawing;
    for (wxXmlNode* group = document.GetRoot()->GetChildren(); group != nullptr; group = group->GetNext()) {
        if (group->GetName() != "g")
            continue;
        // A line takes its colour from the stroke of the group around it, while a text carries its
        // own fill.
        const wxString stroke = styleValue(group->GetAttribute("style"), "stroke");
        for (wxXmlNode* shape = group->GetChildren(); shape != nullptr; shape = shape->GetNext()) {
            if (shape->GetName() == "path") {
                Line line{};
                const std::string d = shape->GetAttribute("d").utf8_string();
                // sscanf() counts the numbers it read, so 4 means that both end points were found.
                EXPECT_EQ(std::sscanf(d.c_str(), "M%d %d L%d %d", &line.x1, &line.y1, &line.x2, &line.y2), 4) << d;
                line.colour = stroke;
                drawing.lines.push_back(line);
            } else if (shape->GetName() == "text") {
                Text text{};
                text.text = shape->GetNodeContent();
                double x = 0, baseline = 0;
                shape->GetAttribute("x").ToCDouble(&x);
                shape->GetAttribute("y").ToCDouble(&baseline);
                text.x = int(x);
                // SVG places text by its baseline, but the layout rules speak of the top edge.
                // With a baseline at 20 and an ascent of 12 the top is 8.
                text.top = int(baseline) - measure(text.text).ascent;
                text.colour = styleValue(shape->GetAttribute("style"), "fill");
                drawing.texts.push_back(text);
            } else if (shape->GetName() == "rect") {
                long x = 0, y = 0, w = 0, h = 0;
                shape->GetAttribute("x").ToLong(&x);
                shape->GetAttribute("y").ToLong(&y);
                shape->GetAttribute("width").ToLong(&w);
                shape->GetAttribute("height").ToLong(&h);
                // A rectangle covering the whole canvas is the background. Anything else is kept,
                // so a stray rectangle makes the frame check fail.
                if (!(x == 0 && y == 0 && w == width && h == height))
                    drawing.rects.emplace_back(int(x), int(y), int(w), int(h));
            }
        }
    }
    return drawing;
}

// Takes a copy, so the caller's vector keeps its order. Duplicates stay, so something drawn twice
// does not equal something drawn once.
template <class T>
std::vector<T> sorted(std::vector<T> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

const wxString kBlack = "#000000";
const wxString kGrid = "#F0F0F0";
const wxString kGridText = "#C8C8C8";

// What the graph must draw for these entries, from the drawing rules:
// frame, grids, labels, legend and series.
struct Expected {
    std::vector<Line> lines;
    std::vector<Text> texts;
    wxRect frame;
};

// Works out the layout from W, H and the measured texts. The plot leaves 40 pixels at the left and
// bottom, th + 10 at the top and L + 10 at the right, where th is the title's height and L the
// widest legend text. Rounding matters: values stay double until the int() at the end, and moving
// a cast can shift a line by a pixel.
Expected expected(const LatencyGraph& graph, int pingInterval, int W, int H)
{
    Expected out;
    const Metrics title = measure(translate("LATENCY_GRAPH_TITLE"));
    const int th = title.height;
    int L = 0;
    for (const auto& [id, entry] : graph.entries())
        L = std::max(L, measure(wxString::Format("%s (%u)", entry.name, unsigned(id))).width);
    out.texts.push_back({translate("LATENCY_GRAPH_TITLE"), (W - title.width) / 2, 5, kBlack});
    const int top = th + 10;
    // One more than the plot each way, because both edges are drawn. With W 550 and L 50 the frame
    // covers x 40 to 490, which is 451 pixels for a plot width of 450.
    out.frame = wxRect(40, top, W - L - 49, H - th - 49);

    const double plotH = H - th - 50, plotW = W - L - 50;
    // The largest sample sets the scale. 0 means that there is nothing to scale, and the code
    // below tests for it before dividing by it.
    double max = 0;
    for (const auto& [id, entry] : graph.entries())
        for (float sample : entry.samples)
            max = std::max(max, double(sample));
    // Rounds down to tens and adds ten, so the top lies above the largest sample: 23.4 gives 30,
    // and 30 gives 40.
    if (max != 0)
        max = 10.0 * (long(max) / 10) + 10;
    // Counts down from the top, so with a maximum of 30 the first line is labelled 27 and the last
    // 3. Lines start and end one pixel inside the frame; labels end at x 35, centred on their
    // line.
    for (int i = 1; i <= 9; ++i) {
        const double y = plotH / 10 * i + top;
        out.lines.push_back({41, int(y), W - L - 11, int(y), kGrid});
        if (max != 0) {
            const wxString label = wxString::Format("%ld", long(max - i * max / 10));
            const Metrics m = measure(label);
            out.texts.push_back({label, 35 - m.width, int(y - m.height * 0.5), kGridText});
        }
    }
    // Thirty steps for thirty samples puts the newest, index 29, one step short of the right edge.
    // A plot width of 450 gives steps of 15 and places it at x 475.
    const double xStep = plotW / 30;
    for (int i = 1; i <= 29; ++i)
        out.lines.push_back({int(i * xStep + 40), th + 11, int(i * xStep + 40), H - 41, kGrid});
    // Without a scale there are no ticks, time labels or legend, even when entries exist. Their
    // names have still widened L and so narrowed the plot.
    if (max == 0)
        return out;

    // From here to the time labels come the four black ticks, two at the origin, one at the top
    // and one below the newest sample. segmentsOf() relies on that number.
    out.texts.push_back({"0ms", 5, int((H - 40) - th * 0.5), kBlack});
    out.lines.push_back({35, H - 40, 40, H - 40, kBlack});
    out.lines.push_back({40, H - 40, 40, H - 35, kBlack});
    out.texts.push_back({wxString::Format("%ldms", long(max)), 5, int(top - th * 0.5), kBlack});
    out.lines.push_back({35, top, 40, top, kBlack});
    const int xNow = int(29 * xStep + 40);
    out.texts.push_back({translate("LATENCY_NOW"), xNow - measure(translate("LATENCY_NOW")).width / 2, H - 35, kBlack});
    out.lines.push_back({xNow, H - 40, xNow, H - 35, kBlack});
    // The whole width stands for 30 ping intervals, so an interval of 3 seconds gives 90 here and
    // 45 in the middle.
    const wxString left = wxString::Format("%d sec ago", pingInterval * 30);
    const wxString middle = wxString::Format("%d sec ago", pingInterval * 15);
    out.texts.push_back({left, 40, H - 35, kBlack});
    out.texts.push_back({middle, int(plotW * 0.5 + (40 - measure(middle).width * 0.5)), H - 35, kGridText});

    int k = 0;
    wxColourDatabase colours;
    for (const auto& [id, entry] : graph.entries()) {
        const wxString colour = hex(colours.Find(entry.colourName));
        // The legend has one row per entry, each th high, in the order in which the entries are
        // iterated.
        out.texts.push_back({wxString::Format("%s (%u)", entry.name, unsigned(id)), W - L - 5, k * th + top, colour});
        // Joins each sample to the next, 29 pairs at most. A 0 is a gap, so neither of the two
        // pairs it belongs to gives a segment.
        for (int j = 0; j < 29; ++j) {
            const double a = entry.samples[j], b = entry.samples[j + 1];
            if (a != 0 && b != 0)
                out.lines.push_back({int(j * xStep + 40), H - int(a / max * plotH) - 40, int((j + 1) * xStep + 40),
                                     H - int(b / max * plotH) - 40, colour});
        }
        ++k;
    }
    return out;
}

// Both sides are sorted before comparing. The trace adds the size to a failure message, since
// callers loop over several sizes.
void expectDrawn(LatencyGraph& graph, int pingInterval, int W, int H)
{
    SCOPED_TRACE(testing::Message() << W << "x" << H);
    const Drawing drawing = render(graph, W, H);
    const Expected want = expected(graph, pingInterval, W, H);
    EXPECT_EQ(drawing.rects, std::vector<wxRect>{want.frame});
    EXPECT_EQ(sorted(drawing.lines), sorted(want.lines));
    EXPECT_EQ(sorted(drawing.texts), sorted(want.texts));
}

// Only queues the event; the graph sees it at the next pumpGui().
void postState(uint16_t connectionId, int state)
{
    ConnectionEvent event;
    event.connectionId = connectionId;
    event.state = state;
    postPayloadEvent(EVT_CONNECTION_STATE, event);
}

std::vector<wxString> textsOf(const Drawing& drawing)
{
    std::vector<wxString> out;
    for (const Text& text : drawing.texts)
        out.push_back(text.text);
    return out;
}

size_t linesOf(const Drawing& drawing, const wxString& colour)
{
    return size_t(std::count_if(drawing.lines.begin(), drawing.lines.end(),
                                [&](const Line& line) { return line.colour == colour; }));
}

// Series segments of a colour; black (the second palette colour) also
// draws the four axis ticks.
size_t segmentsOf(const Drawing& drawing, const wxString& colour)
{
    // The test for at least 4 keeps the unsigned subtraction from wrapping when no ticks were
    // drawn. Six black lines count as two segments.
    return linesOf(drawing, colour) - (colour == kBlack && linesOf(drawing, colour) >= 4 ? 4 : 0);
}

// Wraps the index, so callers may pass firstColour + 1 without checking for the end of the
// palette.
wxString paletteColour(unsigned index)
{
    return hex(wxColourDatabase().Find(LatencyGraph::kPalette[index % LatencyGraph::kPaletteSize]));
}

} // namespace

class Graph : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests compare drawn texts with English literals.
        setLanguage("EN-US");
        // Must be read before a latency is posted, because a new connection moves the index on.
        // Earlier tests in the same process may have left it anywhere in the palette.
        firstColour = LatencyGraph::nextPaletteIndex();
        frame = new wxFrame(nullptr, wxID_ANY, "graph");
        graph = new LatencyGraph(3, frame);
    }
    void TearDown() override
    {
        // The frame is the graph's parent and deletes it, so the graph must not be deleted after
        // this.
        delete frame;
        pumpGui();
    }

    unsigned firstColour = 0;
    wxFrame* frame = nullptr;
    LatencyGraph* graph = nullptr;
};

TEST_F(Graph, PanelIsMadeAsTheWindowExpects)
{
    EXPECT_EQ(graph->GetName(), "panel");
    // The layout depends on the panel's size, so a resize has to repaint the whole panel and not
    // just the newly exposed strip.
    EXPECT_TRUE(graph->GetWindowStyleFlag() & wxFULL_REPAINT_ON_RESIZE);
    EXPECT_EQ(graph->GetBackgroundStyle(), wxBG_STYLE_PAINT);
    EXPECT_EQ(std::string(LatencyGraph::kPalette[0]), "AQUAMARINE");
    EXPECT_EQ(std::string(LatencyGraph::kPalette[17]), "FIREBRICK");
    for (const char* name : LatencyGraph::kPalette)
        EXPECT_TRUE(wxColourDatabase().Find(name).IsOk()) << name;
}

TEST_F(Graph, WithoutSamplesOnlyTitleFrameAndGrid)
{
    for (const wxSize size : {wxSize(550, 300), wxSize(420, 260)}) {
        expectDrawn(*graph, 3, size.x, size.y);
        const Drawing drawing = render(*graph, size.x, size.y);
        EXPECT_EQ(textsOf(drawing), std::vector<wxString>{"Latency (Low & Consistent is best)"});
        // Nine lines across and 29 down; the total checked next shows that no tick or segment is
        // among them.
        EXPECT_EQ(linesOf(drawing, kGrid), 9u + 29u);
        EXPECT_EQ(drawing.lines.size(), 9u + 29u);
    }
    // An entry whose samples are all 0 draws the same: no scale to show.
    postLatency(4, 0.0f, "idle");
    pumpGui();
    // Makes sure the entry did arrive; otherwise the check below would pass for want of any entry.
    ASSERT_EQ(graph->entries().size(), 1u);
    EXPECT_EQ(textsOf(render(*graph, 550, 300)), std::vector<wxString>{"Latency (Low & Consistent is best)"});
}

TEST_F(Graph, OneLatencyScalesToTheNextTenAndDrawsNoSegment)
{
    postLatency(5, 23.4f, "hubA");
    pumpGui();
    for (const wxSize size : {wxSize(550, 300), wxSize(700, 420)})
        expectDrawn(*graph, 3, size.x, size.y);

    const Drawing drawing = render(*graph, 550, 300);
    std::vector<wxString> gridLabels;
    for (const Text& text : drawing.texts) {
        // The middle time label has the same grey as the grid labels, so it is left out by its
        // ending.
        if (text.colour == kGridText && !text.text.EndsWith("ago"))
            gridLabels.push_back(text.text);
    }
    EXPECT_EQ(sorted(gridLabels), sorted(std::vector<wxString>{"27", "24", "21", "18", "15", "12", "9", "6", "3"}));
    auto found = [&](const wxString& text) {
        return std::find_if(drawing.texts.begin(), drawing.texts.end(),
                            [&](const Text& t) { return t.text == text; }) != drawing.texts.end();
    };
    for (const char* text : {"30ms", "0ms", "Now", "90 sec ago", "45 sec ago", "hubA (5)"})
        EXPECT_TRUE(found(text)) << text;
    // The single sample is at index 29 and its neighbour at 28 is still 0, so there is no pair to
    // join.
    EXPECT_EQ(segmentsOf(drawing, paletteColour(firstColour)), 0u);
}

TEST_F(Graph, SeriesSegmentsJoinOnlyNonZeroNeighbours)
{
    for (float latency : {10.0f, 0.0f, 20.0f, 30.0f, 25.0f})
        postLatency(7, latency, "gappy");
    pumpGui();
    // New samples enter at index 29 and push the older ones down, so five posts fill 25 to 29 and
    // leave 24 at 0.
    const LatencyEntry& entry = graph->entries().at(7);
    EXPECT_EQ(entry.samples[24], 0.0f);
    EXPECT_EQ(entry.samples[25], 10.0f);
    EXPECT_EQ(entry.samples[26], 0.0f);
    EXPECT_EQ(entry.samples[29], 25.0f);
    expectDrawn(*graph, 3, 550, 300);
    // 10 | gap | 20-30-25: two segments.
    EXPECT_EQ(segmentsOf(render(*graph, 550, 300), paletteColour(firstColour)), 2u);

    // The scale tops at the next ten above the largest: 40 gives 50.
    postLatency(7, 40.0f, "gappy");
    pumpGui();
    const std::vector<wxString> texts = textsOf(render(*graph, 550, 300));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "50ms"), texts.end());
    expectDrawn(*graph, 3, 550, 300);
}

TEST_F(Graph, ConnectionsTakeColoursInArrivalOrderAndLegendInIdOrder)
{
    postLatency(9, 12.0f, "second hub");
    postLatency(4, 50.0f, "first hub");
    postLatency(9, 14.0f, "renamed later");
    postLatency(4, 60.0f, "first hub");
    pumpGui();
    ASSERT_EQ(graph->entries().size(), 2u);
    EXPECT_EQ(graph->entries().at(9).name, "second hub"); // the first name stays
    // Connection 9 was heard of first and takes the first colour, although connection 4 stands
    // above it in the legend.
    EXPECT_EQ(graph->entries().at(9).colourName, LatencyGraph::kPalette[firstColour % 20]);
    EXPECT_EQ(graph->entries().at(4).colourName, LatencyGraph::kPalette[(firstColour + 1) % 20]);
    expectDrawn(*graph, 3, 600, 320);

    const Drawing drawing = render(*graph, 600, 320);
    std::vector<Text> legend;
    for (const Text& text : drawing.texts) {
        // The title also ends with a bracket and has to be excluded by its text.
        if (text.text.EndsWith(")") && text.text != "Latency (Low & Consistent is best)")
            legend.push_back(text);
    }
    ASSERT_EQ(legend.size(), 2u);
    std::sort(legend.begin(), legend.end(), [](const Text& a, const Text& b) { return a.top < b.top; });
    EXPECT_EQ(legend[0].text, "first hub (4)");
    EXPECT_EQ(legend[0].colour, paletteColour(firstColour + 1));
    EXPECT_EQ(legend[1].text, "second hub (9)");
    EXPECT_EQ(legend[1].colour, paletteColour(firstColour));
    // Two samples of a connection make one pair, although the posts of the two connections
    // alternate.
    EXPECT_EQ(segmentsOf(drawing, paletteColour(firstColour)), 1u);
    EXPECT_EQ(segmentsOf(drawing, paletteColour(firstColour + 1)), 1u);
}

TEST_F(Graph, TheTwentyFirstConnectionReusesTheFirstColour)
{
    for (uint16_t id = 1; id <= 21; ++id)
        postLatency(id, float(id), wxString::Format("hub%u", unsigned(id)));
    pumpGui();
    EXPECT_EQ(graph->entries().at(21).colourName, graph->entries().at(1).colourName);
    EXPECT_EQ(graph->entries().at(20).colourName, LatencyGraph::kPalette[(firstColour + 19) % 20]);
    // Each of the 21 new connections took one colour, so the shared index has gone once round and
    // one further.
    EXPECT_EQ(LatencyGraph::nextPaletteIndex(), (firstColour + 21) % 20);
    // Firebrick in wx's own colour table, not the web's.
    wxColourDatabase colours;
    EXPECT_EQ(hex(colours.Find("FIREBRICK")), "#8E2323");
}

TEST_F(Graph, AClosedConnectionLeavesAtOnceAndComesBackWithTheNextColour)
{
    postLatency(3, 10.0f, "hub");
    postLatency(3, 11.0f, "hub");
    postState(3, 3); // logged in: stays
    pumpGui();
    ASSERT_EQ(graph->entries().count(3), 1u);

    postState(3, 8);
    pumpGui();
    EXPECT_EQ(graph->entries().count(3), 0u);
    const Drawing closed = render(*graph, 550, 300);
    EXPECT_EQ(textsOf(closed), std::vector<wxString>{"Latency (Low & Consistent is best)"});

    postLatency(3, 12.0f, "hub");
    pumpGui();
    const LatencyEntry& entry = graph->entries().at(3);
    EXPECT_EQ(entry.colourName, LatencyGraph::kPalette[(firstColour + 1) % 20]);
    // One new sample and 29 zeros: the 10 and 11 from before the close did not come back.
    EXPECT_EQ(std::count(std::begin(entry.samples), std::end(entry.samples), 0.0f), 29);
    for (int state : {-2, 4})
        postState(3, state);
    pumpGui();
    EXPECT_EQ(graph->entries().count(3), 0u);
}

TEST_F(Graph, LabelsFollowThePingInterval)
{
    // Deleting a child window takes it off its parent, so the frame can hold the replacement and
    // will delete only that one.
    delete graph;
    graph = new LatencyGraph(7, frame);
    postLatency(1, 5.0f, "hub");
    pumpGui();
    expectDrawn(*graph, 7, 550, 300);
    const std::vector<wxString> texts = textsOf(render(*graph, 550, 300));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "210 sec ago"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "105 sec ago"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "10ms"), texts.end());
}

TEST_F(Graph, LatenciesThatCannotBeOnesAreGapsOrBounded)
{
    postLatency(2, -5.0f, "hub");
    postLatency(2, std::numeric_limits<float>::quiet_NaN(), "hub");
    postLatency(2, std::numeric_limits<float>::infinity(), "hub");
    pumpGui();
    const LatencyEntry& entry = graph->entries().at(2);
    // The negative value and the NaN are stored as 0 and so count as gaps, while infinity is
    // stored as the largest latency allowed.
    EXPECT_EQ(entry.samples[27], 0.0f);
    EXPECT_EQ(entry.samples[28], 0.0f);
    EXPECT_EQ(entry.samples[29], LatencyGraph::kLargestLatency);
    const std::vector<wxString> texts = textsOf(render(*graph, 550, 300));
    // The rounding to the next ten gives this top for a largest sample from 3600000 up to, but not
    // including, 3600010.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "3600010ms"), texts.end());
}

TEST_F(Graph, APanelTooSmallForAPlotShowsOnlyTheTitle)
{
    postLatency(1, 20.0f, "a hub with a long name");
    postLatency(1, 30.0f, "a hub with a long name");
    pumpGui();
    // The first size has no width left beside the long legend text, the second no height below the
    // title, and the last neither.
    for (const wxSize size : {wxSize(120, 300), wxSize(550, 40), wxSize(0, 0)}) {
        const Drawing drawing = render(*graph, size.x, size.y);
        EXPECT_TRUE(drawing.lines.empty()) << size.x << "x" << size.y;
        EXPECT_TRUE(drawing.rects.empty());
        EXPECT_EQ(textsOf(drawing), std::vector<wxString>{"Latency (Low & Consistent is best)"});
    }
}

TEST_F(Graph, PixelsOfGridAndFrameInABitmap)
{
    postLatency(1, 20.0f, "hub");
    postLatency(1, 20.0f, "hub");
    pumpGui();
    wxBitmap bitmap(550, 300, 24);
    wxMemoryDC dc(bitmap);
    graph->draw(dc);
    // Measured on the bitmap's own context, since its text sizes need not match those of the SVG
    // context.
    const int th = dc.GetTextExtent(translate("LATENCY_GRAPH_TITLE")).GetHeight();
    const int L = graph->legendWidth(dc);
    // The bitmap has to be released from the context before it is converted to an image.
    dc.SelectObject(wxNullBitmap);
    const wxImage image = bitmap.ConvertToImage();
    auto pixel = [&](int x, int y) {
        return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
    };
    const int top = th + 10;
    const double plotH = 300 - th - 50;
    // The fourth grid line. Column 45 lies inside the frame and left of the first vertical line,
    // so only this line can colour it.
    const int row = int(plotH / 10 * 4 + top);
    const int column = 45;
    EXPECT_EQ(pixel(column, row), wxColour(240, 240, 240));
    EXPECT_EQ(pixel(column, row - 1), *wxWHITE);
    EXPECT_EQ(pixel(40, row), *wxBLACK);        // the frame's left edge
    EXPECT_EQ(pixel(550 - L - 10, row), *wxBLACK); // and its right edge
    EXPECT_EQ(pixel(39, row), *wxWHITE);
    // The flat series at 20 of 30 sits on its own row in the series colour.
    const int seriesRow = 300 - int(20.0 / 30 * plotH) - 40;
    // Halfway between samples 28 and 29, the only two that are joined. Both are 20, so the segment
    // is level and any column between them has the same row.
    const int middle = int(28.5 * (550 - L - 50) / 30.0 + 40);
    EXPECT_EQ(pixel(middle, seriesRow), wxColourDatabase().Find(graph->entries().at(1).colourName));
}

TEST_F(Graph, OtherReceiversStillSeeEveryEvent)
{
    // Bound before the graph's handlers, so it runs after them.
    int statistics = 0;
    int states = 0;
    // Skip() lets the search for handlers go on. Without it the counter would end the event and
    // the fixture's graph, bound earlier, would not see it.
    auto countStatistic = [&](wxThreadEvent& event) { ++statistics; event.Skip(); };
    auto countState = [&](wxThreadEvent& event) { ++states; event.Skip(); };
    wxTheApp->Bind(wxEVT_THREAD, countStatistic, EVT_LATENCY_STATISTIC);
    wxTheApp->Bind(wxEVT_THREAD, countState, EVT_CONNECTION_STATE);
    auto* second = new LatencyGraph(3, frame);
    for (int i = 0; i < 5; ++i)
        postLatency(uint16_t(1 + i % 2), 10.0f + i, "hub");
    postState(1, 8);
    postState(2, 3);
    pumpGui();
    EXPECT_EQ(statistics, 5);
    EXPECT_EQ(states, 2);
    // The ids alternate between 1 and 2. State 8 removes connection 1 and state 3 keeps 2, so each
    // graph is left with one.
    EXPECT_EQ(second->entries().size(), 1u);
    EXPECT_EQ(graph->entries().size(), 1u);
    // The lambdas refer to local counters, so they must be unbound before the test returns.
    // Unbind() needs the same lambda objects that were bound.
    wxTheApp->Unbind(wxEVT_THREAD, countStatistic, EVT_LATENCY_STATISTIC);
    wxTheApp->Unbind(wxEVT_THREAD, countState, EVT_CONNECTION_STATE);
}

TEST_F(Graph, PaintsOnScreen)
{
    frame->SetSize(560, 320);
    for (int i = 0; i < 30; ++i) {
        postLatency(1, 8.0f + (i % 7), "office hub");
        // Leaves out i = 4, 13 and 22, so the second connection gets 27 samples and its three
        // oldest places stay 0.
        if (i % 9 != 4)
            postLatency(2, 20.0f + (i % 5) * 3, "lab hub");
    }
    bringToFront(frame);
    pumpGui();
    EXPECT_FALSE(saveScreenshot(graph, "latency-graph").empty());
}
