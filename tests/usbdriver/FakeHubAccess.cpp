#include "tests/usbdriver/FakeHubAccess.h"

void FakeHubAccess::addConnection(uint16_t connectionId, uint8_t major, uint8_t minor, uint8_t revision)
{
    std::lock_guard<std::mutex> lock(mutex);
    connections[connectionId] = Version{major, minor, revision};
}

void FakeHubAccess::removeConnection(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex);
    connections.erase(connectionId);
}

bool FakeHubAccess::sendToConnection(uint16_t connectionId, MessagePtr& message)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (connections.count(connectionId) == 0) {
        ++refused;
        return false;
    }
    sent.push_back(Sent{connectionId, std::move(message)});
    return true;
}

bool FakeHubAccess::getServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = connections.find(connectionId);
    if (it == connections.end())
        return false;
    major = it->second.major;
    minor = it->second.minor;
    revision = it->second.revision;
    return true;
}

std::vector<FakeHubAccess::Sent> FakeHubAccess::takeSent()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Sent> out = std::move(sent);
    sent.clear();
    return out;
}

size_t FakeHubAccess::sentCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
}

int FakeHubAccess::refusedCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return refused;
}
