// The in-memory application that the other tests stand in for the engine
// must keep the configuration contract itself.
#include "tests/support/MemoryApplication.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(MemoryApplication, WritesFlushOnlyWhenAskedAndWritten)
{
    // All rows share this application and run in order: the refused writes at the end must find
    // the values stored by the earlier rows.
    MemoryApplication app;
    struct Case {
        const char* name;
        bool refuse;
        // A plain function pointer, so the lambdas in the table cannot capture anything and get
        // the application as their argument.
        bool (*write)(Application& app);
        bool written;
        int flushes;
    };
    const Case cases[] = {
        {"string", false, [](Application& a) { return a.configWriteString("/S/k", "v"); }, true, 1},
        {"bool", false, [](Application& a) { return a.configWriteBool("/S/b", true); }, true, 1},
        {"int, flush", false, [](Application& a) { return a.configWriteInt("/S/i", 5, true); }, true, 1},
        {"int, no flush", false, [](Application& a) { return a.configWriteInt("/S/i", 6, false); }, true, 0},
        {"refused string", true, [](Application& a) { return a.configWriteString("/S/k", "w"); }, false, 0},
        {"refused bool", true, [](Application& a) { return a.configWriteBool("/S/b", false); }, false, 0},
        {"refused int, flush", true, [](Application& a) { return a.configWriteInt("/S/i", 7, true); }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.refuseWrites = c.refuse;
        // flushCount keeps growing over the rows, so each row is judged by the difference it
        // makes.
        const int before = app.flushCount;
        EXPECT_EQ(c.write(app), c.written);
        EXPECT_EQ(app.flushCount - before, c.flushes);
    }
    // Refused writes changed nothing; the unflushed int is still there.
    EXPECT_EQ(app.configReadString("/S/k", "default"), "v");
    EXPECT_TRUE(app.configReadBool("/S/b", false));
    // The 6 was written over the flushed 5 without a flush of its own, and the refused 7 left no
    // trace.
    EXPECT_EQ(app.configReadLong("/S/i", 0), 6);
}

// Each stored text is read through the long, the int and the found-reporting overload, which must
// agree on when the default applies.
TEST(MemoryApplication, NumbersAreReadAsLongsAndCutToInts)
{
    struct Case {
        const char* stored; // nullptr: absent
        long asLong;
        int asInt;
        // False both for an absent key and for a text that is not wholly a number, such as
        // "12abc"; the default of 42 is then read.
        bool found;
    };
    // The last two rows do not fit an int and keep only their low 32 bits: 2147483648 is 2^31 and
    // turns into INT_MIN, 4294967301 is 2^32 + 5 and turns into 5. Their long values need a 64-bit
    // long.
    const Case cases[] = {
        {nullptr, 42, 42, false},
        {"17", 17, 17, true},
        {"-3", -3, -3, true},
        {"", 42, 42, false},
        {"twelve", 42, 42, false},
        {"12abc", 42, 42, false},
        {"2147483648", 2147483648L, INT_MIN, true},
        {"4294967301", 4294967301L, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored != nullptr ? c.stored : "(absent)");
        // A new application for each row, so that the absent row cannot see a value stored by
        // another.
        MemoryApplication app;
        if (c.stored != nullptr) {
            ASSERT_TRUE(app.configWriteString("/Transport/PingTimeout", c.stored));
        }
        EXPECT_EQ(app.configReadLong("/Transport/PingTimeout", 42), c.asLong);
        EXPECT_EQ(app.configReadInt("/Transport/PingTimeout", 42), c.asInt);
        // Starts at a value that no row expects, so the check of out also proves that the default
        // is stored when the call returns false.
        long out = 0;
        EXPECT_EQ(app.configReadLong("/Transport/PingTimeout", out, 42), c.found);
        EXPECT_EQ(out, c.asLong);
    }
}

TEST(MemoryApplication, BooleansAndTextsFallBackToTheCallersDefault)
{
    MemoryApplication app;
    // Absent: each caller's own default.
    EXPECT_TRUE(app.configReadBool("/General/AutoFind", true));
    EXPECT_FALSE(app.configReadBool("/General/AutoFind", false));
    EXPECT_EQ(app.configReadString("/General/SSLPort", "17601"), "17601");
    wxString out = "untouched";
    // Without a default this overload leaves out alone when the key is absent. With one, as in the
    // next call, it stores the default but still returns false, so the result tells whether the
    // key exists, not whether out was set.
    EXPECT_FALSE(app.configReadString("/General/SSLPort", out));
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(app.configReadString("/General/SSLPort", out, "17601"));
    EXPECT_EQ(out, "17601");

    // Stored as the file configuration stores them.
    ASSERT_TRUE(app.configWriteBool("/General/AutoFind", true));
    EXPECT_EQ(app.configReadString("/General/AutoFind", ""), "1");
    EXPECT_TRUE(app.configReadBool("/General/AutoFind", false));
    ASSERT_TRUE(app.configWriteBool("/General/AutoFind", false));
    EXPECT_EQ(app.configReadString("/General/AutoFind", ""), "0");
    EXPECT_FALSE(app.configReadBool("/General/AutoFind", true));
    // Written as text, not as a boolean: both kinds of write share one stored form, so "1" reads
    // back as true.
    ASSERT_TRUE(app.configWriteString("/General/ReverseLookup", "1"));
    EXPECT_TRUE(app.configReadBool("/General/ReverseLookup", false));

    // A key stored empty gives the empty text, not the default.
    ASSERT_TRUE(app.configWriteString("/Settings/ManualHubs", ""));
    EXPECT_EQ(app.configReadString("/Settings/ManualHubs", "default"), "");
    EXPECT_TRUE(app.configReadString("/Settings/ManualHubs", out, "default"));
    EXPECT_EQ(out, "");
}

TEST(MemoryApplication, ConnectionDetailsAreEmptyForUnknownIds)
{
    MemoryApplication app;
    // Only id 3 is given details. Id 4 must yield empty texts, neither an error nor the details of
    // another connection.
    app.setConnectionAddress(3, "127.0.0.1");
    app.setSslPeerInfo(3, "CN=hub");
    EXPECT_EQ(app.getConnectionIpAsString(3), "127.0.0.1");
    EXPECT_EQ(app.getSslPeerInfoString(3), "CN=hub");
    EXPECT_EQ(app.getConnectionIpAsString(4), "");
    EXPECT_EQ(app.getSslPeerInfoString(4), "");
}

} // namespace
