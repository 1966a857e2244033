#include "install/UnpackBound.h"

#include <sys/statfs.h>

#include "common/RunOutput.h"
#include "common/SizeText.h"

static const char* const kPassedBound = "Error installing %s: it unpacks to more than its declared size (%s)\n";
// A list's sizes are rounded, and file systems differ in what a file takes.
static const guint64 kDeclaredSizeSlack = 16 * 1024 * 1024;
// Room left on the volume for everything else that writes to it meanwhile.
static const guint64 kFreeSpaceReserve = 64 * 1024 * 1024;

// f_bavail, as the available-space check counts it; G_MAXUINT64 when unknown.
static guint64 FreeBytesOf(int folder, const char* path)
{
    struct statfs volume;
    const bool known = folder != -1 ? fstatfs(folder, &volume) == 0 : path && statfs(path, &volume) == 0;
    if (!known)
        return G_MAXUINT64;
    const guint64 blockSize = static_cast<guint64>(volume.f_bsize);
    const guint64 blocks = static_cast<guint64>(volume.f_bavail);
    return blockSize != 0 && blocks > G_MAXUINT64 / blockSize ? G_MAXUINT64 : blockSize * blocks;
}

UnpackBound UnpackBounds::ForPackage(const char* name, guint64 declaredSize, int installFolder,
                                     const char* installPath)
{
    // Only a package without a declared size needs the volume asked.
    const guint64 freeBytes = declaredSize != 0 ? 0 : FreeBytesOf(installFolder, installPath);
    return FromSizes(name, declaredSize, freeBytes);
}

UnpackBound UnpackBounds::FromSizes(const char* name, guint64 declaredSize, guint64 freeBytes)
{
    UnpackBound bound;
    guint64 shown;
    if (declaredSize != 0) {
        bound.limit = SaturatingSum(SaturatingSum(declaredSize, declaredSize / 10), kDeclaredSizeSlack);
        shown = declaredSize;
    } else {
        bound.limit = freeBytes > kFreeSpaceReserve ? freeBytes - kFreeSpaceReserve : 0;
        shown = bound.limit;
    }
    g_autofree char* size = FormatScaledSize(shown);
    bound.passedMessage = FormattedText(kPassedBound, name, size);
    return bound;
}

guint64 UnpackBounds::EndOfBlock(gint64 offset, size_t size)
{
    return offset < 0 ? G_MAXUINT64 : SaturatingSum(static_cast<guint64>(offset), size);
}

void UnpackBounds::BeginFile(WrittenBytes& written)
{
    written.fileEnd = 0;
}

bool UnpackBounds::FileReaches(WrittenBytes& written, guint64 end, const UnpackBound& bound)
{
    if (end > written.fileEnd) {
        written.total = SaturatingSum(written.total, end - written.fileEnd);
        written.fileEnd = end;
    }
    return written.total <= bound.limit;
}
