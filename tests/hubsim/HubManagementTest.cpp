// The simulated hub's management messages as bytes: what the builders lay
// out at each length, the digest the hub checks passwords with, and what a
// device listing takes from the device itself. The client's side of the same
// messages is tested end to end in the connection tests.
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace hubsim;

// The digests are compared as text, so md5Hex must return 32 lowercase hexadecimal digits with
// nothing between them.
TEST(HubManagementMessages, Md5MatchesTheReferenceDigests)
{
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

// Offsets count from the start of the message and lengths from the end of its 33-byte header. A
// length of 226 thus makes a message of 259 bytes, which ends just where the client text at 259
// would begin.
TEST(HubManagementMessages, DeviceInfoWritesOnlyWhatItsLengthCarries)
{
    DeviceInfoScript script;
    script.idVendor = 0x1234;
    script.address = 7;
    script.clientId = "client";
    script.deviceSerial = "SERIAL";
    script.boundClientHostname = "host";
    script.hideClientInfo = 1;
    struct Case {
        uint32_t length;
        bool clientId, serial, hostname, hide;
    };
    // Each length stops right before a field or right after the last one: 434 + 33 = 467 leaves
    // out the host name, 498 + 33 = 531 takes it in but leaves out the hide byte, and 499 adds
    // that byte.
    const Case cases[] = {
        {226, false, false, false, false}, {290, true, false, false, false}, {434, true, true, false, false},
        {498, true, true, true, false},    {499, true, true, true, true},
    };
    for (const Case& c : cases) {
        script.length = c.length;
        MessagePtr m = buildDeviceInfo(script);
        ASSERT_TRUE(m);
        EXPECT_EQ(msgLength(m.get()), c.length);
        EXPECT_EQ(getU16(m.get() + 33), 0x1234);
        EXPECT_EQ(getU32(m.get() + 165), 7u);
        EXPECT_EQ(m.get()[169], 1);
        const size_t size = static_cast<size_t>(msgSize(m.get()));
        auto textAt = [&](size_t offset) {
            // An offset at or past the end gives an empty text, so a field that the length leaves
            // out compares as absent and nothing is read beyond the message.
            return offset < size ? getFixedText(m.get() + offset, size - offset) : std::string();
        };
        EXPECT_EQ(textAt(259) == "client", c.clientId) << c.length;
        EXPECT_EQ(textAt(339) == "SERIAL", c.serial) << c.length;
        EXPECT_EQ(textAt(467) == "host", c.hostname) << c.length;
        EXPECT_EQ(size > 531 && m.get()[531] == 1, c.hide) << c.length;
    }
}

TEST(HubManagementMessages, PatchesNeverTouchTheHeader)
{
    ConfigChangedScript script;
    script.serverName = "name";
    script.length = 169;
    // Bytes 29 to 32 are the last four of the header. The patch must be ignored there, so the
    // length still reads 169.
    script.patches[29] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Patches go on after the fields are written: the first two letters of "name" are replaced and
    // the rest stays, which gives "XYme".
    script.patches[33] = {'X', 'Y'};
    // The message has 33 + 169 = 202 bytes, so only offsets 200 and 201 exist and three of the
    // five bytes are dropped.
    script.patches[200] = {1, 2, 3, 4, 5}; // cut at the end
    MessagePtr m = buildConfigChanged(script);
    ASSERT_TRUE(m);
    EXPECT_EQ(msgLength(m.get()), 169u);
    EXPECT_EQ(getFixedText(m.get() + 33, 128), "XYme");
    EXPECT_EQ(m.get()[200], 1);
    EXPECT_EQ(m.get()[201], 2);
}

// A bound answer holds a four-byte status at 33, one byte at 37 that repeats the device's first
// constructor argument, and the descriptors from 38 on.
TEST(HubManagementMessages, BindAnswerCarriesDescriptorsOnlyWhenBound)
{
    DescriptorDevice device(2, simpleDescriptors(0xABCD, 0x0102, 8, 6, 0x50), "Maker", "Disk", "SN1");
    MessagePtr bound = buildBindAnswer(9, 1, &device);
    ASSERT_TRUE(bound);
    EXPECT_EQ(msgAddress(bound.get()), 9u);
    EXPECT_EQ(getU32(bound.get() + 33), 1u);
    EXPECT_EQ(bound.get()[37], 2);
    const std::vector<uint8_t> descriptors = device.descriptors();
    // This has to be an ASSERT, because the memcmp below would read past a shorter message.
    ASSERT_EQ(msgLength(bound.get()), 5 + descriptors.size());
    EXPECT_EQ(std::memcmp(bound.get() + 38, descriptors.data(), descriptors.size()), 0);

    // The device is passed here too, so it is the status alone that leaves the descriptors out.
    // Zero counts as refused, like the negative values.
    for (int32_t status : {-1, -6, -7, -8, 0}) {
        MessagePtr refused = buildBindAnswer(9, status, &device);
        ASSERT_TRUE(refused);
        EXPECT_EQ(msgLength(refused.get()), 4u) << status;
        EXPECT_EQ(static_cast<int32_t>(getU32(refused.get() + 33)), status);
    }
}

// The text begins at 33 + 32 = 65 and counts its closing zero byte in the length: 32 + 5 + 1 = 38.
// A key has no such gap and begins right behind the header.
TEST(HubManagementMessages, NoticeTextStartsAfterThirtyTwoUnusedBytes)
{
    MessagePtr text = buildServerMessageText("hello");
    ASSERT_TRUE(text);
    EXPECT_EQ(msgLength(text.get()), 32u + 5 + 1);
    EXPECT_EQ(getFixedText(text.get() + 65, 6), "hello");
    MessagePtr key = buildServerMessageKey("KEY");
    EXPECT_EQ(getFixedText(key.get() + 33, 4), "KEY");
}

TEST(HubManagementListing, TakesIdsTextsAndFirstInterfaceFromTheDevice)
{
    HubSimulator hub;
    HubManagement management(hub);
    hub.devices().add(4, std::make_shared<DescriptorDevice>(1, simpleDescriptors(0x0781, 0x5581, 8, 6, 0x62),
                                                            "SanDisk", "Ultra", "4C53"));
    DeviceListing listing;
    listing.nickname = "backup";
    listing.length = 290;
    listing.extraFlags = 0x80;
    management.setListing(4, listing);

    const DeviceInfoScript script = management.deviceInfoOf(4);
    EXPECT_EQ(script.idVendor, 0x0781);
    EXPECT_EQ(script.idProduct, 0x5581);
    EXPECT_EQ(script.vendor, "SanDisk");
    EXPECT_EQ(script.product, "Ultra");
    EXPECT_EQ(script.deviceSerial, "4C53");
    EXPECT_EQ(script.numConfigurations, 1);
    EXPECT_EQ(script.numInterfacesInFirstConfiguration, 1);
    EXPECT_EQ(script.firstInterfaceClass, 8);
    EXPECT_EQ(script.firstInterfaceSubClass, 6);
    EXPECT_EQ(script.firstInterfaceProtocol, 0x62);
    EXPECT_EQ(script.nickname, "backup");
    EXPECT_EQ(script.length, 290u);
    // The listing's 0x80 is added to the 0x01 that a present device gets, rather than replacing
    // it.
    EXPECT_EQ(script.flags, 0x81);

    // An address with no device still yields a script. It carries the address asked for and no
    // flags.
    const DeviceInfoScript unknown = management.deviceInfoOf(99);
    EXPECT_EQ(unknown.address, 99u);
    EXPECT_EQ(unknown.flags, 0);
}

// Setting the list replaces the old text as a whole, so an empty text clears it.
TEST(HubManagementListing, IgnoreListTextRoundTrips)
{
    HubSimulator hub;
    HubManagement management(hub);
    EXPECT_EQ(management.ignoredDevices(), "");
    management.setIgnoredDevices("0781/5581/*,046d/c52b/SN");
    EXPECT_EQ(management.ignoredDevices(), "0781/5581/*,046d/c52b/SN");
    management.setIgnoredDevices("");
    EXPECT_EQ(management.ignoredDevices(), "");
}

} // namespace
