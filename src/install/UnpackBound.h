// How much one package may write while it is unpacked, so that a package whose
// list and digest come from the same mirror cannot fill the disk: the installed
// size its list declares plus a tenth and 16 MiB, or, where the list declares
// none, the free space of the install folder's volume less 64 MiB. What counts
// is the logical size of every file written, the holes of sparse files
// included, and it is checked before each block is written, so writing stops
// at the block that would pass the bound.
//
// Any thread; a count belongs to the one unpacking that writes it.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string>

struct UnpackBound {
    guint64 limit = G_MAXUINT64; // logical bytes of files, in all
    std::string passedMessage;   // the failure's line once they pass it
};

// What one package has written so far.
struct WrittenBytes {
    guint64 total = 0;   // the files before and the one being written
    guint64 fileEnd = 0; // the logical size of the one being written
};

class UnpackBounds {
public:
    // The bound of a package named `name` in messages; declaredSize 0 is none
    // declared. The free space is that of the open install folder, or of
    // installPath while the folder is not open (-1); when neither can be
    // asked, only the volume itself bounds the package.
    static UnpackBound ForPackage(const char* name, guint64 declaredSize, int installFolder, const char* installPath);
    // The same from the free bytes of the install folder's volume.
    static UnpackBound FromSizes(const char* name, guint64 declaredSize, guint64 freeBytes);

    // Where a block of a file ends; a negative offset ends past any bound.
    static guint64 EndOfBlock(gint64 offset, size_t size);
    // A file begins: its size so far is 0.
    static void BeginFile(WrittenBytes& written);
    // The file being written reaches `end` bytes (a block's end, or its size
    // as its header gives it); false once the package has passed its bound.
    static bool FileReaches(WrittenBytes& written, guint64 end, const UnpackBound& bound);
};
