// The bytes an extraction reads: a package file by its descriptor, possibly
// still growing while it downloads, with a .xz stream decoded here by
// liblzma's threaded decoder (blocks side by side; a single-block stream
// decodes as usual), so libarchive sees the plain archive inside.
//
// A GrowingFile is told how far its writer got and how it ended from any
// thread; an input is read by the one thread that extracts from it, which
// waits while the file has no more bytes yet, so it is read on a thread that
// may block (a decoding thread of its own, or a console run).
#pragma once

#include <glib.h>

#include <condition_variable>
#include <mutex>

struct archive;

// A file another thread writes, as far as its writer vouches for it.
struct GrowingFile {
    std::mutex lock;
    std::condition_variable changed;
    guint64 expectedLength = 0;   // when whole, as far as anyone knows (0: unknown); set before reading
    guint64 length = 0;           // bytes written and readable
    bool ended = false;           // the writer is done
    bool complete = false;        // ... and the file is whole
};

// The writer reached length bytes.
void ExtendGrowingFile(GrowingFile& file, guint64 length);
// The writer stopped: complete when the file is whole; otherwise a reader
// waiting for more fails.
void EndGrowingFile(GrowingFile& file, bool complete);

struct ArchiveInput;

// Opens reader on the archive in fd (the caller's descriptor, read from its
// start by offset and left open); growing is null for a file that is whole.
// At most decoderThreads decode a .xz stream at once (0: one per core), fewer
// when their memory would pass a budget. Returns null with the reader's error
// set when the archive cannot be opened; the input must outlive the reader.
ArchiveInput* OpenArchiveInput(archive* reader, int fd, GrowingFile* growing, unsigned decoderThreads);
// Compressed bytes read so far: what the progress of the archive counts.
guint64 ArchiveInputConsumed(const ArchiveInput* input);
// After the reader is freed.
void FreeArchiveInput(ArchiveInput* input);
