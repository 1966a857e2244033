#include "install/Installation.h"

#include <archive.h>
#include <archive_entry.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <set>

#include "app/MainLoop.h"
#include "app/RunOutput.h"
#include "install/ArchiveInput.h"
#include "install/EntryWriter.h"

guint64 Installation::stepCount = 0;
guint64 Installation::currentStep = 0;
bool Installation::shouldCancel = false;

static const char* const kMissingFormatsMessage =
    "Fatal error: required formats (xar, cpio, tar, gzip, xz) are not supported by system libarchive";
static const char* const kOpenError = "Error opening archive %s: %s\n";
static const char* const kReadError = "Error reading archive %s: %s\n";
static const char* const kEntryError = "Error extracting %s from archive %s: %s\n";
static const char* const kEnterError = "Error entering extraction directory '%s': %s\n";
static const char* const kWriterError = "Error preparing the extraction of archive %s: out of memory\n";
static const char* const kFinishError = "Error finishing the extraction of archive %s: %s\n";
static const char* const kNotRegularFile = "not a regular file";
static const char* const kNotInstallableEntry = "not a regular file, folder or link";
// The longest the main loop waits for events while an entry is written; a
// data block takes well under a millisecond, so the window stays responsive.
static const gint64 kPumpInterval = 20 * G_TIME_SPAN_MILLISECOND;
// Symlinks are refused as path components too, so no entry can be written
// outside the destination through a link an earlier entry made.
static const int kExtractFlags =
    ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

namespace {

// Entries are written relative to the current directory; this enters the
// destination and puts back the one in force before on every way out. The
// directory left is held open, so it is returned to even if it was renamed.
class WorkingFolderSwitch {
public:
    explicit WorkingFolderSwitch(int folder) : m_saved(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC))
    {
        m_entered = m_saved != -1 && fchdir(folder) == 0;
    }
    ~WorkingFolderSwitch()
    {
        if (m_saved == -1)
            return;
        // The installer works with absolute paths and descriptors only, so a
        // directory that cannot be returned to harms nothing.
        const bool restored = !m_entered || fchdir(m_saved) == 0;
        static_cast<void>(restored);
        close(m_saved);
    }
    bool Entered() const { return m_entered; }
    WorkingFolderSwitch(const WorkingFolderSwitch&) = delete;
    WorkingFolderSwitch& operator=(const WorkingFolderSwitch&) = delete;

private:
    int m_saved;
    bool m_entered = false;
};

// One extraction in progress.
struct ExtractionRun {
    const char* archivePath = nullptr;
    bool showDetails = false;
    const UnpackBound* bound = nullptr; // null: only the volume bounds it
    int folder = -1;                    // the destination
    archive* reader = nullptr;
    ArchiveInput* input = nullptr;
    archive* writer = nullptr;
    double archiveSize = 0.0;
    gint64 lastPump = 0;
    std::set<std::string> filesSeen;
    WrittenBytes written;
    std::set<std::string> foldersSeen;    // below the destination, there before or made
    std::vector<std::string> madeFolders; // by this extraction, each after the folder above it
    ArchiveExtraction result;
};

enum class EntryOutcome { Written, Cancelled, Failed };

void Fail(ArchiveExtraction& result, bool showDetails, const char* format, ...) G_GNUC_PRINTF(3, 4);

// Reports a failure in the details log (when shown) and on standard output,
// keeps the first message for the caller, and makes the result a failure.
void Fail(ArchiveExtraction& result, bool showDetails, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    g_autofree char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    if (showDetails)
        AppendInstallationDetails("%s", text);
    PrintMessage("%s", text);
    if (result.failure.empty())
        result.failure = g_strchomp(text);
    result.names.clear();
}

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

// A disk writer with the secure flags that never overwrites the archive
// being read, even when the archive lies inside the destination.
archive* NewWriter(const struct stat& archiveStatus)
{
    archive* writer = archive_write_disk_new();
    if (!writer)
        return nullptr;
    if (archive_write_disk_set_options(writer, kExtractFlags) != ARCHIVE_OK ||
        archive_write_disk_set_skip_file(writer, archiveStatus.st_dev, archiveStatus.st_ino) != ARCHIVE_OK) {
        archive_write_free(writer);
        return nullptr;
    }
    return writer;
}

bool HeaderWasRead(int status)
{
    return status == ARCHIVE_OK || status == ARCHIVE_WARN;
}

