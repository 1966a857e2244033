#include "install/PackageUnpacking.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "common/RunOutput.h"
#include "install/DecoderSlots.h"
#include "install/EntryWriter.h"
#include "install/SourceAhead.h"
#include "install/XzReader.h"

static const char* const kPreparing = "Preparing %s";
static const char* const kInstalling = "Installing %s";
static const char* const kDetailsHeader = "Extracting %s\n========================\n";
static const char* const kDirectoryError = "Error creating extraction directory '%s'\n";
static const char* const kMissingFormats =
    "Fatal error: required formats (xar, cpio, tar, gzip, xz) are not supported by system libarchive";
static const char* const kOpenError = "Error opening archive %s: %s\n";
static const char* const kReadError = "Error reading archive %s: %s\n";
static const char* const kExtractError = "Error extracting %s from archive %s: %s\n";
static const char* const kNotInstallable = "not a regular file, folder or link";
static const char* const kPayloadName = "Payload";
static const char* const kPackageInfoName = "PackageInfo";

// A package's PackageInfo is a short text; no more of it is kept, whatever a
// package not yet verified holds.
static const size_t kLongestPackageInfo = 1024 * 1024;
// What a decoder of a stream that is not xz (gzip, or none) takes, at most.
static const guint64 kSmallDecoderBytes = 1024 * 1024;

namespace {

void Say(std::vector<SaidLine>& said, SaidLine::Kind kind, const std::string& text)
{
    said.push_back({kind, text});
}

// An error as extraction reports it: in the details log when they are shown,
// and on standard output always.
void SayError(std::vector<SaidLine>& said, bool showDetails, const std::string& text)
{
    if (showDetails)
        Say(said, SaidLine::Kind::Details, text);
    Say(said, SaidLine::Kind::Print, text);
}

// A reader with the five capabilities, or null when one is missing.
archive* NewReader()
{
    archive* reader = archive_read_new();
    if (!reader)
        return nullptr;
    if (archive_read_support_format_xar(reader) != ARCHIVE_OK ||
        archive_read_support_format_cpio(reader) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader) != ARCHIVE_OK || archive_read_support_filter_xz(reader) != ARCHIVE_OK ||
        archive_read_support_filter_gzip(reader) != ARCHIVE_OK) {
        archive_read_free(reader);
        return nullptr;
    }
    return reader;
}

bool IsInstallable(archive_entry* entry)
{
    if (archive_entry_hardlink(entry))
        return true;
    const mode_t type = archive_entry_filetype(entry);
    return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

bool HeaderWasRead(int status)
{
    return status == ARCHIVE_OK || status == ARCHIVE_WARN;
}

const char* ErrorOf(archive* reader)
{
    const char* text = archive_error_string(reader);
    return text ? text : "unknown error";
}

ssize_t ReadFromSource(archive* reader, void* context, const void** bytes)
{
    ByteSource* source = static_cast<ByteSource*>(context);
    const ssize_t count = source->next(source->context, bytes);
    if (count < 0)
        archive_set_error(reader, EIO, "%s", source->cause(source->context));
    return count;
}

// The data of the entry a container reader is at, as a source; with
// `keepText`, its first bytes up to a NUL are kept too (a name that says both
// Payload and PackageInfo is both).
struct EntryData {
    archive* container;
    std::string* keepText;
    std::string cause;
};

ssize_t NextOfEntry(void* context, const void** bytes)
{
    EntryData* data = static_cast<EntryData*>(context);
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(data->container, bytes, &size, &offset);
    if (status == ARCHIVE_EOF)
        return 0;
    if (status < ARCHIVE_WARN) {
        data->cause = ErrorOf(data->container);
        return -1;
    }
    if (data->keepText) {
        // The text ends at its first NUL, as a C string read from the file does.
        const char* text = static_cast<const char*>(*bytes);
        const size_t room = kLongestPackageInfo - data->keepText->size();
        const size_t length = strnlen(text, std::min(size, room));
        data->keepText->append(text, length);
        if (length < size || data->keepText->size() >= kLongestPackageInfo)
            data->keepText = nullptr;
    }
    return static_cast<ssize_t>(size);
}

const char* CauseOfEntry(void* context)
{
    return static_cast<EntryData*>(context)->cause.c_str();
}

// What cannot be read of it leaves the text shorter; the location it names is
// then looked for in what there is, and the container's next read reports the fault.
void KeepEntryText(archive* container, std::string& text)
{
    EntryData data{container, &text, ""};
    const void* bytes;
    while (data.keepText && NextOfEntry(&data, &bytes) > 0)
        continue;
}

} // namespace

PackageUnpacking::PackageUnpacking(const UnpackRequest& request, std::unique_ptr<ArrivingFile> source,
                                   GSource* finishedSource)
    : request(request), source(std::move(source)), finishedSource(finishedSource)
{
}

PackageUnpacking::~PackageUnpacking()
{
    Stop();
    Join();
}

