// A source read ahead on a thread of its own hands its reader the same bytes
// in the same order, then the end or the source's failure with its own text,
// and a reader that leaves early stops the thread without reading the source
// to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "install/SourceAhead.h"

namespace {

// Hands out `bytes` in pieces of `piece` bytes, then fails with `cause` (or
// ends when there is none); without end when `endless`.
struct PiecesSource {
    std::string bytes;
    size_t piece = 0;
    const char* cause = nullptr;
    bool endless = false;
    size_t offset = 0;
    std::atomic<size_t> handedOut{0};

    static ssize_t Next(void* context, const void** out)
    {
        PiecesSource* source = static_cast<PiecesSource*>(context);
        if (source->endless)
            source->offset %= source->bytes.size();
        const size_t length = std::min(source->piece, source->bytes.size() - source->offset);
        if (length == 0)
            return source->cause ? -1 : 0;
        *out = source->bytes.data() + source->offset;
        source->offset += length;
        source->handedOut += length;
        return static_cast<ssize_t>(length);
    }

    static const char* Cause(void* context) { return static_cast<PiecesSource*>(context)->cause; }

    ByteSource AsSource() { return {Next, Cause, this}; }
};

std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

TEST(SourceAhead, ReaderGetsEveryByteThenTheEndOrTheFailure)
{
    struct Case {
        const char* name;
        size_t size;
        size_t piece;
        const char* cause; // the source fails after its bytes with this text; null: it ends
    } cases[] = {
        {"pieces that straddle the blocks", 3 * 1024 * 1024 + 123, 10007, nullptr},
        {"one piece larger than every block together", 5 * 1024 * 1024, 5 * 1024 * 1024, nullptr},
        {"pieces of one byte", 70000, 1, nullptr},
        {"nothing at all", 0, 4096, nullptr},
        {"failure after a megabyte and a half", 1536 * 1024 + 5, 65536, "Connection reset by peer"},
        {"failure at once", 0, 4096, "Truncated xar archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PiecesSource inner;
        inner.bytes = Pattern(c.size);
        inner.piece = c.piece;
        inner.cause = c.cause;
        SourceAhead ahead(inner.AsSource());
        ASSERT_TRUE(ahead.Start());
        const ByteSource out = ahead.Out();
        std::string read;
        ssize_t count;
        const void* bytes = nullptr;
        while ((count = out.next(out.context, &bytes)) > 0)
            read.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
        EXPECT_TRUE(read == inner.bytes) << "read " << read.size() << " bytes of " << inner.bytes.size();
        EXPECT_EQ(count, c.cause ? -1 : 0);
        if (c.cause) {
            EXPECT_STREQ(out.cause(out.context), c.cause);
        }
        EXPECT_EQ(out.next(out.context, &bytes), count) << "the end, or the failure, stays";
    }
}

// The thread stops once the reader is gone, having read no further ahead than
// its few blocks hold, whether the reader took nothing or some blocks.
TEST(SourceAhead, ReaderLeavingEarlyStopsTheThread)
{
    struct Case {
        const char* name;
        int blocksTaken;
    } cases[] = {
        {"before taking anything", 0},
        {"after a few blocks", 3},
    };
    const size_t kFarAhead = 8 * 1024 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PiecesSource inner;
        inner.bytes = Pattern(65536);
        inner.piece = 65536;
        inner.endless = true;
        size_t taken = 0;
        {
            SourceAhead ahead(inner.AsSource());
            ASSERT_TRUE(ahead.Start());
            const ByteSource out = ahead.Out();
            const void* bytes = nullptr;
            for (int block = 0; block < c.blocksTaken; ++block)
                taken += static_cast<size_t>(out.next(out.context, &bytes));
        }
        EXPECT_LT(inner.handedOut.load(), taken + kFarAhead);
    }
}

} // namespace
