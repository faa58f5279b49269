/*
 * Gives every copy of a buffer payload its own allocation: copying and assignment both go through
 * assign().
 */
#include "foundation/Payloads.h"

#include <cstdlib>
#include <cstring>

OwnedBufferPayload::OwnedBufferPayload(const OwnedBufferPayload& other)
    : wxObject(other)
{
    assign(other.data, other.size);
}

OwnedBufferPayload& OwnedBufferPayload::operator=(const OwnedBufferPayload& other)
{
    if (this != &other)
        assign(other.data, other.size);
    return *this;
}

OwnedBufferPayload::~OwnedBufferPayload()
{
    std::free(data);
}

bool OwnedBufferPayload::assign(const void* bytes, int32_t length)
{
    unsigned char* copy = nullptr;
    // Null bytes or a length of 0 or less leave no buffer, which counts as success.
    if (bytes != nullptr && length > 0) {
        copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length)));
        if (copy == nullptr)
            return false;
        std::memcpy(copy, bytes, static_cast<size_t>(length));
    }
    // Freed only now, so a failed malloc keeps the old buffer.
    std::free(data);
    data = copy;
    size = copy != nullptr ? length : 0;
    return true;
}