bool PackageUnpacking::Start()
{
    try {
        thread = std::thread(&PackageUnpacking::Run, this);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void PackageUnpacking::Run()
{
    if (request.kind == PackageKind::Pkg)
        UnpackPkg();
    else
        UnpackArchive();
    result.readWhole = !stopped.load() && source->ReadToEnd();
    result.digest = source->Digest();
    result.sha256 = source->Sha256();
    finished.store(true, std::memory_order_release);
    // Safe from any thread; a source made here would be freed by the main
    // thread through GLib's own locks, an order ThreadSanitizer cannot see.
    g_source_set_ready_time(finishedSource, 0);
}

bool PackageUnpacking::Finished() const
{
    return finished.load(std::memory_order_acquire);
}

void PackageUnpacking::Stop()
{
    stopped.store(true);
    source->Abandon();
    DecoderSlots::WakeAll();
}

void PackageUnpacking::Join()
{
    if (thread.joinable())
        thread.join();
}

// Says why there is no staging folder when there is none.
bool PackageUnpacking::HasStaging(std::vector<SaidLine>& said)
{
    if (request.stagingFd != -1)
        return true;
    SayError(said, true, request.stagingError);
    if (!request.stagingCause.empty())
        Say(said, SaidLine::Kind::Print, request.stagingCause);
    return false;
}

// Each archive the package holds is unpacked into a new folder of the staging
// folder, so that a later payload replaces an earlier one whole.
int PackageUnpacking::NewUnpackFolder(std::vector<SaidLine>& said, bool showDetails)
{
    const std::string name = std::to_string(++unpackFolders);
    int folder = -1;
    if (mkdirat(request.stagingFd, name.c_str(), 0700) == 0)
        folder = openat(request.stagingFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder == -1) {
        SayError(said, showDetails, FormattedText(kDirectoryError, (request.stagingPath + "/" + name).c_str()));
        return -1;
    }
    result.folder = name;
    result.entries.clear();
    result.files.clear();
    result.digests.clear();
    result.stamps.clear();
    return folder;
}

void PackageUnpacking::UnpackArchive()
{
    std::vector<SaidLine>& said = result.said;
    Say(said, SaidLine::Kind::Status, FormattedText(kInstalling, request.title.c_str()));
    Say(said, SaidLine::Kind::Details, FormattedText(kDetailsHeader, request.packagePath.c_str()));
    if (HasStaging(said)) {
        // Reading the file (a copy, and the digest's) then costs the decoder nothing.
        SourceAhead archive(source->AsSource());
        archive.Start();
        result.unpacked = ExtractStream(archive.Out(), request.packagePath, true, said);
    }
    Say(said, SaidLine::Kind::Details, "\n\n");
}

// The container is read as it arrives; only its payload is written anywhere,
// and only its PackageInfo is kept, so nothing of it waits in a temporary folder.
void PackageUnpacking::UnpackPkg()
{
    std::vector<SaidLine>& said = result.said;
    Say(said, SaidLine::Kind::Status, FormattedText(kPreparing, request.title.c_str()));
    if (!HasStaging(said))
        return;
    Say(said, SaidLine::Kind::Details, FormattedText(kDetailsHeader, request.packagePath.c_str()));
    archive* container = NewReader();
    if (!container) {
        Say(said, SaidLine::Kind::Print, std::string(kMissingFormats) + "\n");
        return;
    }
    ByteSource bytes = source->AsSource();
    if (archive_read_open2(container, &bytes, nullptr, ReadFromSource, nullptr, nullptr) != ARCHIVE_OK) {
        Say(said, SaidLine::Kind::Print, FormattedText(kOpenError, request.packagePath.c_str(), ErrorOf(container)));
        archive_read_free(container);
        return;
    }
    result.containerRead = ReadContainer(container);
    archive_read_free(container);
}

// True when the container was read to its end and holds only what could be
// installed; its entries are never written, but a package with a kind of
// entry the installation refuses is refused whole.
bool PackageUnpacking::ReadContainer(archive* container)
{
    std::vector<SaidLine>& said = result.said;
    while (!stopped.load()) {
        archive_entry* entry;
        const int status = archive_read_next_header(container, &entry);
        if (status == ARCHIVE_EOF)
            return true;
        if (!HeaderWasRead(status)) {
            Say(said, SaidLine::Kind::Print, FormattedText(kReadError, request.packagePath.c_str(), ErrorOf(container)));
            return false;
        }
        const char* stored = archive_entry_pathname(entry);
        const std::string name = stored ? stored : "";
        if (!IsInstallable(entry)) {
            Say(said, SaidLine::Kind::Print,
                FormattedText(kExtractError, name.c_str(), request.packagePath.c_str(), kNotInstallable));
            return false;
        }
        const bool isPayload = name.find(kPayloadName) != std::string::npos;
        const bool isInfo = name.find(kPackageInfoName) != std::string::npos;
        if (isInfo) {
            result.infoFound = true;
            result.packageInfo.clear();
        }
        if (isPayload) {
            result.payloadFound = true;
            // A package past its bound stays failed, whatever payload follows.
            if (written.total <= request.bound.limit)
                result.unpacked = UnpackPayload(container, name, isInfo);
        } else if (isInfo) {
            KeepEntryText(container, result.packageInfo);
        }
    }
    return false;
}

// A later payload replaces an earlier one, so each starts in an empty folder.
// The container is read on a thread of its own (its reader checksums and
// copies every byte), so that the payload's decoder only decodes.
bool PackageUnpacking::UnpackPayload(archive* container, const std::string& name, bool isInfoToo)
{
    result.payloadSaid.clear();
    EntryData data{container, isInfoToo ? &result.packageInfo : nullptr, ""};
    SourceAhead payload({NextOfEntry, CauseOfEntry, &data});
    payload.Start();
    const std::string payloadName = request.packagePath + "/" + name;
    return ExtractStream(payload.Out(), payloadName, true, result.payloadSaid);
}

// Looks at the stream's start to choose its decoder, waits for the decoders
// it may have, then unpacks it into the staging folder.
bool PackageUnpacking::ExtractStream(ByteSource stream, const std::string& archiveName, bool showDetails,
                                     std::vector<SaidLine>& said)
{
    const int folder = NewUnpackFolder(said, showDetails);
    if (folder == -1)
        return false;
    PeekedSource peeked;
    if (!PeekInto(peeked, stream, kXzStartBytes)) {
        close(folder);
        SayError(said, showDetails, FormattedText(kOpenError, archiveName.c_str(), stream.cause(stream.context)));
        return false;
    }
    const XzStart start = InspectXzStart(peeked.start);
    const unsigned wanted = start.independentBlocks ? DecoderSlots::DecodersPerStream(request.order) : 1;
    DecoderGrant decoders;
    if (!DecoderSlots::Acquire(request.order, wanted,
                               start.decoderBytes > 0 ? start.decoderBytes : kSmallDecoderBytes, stopped, decoders)) {
        close(folder);
        return false;
    }

    bool ok = false;
    archive* reader = NewReader();
    ByteSource whole = SourceOf(peeked);
    std::unique_ptr<XzDecoderAhead> decoder;
    std::string cause;
    if (!reader) {
        SayError(said, showDetails, std::string(kMissingFormats) + "\n");
    } else if (start.isXz) {
        // Decoding takes most of the time; the entries are written meanwhile.
        decoder.reset(new XzDecoderAhead(whole));
        const unsigned threads = start.independentBlocks ? decoders.decoders : 1;
        if (!decoder->Start(threads, decoders.decoders * decoders.bytesEach, cause))
            SayError(said, showDetails, FormattedText(kOpenError, archiveName.c_str(), cause.c_str()));
        else if (decoder->OpenReader(reader) != ARCHIVE_OK)
            SayError(said, showDetails, FormattedText(kOpenError, archiveName.c_str(), ErrorOf(reader)));
        else
            ok = ExtractEntries(reader, folder, archiveName, showDetails, said);
    } else if (archive_read_open2(reader, &whole, nullptr, ReadFromSource, nullptr, nullptr) != ARCHIVE_OK) {
        SayError(said, showDetails, FormattedText(kOpenError, archiveName.c_str(), ErrorOf(reader)));
    } else {
        ok = ExtractEntries(reader, folder, archiveName, showDetails, said);
    }
    if (reader)
        archive_read_free(reader);
    decoder.reset();
    DecoderSlots::Release(decoders);
    close(folder); // only written below
    return ok;
}

bool PackageUnpacking::ExtractEntries(archive* reader, int folder, const std::string& archiveName, bool showDetails,
                                      std::vector<SaidLine>& said)
{
    EntryWriter writer(folder, stopped, request.bound, written);
    std::unordered_map<std::string, size_t> filesSeen; // each file's place in result.files
    for (;;) {
        if (stopped.load())
            return false;
        archive_entry* entry;
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF)
            return !result.entries.empty();
        if (!HeaderWasRead(status)) {
            SayError(said, showDetails, FormattedText(kReadError, archiveName.c_str(), ErrorOf(reader)));
            return false;
        }
        const char* stored = archive_entry_pathname(entry);
        const char* name = stored ? stored : "";
        if (showDetails)
            Say(said, SaidLine::Kind::Details, FormattedText("%s\n", name));
        std::string cause;
        if (!writer.Write(reader, entry, cause)) {
            SayError(said, showDetails,
                     writer.PassedBound() ? cause
                                          : FormattedText(kExtractError, name, archiveName.c_str(), cause.c_str()));
            return false;
        }
        result.entries.push_back(name);
        const bool isFolder = archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry);
        if (writer.RelativePath().empty())
            continue;
        if (isFolder) {
            // A file that a folder replaced is no longer what was written.
            const auto replaced = filesSeen.find(writer.RelativePath());
            if (replaced != filesSeen.end())
                result.stamps[replaced->second] = ComponentManager::FileStamp();
            continue;
        }
        const auto seen = filesSeen.emplace(writer.RelativePath(), result.files.size());
        if (seen.second) {
            result.files.push_back(writer.RelativePath());
            result.digests.push_back(writer.Digest());
            result.stamps.push_back(writer.Stamp());
        } else {
            result.digests[seen.first->second] = writer.Digest();
            result.stamps[seen.first->second] = writer.Stamp();
        }
    }
}