// Device nodes, FIFOs and sockets could give whoever made the package a way
// into the machine (a readable node of a disk) or hang whoever opens them.
bool IsInstallable(archive_entry* entry)
{
    if (archive_entry_hardlink(entry))
        return true;
    const mode_t type = archive_entry_filetype(entry);
    return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

// Shows how much of the archive has been read and lets handlers run.
void Pump(ExtractionRun& run)
{
    const double consumed = static_cast<double>(ArchiveInputConsumed(run.input));
    if (run.archiveSize > 0)
        Installation::SetCurrentArchiveExtractionProgress(consumed < run.archiveSize ? consumed / run.archiveSize : 1.0);
    FlushEvents();
    run.lastPump = g_get_monotonic_time();
}

// Counts the file being written as reaching `end` bytes; false after the
// failure is reported once the extraction passes its bound.
bool StaysWithinBound(ExtractionRun& run, guint64 end)
{
    if (!run.bound || UnpackBounds::FileReaches(run.written, end, *run.bound))
        return true;
    Fail(run.result, run.showDetails, "%s", run.bound->passedMessage.c_str());
    run.result.passedBound = true;
    return false;
}

void RecordFile(ExtractionRun& run, const char* name)
{
    std::string file = Installation::RelativePath(name);
    if (!file.empty() && run.filesSeen.insert(file).second)
        run.result.files.push_back(std::move(file));
}

// Writes the entry's data block by block, pumping events between blocks.
EntryOutcome CopyData(ExtractionRun& run, const char* name)
{
    for (;;) {
        const void* block;
        size_t size;
        la_int64_t offset;
        const int status = archive_read_data_block(run.reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            return EntryOutcome::Written;
        if (status != ARCHIVE_OK) {
            Fail(run.result, run.showDetails, kEntryError, name, run.archivePath, archive_error_string(run.reader));
            return EntryOutcome::Failed;
        }
        if (!StaysWithinBound(run, UnpackBounds::EndOfBlock(offset, size))) {
            RecordFile(run, name); // cut short, but on disk
            return EntryOutcome::Failed;
        }
        if (archive_write_data_block(run.writer, block, size, offset) != ARCHIVE_OK) {
            Fail(run.result, run.showDetails, kEntryError, name, run.archivePath, archive_error_string(run.writer));
            return EntryOutcome::Failed;
        }
        if (g_get_monotonic_time() - run.lastPump >= kPumpInterval) {
            Pump(run);
            if (Installation::shouldCancel)
                return EntryOutcome::Cancelled;
        }
    }
}

bool IsFolder(archive_entry* entry)
{
    return archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry);
}

void RecordWritten(ExtractionRun& run, archive_entry* entry, const char* name)
{
    run.result.names.emplace_back(name);
    if (!IsFolder(entry))
        RecordFile(run, name);
}

// The folders the entry will make below the destination (those on its way,
// and itself when it is one), noted before they are made, so that an
// extraction past its bound can take them away again. A path the writer
// refuses makes none.
void NoteFoldersToBeMade(ExtractionRun& run, archive_entry* entry, const char* name)
{
    std::vector<std::string> parts;
    std::string refused;
    if (!EntryWriter::SplitEntryPath(name, parts, refused))
        return;
    std::string folder;
    const size_t folders = IsFolder(entry) ? parts.size() : parts.size() - 1;
    for (size_t i = 0; i < folders; ++i) {
        folder += (i > 0 ? "/" : "") + parts[i];
        struct stat status;
        if (run.foldersSeen.insert(folder).second &&
            fstatat(run.folder, folder.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            run.madeFolders.push_back(folder);
    }
}

// A regular file's size is known before any of it is written; one that
// would take the extraction past its bound is not even made.
bool SizeStaysWithinBound(ExtractionRun& run, archive_entry* entry)
{
    UnpackBounds::BeginFile(run.written);
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || !archive_entry_size_is_set(entry))
        return true;
    return StaysWithinBound(run, static_cast<guint64>(archive_entry_size(entry)));
}

// After the bound was passed: the files written and the folders made, the
// deepest first; the failure has been said.
void RemoveWritten(ExtractionRun& run)
{
    for (const std::string& file : run.result.files)
        Installation::RemoveBelow(run.folder, file, false);
    for (auto folder = run.madeFolders.rbegin(); folder != run.madeFolders.rend(); ++folder)
        Installation::RemoveBelow(run.folder, *folder, true);
    run.result.files.clear();
}

EntryOutcome ExtractEntry(ExtractionRun& run, archive_entry* entry)
{
    const char* stored = archive_entry_pathname(entry);
    const char* name = stored ? stored : "";
    if (run.showDetails)
        AppendInstallationDetails("%s\n", name);
    if (!IsInstallable(entry)) {
        Fail(run.result, run.showDetails, kEntryError, name, run.archivePath, kNotInstallableEntry);
        return EntryOutcome::Failed;
    }
    if (!SizeStaysWithinBound(run, entry))
        return EntryOutcome::Failed;
    NoteFoldersToBeMade(run, entry, name);
    // Nothing is restored, so anything short of ARCHIVE_OK means the entry
    // is not on disk as the archive has it (refused, disk full, ...).
    if (archive_write_header(run.writer, entry) != ARCHIVE_OK) {
        Fail(run.result, run.showDetails, kEntryError, name, run.archivePath, archive_error_string(run.writer));
        return EntryOutcome::Failed;
    }
    const EntryOutcome copied = CopyData(run, name);
    if (copied == EntryOutcome::Failed)
        return copied;
    // A file cut short by Cancel is on disk too, and is named with the others.
    RecordWritten(run, entry, name);
    if (copied == EntryOutcome::Cancelled)
        return copied;
    if (archive_write_finish_entry(run.writer) != ARCHIVE_OK) {
        Fail(run.result, run.showDetails, kEntryError, name, run.archivePath, archive_error_string(run.writer));
        return EntryOutcome::Failed;
    }
    return EntryOutcome::Written;
}

// Returns whether the archive was read to its end.
bool ExtractEntries(ExtractionRun& run)
{
    for (;;) {
        archive_entry* entry;
        const int status = archive_read_next_header(run.reader, &entry);
        if (status == ARCHIVE_EOF)
            return true;
        if (!HeaderWasRead(status)) {
            Fail(run.result, run.showDetails, kReadError, run.archivePath, archive_error_string(run.reader));
            return false;
        }
        if (ExtractEntry(run, entry) != EntryOutcome::Written)
            return false;
        Pump(run);
        if (Installation::shouldCancel)
            return false;
    }
}

// The archive's descriptor of its own; -1 after the failure is reported.
int OpenArchive(OpenedPath archivePath, ArchiveExtraction& result, bool showDetails, struct stat& status)
{
    const char* reason = nullptr;
    // The caller's descriptor stays the caller's: it may be closed with its
    // record while a handler runs in one of the pumps.
    const int fd = archivePath.fd == -1 ? Installation::OpenRegularFile(archivePath.path, &reason)
                                        : fcntl(archivePath.fd, F_DUPFD_CLOEXEC, 0);
    if (fd != -1 && fstat(fd, &status) != 0) {
        close(fd);
        Fail(result, showDetails, kOpenError, archivePath.path, g_strerror(errno));
        return -1;
    }
    if (fd != -1 && !S_ISREG(status.st_mode)) {
        close(fd);
        Fail(result, showDetails, kOpenError, archivePath.path, kNotRegularFile);
        return -1;
    }
    if (fd == -1)
        Fail(result, showDetails, kOpenError, archivePath.path, reason ? reason : g_strerror(errno));
    return fd;
}

// Writes the entries into folder. The writer is closed while the folder is
// still the current directory: it applies what it defers (folder modes) by
// relative paths.
void WriteEntriesInto(ExtractionRun& run, OpenedPath folder, const struct stat& archiveStatus)
{
    run.writer = NewWriter(archiveStatus);
    if (!run.writer) {
        Fail(run.result, run.showDetails, kWriterError, run.archivePath);
        return;
    }
    WorkingFolderSwitch workingFolder(folder.fd);
    if (!workingFolder.Entered()) {
        Fail(run.result, run.showDetails, kEnterError, folder.path, g_strerror(errno));
    } else if (ExtractEntries(run)) {
        if (archive_write_close(run.writer) != ARCHIVE_OK)
            Fail(run.result, run.showDetails, kFinishError, run.archivePath, archive_error_string(run.writer));
        else if (!run.result.names.empty())
            Installation::SetCurrentArchiveExtractionProgress(1.0);
    }
    // After a failure or Cancel what is on disk stays as it is, unless the
    // bound was passed; there is nothing more to say about it.
    static_cast<void>(archive_write_free(run.writer));
    if (run.result.passedBound)
        RemoveWritten(run);
}

void ExtractFromOpenArchive(ExtractionRun& run, int archiveFd, GrowingFile* growing, OpenedPath folder,
                            const struct stat& archiveStatus)
{
    run.reader = NewReader();
    if (!run.reader) {
        Fail(run.result, run.showDetails, "%s\n", kMissingFormatsMessage);
        return;
    }
    run.input = OpenArchiveInput(run.reader, archiveFd, growing, 0);
    if (!run.input)
        Fail(run.result, run.showDetails, kOpenError, run.archivePath, archive_error_string(run.reader));
    else
        WriteEntriesInto(run, folder, archiveStatus);
    // Everything has been read or given up; the reader's state goes with it.
    static_cast<void>(archive_read_free(run.reader));
    if (run.input)
        FreeArchiveInput(run.input);
}

} // namespace

ArchiveExtraction Installation::ExtractArchive(const char* archivePath, const char* destination, bool showDetails,
                                               const UnpackBound* bound)
{
    ArchiveExtraction result;
    if (g_mkdir_with_parents(destination, 0755) != 0)
        return result;
    const int folder = open(destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder == -1) {
        Fail(result, showDetails, kEnterError, destination, g_strerror(errno));
        return result;
    }
    result = ExtractArchiveAt({archivePath, -1}, {destination, folder}, showDetails, nullptr, bound);
    close(folder);
    return result;
}

ArchiveExtraction Installation::ExtractArchiveAt(OpenedPath archivePath, OpenedPath folder, bool showDetails,
                                                GrowingFile* growing, const UnpackBound* bound)
{
    ExtractionRun run;
    run.archivePath = archivePath.path;
    run.showDetails = showDetails;
    run.bound = bound;
    run.folder = folder.fd;
    run.lastPump = g_get_monotonic_time();
    struct stat archiveStatus = {};
    const int archiveFd = OpenArchive(archivePath, run.result, showDetails, archiveStatus);
    if (archiveFd == -1)
        return run.result;
    run.archiveSize = static_cast<double>(std::max<guint64>(archiveStatus.st_size, growing ? growing->expectedLength : 0));
    ExtractFromOpenArchive(run, archiveFd, growing, folder, archiveStatus);
    close(archiveFd);
    // Once glibc has seen a block as large as the xz dictionary freed, it serves
    // the next ones from the heap and keeps them there when they are freed, so
    // each package would add a dictionary to the resident size. Handing the free
    // pages back after every archive keeps the peak at one decoder's worth. The
    // result only says whether any page went back.
    static_cast<void>(malloc_trim(0));
    return run.result;
}

int Installation::OpenRegularFile(const char* path, const char** reason)
{
    // Looking first keeps devices closed: opening some has effects of its own.
    GStatBuf before;
    if (g_lstat(path, &before) != 0) {
        *reason = g_strerror(errno);
        return -1;
    }
    if (!S_ISREG(before.st_mode)) {
        *reason = kNotRegularFile;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        *reason = g_strerror(errno);
        return -1;
    }
    // What was opened must be what was looked at, not something put there since.
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        close(fd);
        *reason = kNotRegularFile;
        return -1;
    }
    return fd;
}

