#include "install/Installation.h"

#include <archive.h>
#include <archive_entry.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdarg>
#include <malloc.h>

#include "app/MainLoop.h"
#include "app/RunOutput.h"

guint64 Installation::stepCount = 0;
guint64 Installation::currentStep = 0;
bool Installation::shouldCancel = false;

static const char* const kMissingFormatsMessage =
    "Fatal error: required formats (xar, cpio, tar, gzip, xz) are not supported by system libarchive";
static const size_t kReadBlockSize = 8192;
// Symlinks are refused as path components too, so no entry can be written
// outside the destination through a link an earlier entry made.
static const int kExtractFlags =
    ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

namespace {

// Entries are written relative to the current directory; this puts back the
// one in force before the extraction on every way out.
class CurrentDirectoryGuard {
public:
    CurrentDirectoryGuard() : m_saved(g_get_current_dir()) {}
    ~CurrentDirectoryGuard()
    {
        // A folder removed while we were away cannot be returned to, and the
        // installer itself works with absolute paths only, so a failure is left be.
        const bool restored = g_chdir(m_saved) == 0;
        static_cast<void>(restored);
        g_free(m_saved);
    }
    CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
    CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

private:
    char* m_saved;
};

// A reader with the five capabilities, or null when one is missing.
archive* NewReader()
{
    archive* reader = archive_read_new();
    if (!reader)
        return nullptr;
    if (archive_read_support_format_xar(reader) != ARCHIVE_OK || archive_read_support_format_cpio(reader) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader) != ARCHIVE_OK || archive_read_support_filter_xz(reader) != ARCHIVE_OK ||
        archive_read_support_filter_gzip(reader) != ARCHIVE_OK) {
        archive_read_free(reader);
        return nullptr;
    }
    return reader;
}

bool HeaderWasRead(int status)
{
    return status == ARCHIVE_OK || status == ARCHIVE_WARN;
}

// Counts the entry headers; 0 when the archive cannot be read at all.
guint64 CountEntries(const char* archivePath)
{
    archive* reader = NewReader();
    if (!reader)
        return 0;
    guint64 count = 0;
    if (archive_read_open_filename(reader, archivePath, kReadBlockSize) == ARCHIVE_OK) {
        archive_entry* entry;
        while (HeaderWasRead(archive_read_next_header(reader, &entry)))
            ++count;
    }
    archive_read_free(reader);
    return count;
}

void ReportError(bool showDetails, const char* format, ...) G_GNUC_PRINTF(2, 3);

void ReportError(bool showDetails, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    if (showDetails)
        AppendInstallationDetails("%s", text);
    PrintMessage("%s", text);
    g_free(text);
}

void ExtractEntries(archive* reader, const char* archivePath, bool showDetails, guint64 count,
                    std::vector<std::string>& result)
{
    for (guint64 i = 1;; ++i) {
        archive_entry* entry;
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF)
            return;
        if (!HeaderWasRead(status)) {
            ReportError(showDetails, "Error reading archive %s: %s\n", archivePath, archive_error_string(reader));
            result.clear();
            return;
        }
        const char* stored = archive_entry_pathname(entry);
        const char* name = stored ? stored : "";
        if (showDetails)
            AppendInstallationDetails("%s\n", name);
        // Nothing is restored, so anything short of ARCHIVE_OK means the entry
        // is not on disk as the archive has it (refused, disk full, ...).
        if (archive_read_extract(reader, entry, kExtractFlags) != ARCHIVE_OK) {
            ReportError(showDetails, "Error extracting %s from archive %s: %s\n", name, archivePath,
                        archive_error_string(reader));
            result.clear();
            return;
        }
        result.emplace_back(name);
        if (count != 0)
            Installation::SetCurrentArchiveExtractionProgress(static_cast<double>(i) / static_cast<double>(count));
        if (Installation::shouldCancel)
            return;
    }
}

} // namespace

std::vector<std::string> Installation::ExtractArchive(char* archivePath, char* destination, bool showDetails)
{
    std::vector<std::string> result;
    CurrentDirectoryGuard directoryGuard;
    // A folder that cannot be made is the caller's to report: it made it first.
    if (g_mkdir_with_parents(destination, 0755) != 0)
        return result;
    if (g_chdir(destination) != 0) {
        ReportError(showDetails, "Error entering extraction directory '%s': %s\n", destination, g_strerror(errno));
        return result;
    }

    // The count only feeds the progress bar, which only the wizard shows.
    const guint64 count = Output().installProgress ? CountEntries(archivePath) : 0;

    archive* reader = NewReader();
    if (!reader) {
        if (showDetails)
            AppendInstallationDetails("%s\n", kMissingFormatsMessage);
        PrintMessage("%s\n", kMissingFormatsMessage);
        return result;
    }
    if (archive_read_open_filename(reader, archivePath, kReadBlockSize) != ARCHIVE_OK) {
        ReportError(showDetails, "Error opening archive %s: %s\n", archivePath, archive_error_string(reader));
        archive_read_free(reader);
        return result;
    }
    ExtractEntries(reader, archivePath, showDetails, count, result);
    archive_read_free(reader);
    // Once glibc has seen a block as large as the xz dictionary freed, it serves
    // the next ones from the heap and keeps them there when they are freed, so
    // each package would add a dictionary to the resident size. Handing the free
    // pages back after every archive keeps the peak at one decoder's worth. The
    // result only says whether any page went back.
    static_cast<void>(malloc_trim(0));
    return result;
}

void Installation::SetCurrentArchiveExtractionProgress(double fraction)
{
    if (!Output().installProgress || stepCount == 0)
        return;
    const double stepShare = 1.0 / static_cast<double>(stepCount);
    const double value = stepShare * fraction + static_cast<double>(currentStep) * stepShare;
    Output().installProgress(value < 1.0 ? value : 1.0);
    FlushEvents();
}

void AppendInstallationDetails(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    g_autofree char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    Output().details(text);
}
