/*
 * Keeps the blocks read while looking at a stream's start, then hands them out again before
 * passing reads on to the source.
 */
#include "install/ByteSource.h"

bool PeekInto(PeekedSource& peeked, ByteSource source, size_t length)
{
    peeked.rest = source;
    // Blocks are kept whole, so start can outgrow length: asking for 6 bytes from 4-byte blocks
    // leaves 8.
    while (peeked.start.size() < length) {
        const void* bytes = nullptr;
        const ssize_t count = source.next(source.context, &bytes);
        if (count < 0)
            return false;
        if (count == 0)
            break;
        // A block is valid only until the next call, so what is looked at is kept.
        peeked.start.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
    }
    return true;
}

static ssize_t NextPeeked(void* context, const void** bytes)
{
    PeekedSource* peeked = static_cast<PeekedSource*>(context);
    if (!peeked->startReturned) {
        peeked->startReturned = true;
        // Returning an empty start would give 0, which a reader takes as the end.
        if (!peeked->start.empty()) {
            *bytes = peeked->start.data();
            return static_cast<ssize_t>(peeked->start.size());
        }
    }
    return peeked->rest.next(peeked->rest.context, bytes);
}

static const char* PeekedCause(void* context)
{
    PeekedSource* peeked = static_cast<PeekedSource*>(context);
    return peeked->rest.cause(peeked->rest.context);
}

ByteSource SourceOf(PeekedSource& peeked)
{
    // Holds a pointer to peeked, which must stay in place while the source is read.
    return {NextPeeked, PeekedCause, &peeked};
}