void Installation::RemoveBelow(int folder, const std::string& path, bool isFolder)
{
    std::vector<std::string> parts;
    std::string refused;
    if (!EntryWriter::SplitEntryPath(path.c_str(), parts, refused) || parts.empty())
        return;
    int parent = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; parent != -1 && i + 1 < parts.size(); ++i) {
        const int next = openat(parent, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(parent);
        parent = next;
    }
    if (parent == -1)
        return;
    // What cannot be removed (a folder something else went into) stays.
    static_cast<void>(unlinkat(parent, parts.back().c_str(), isFolder ? AT_REMOVEDIR : 0));
    close(parent);
}

std::string Installation::RelativePath(const char* path)
{
    std::string relative;
    g_auto(GStrv) parts = g_strsplit(path, "/", -1);
    for (char** part = parts; *part; ++part) {
        if (!**part || g_str_equal(*part, "."))
            continue;
        if (!relative.empty())
            relative += '/';
        relative += *part;
    }
    return relative;
}

void Installation::SetCurrentArchiveExtractionProgress(double fraction)
{
    if (!Output().installProgress || stepCount == 0)
        return;
    const double stepShare = 1.0 / static_cast<double>(stepCount);
    const double value = stepShare * fraction + static_cast<double>(currentStep) * stepShare;
    Output().installProgress(value < 1.0 ? value : 1.0);
}

void AppendInstallationDetails(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    g_autofree char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    Output().details(text);
}
