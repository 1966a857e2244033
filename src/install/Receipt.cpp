#include "install/Receipt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "OrvexConfig.h"
#include "common/Options.h"
#include "common/RunOutput.h"
#include "install/EntryWriter.h"
#include "install/InstalledFiles.h"

const char* const Receipt::kFileName = ".orvex-install.ini";
std::vector<ComponentManager::Component*> Receipt::unchanged;

static const char* const kReceiptGroup = "Receipt";
static const char* const kComponentGroupPrefix = "Component ";
static const char* const kVersionKey = "version";
static const char* const kRevisionKey = "revision";
static const char* const kEntryNameKey = "name";
static const char* const kEntryTitleKey = "title";
static const char* const kMd5Key = "md5";
static const char* const kSha256Key = "sha256"; // only when the list gives one
static const char* const kFilesKey = "files";
static const char* const kSizesKey = "sizes";
static const char* const kTimesKey = "times";     // seconds.nanoseconds of each file's modification
static const char* const kDigestsKey = "digests"; // FileDigest's text of each file
static const char* const kEntryKeys[] = {kEntryNameKey, kEntryTitleKey, kMd5Key,    kSha256Key,
                                         kFilesKey,     kSizesKey,      kTimesKey, kDigestsKey};

static const char* const kAlreadyInstalledFormat = "%s is already installed\n";
static const char* const kKeptForRepairFormat = "Kept changed file %s (--repair restores it)\n";
static const char* const kKeptFormat = "Kept changed file %s\n";
static const char* const kRestoredFormat = "Restored %s\n";
static const char* const kWriteFailedFormat = "Unable to write the receipt '%s': %s\n";
static const char* const kIgnoredFormat = "Ignoring the receipt '%s': %s\n";
static const char* const kIsLink = "it is a symbolic link";
static const char* const kIsFolder = "it is a folder";
static const char* const kNotRegular = "it is not a regular file";
static const char* const kOfAnotherUser = "it belongs to another user";
static const char* const kHasOtherLinks = "it has more than one link";
static const char* const kTooLarge = "it is larger than 64 MiB";
static const char* const kDamaged = "it is damaged";

// A receipt lists each installed file once: even a large release stays far
// below this, so a longer file is not one of ours and is not read.
static const size_t kLargestReceipt = 64 * 1024 * 1024;
static const size_t kReadBlock = 64 * 1024;
static const int kParentFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The new receipt's name is random; this many clashes in a row mean something else is wrong.
static const int kCreateAttempts = 100;

static const double kBytesToGigabytes = 1.0 / 1073741824.0;

// The receipt as SetAsideInstalledComponents read it, for Write: the entries
// judged are the entries kept, and a receipt that is not trusted is said once.
static GKeyFile* s_previous = nullptr;
// The files a repair found changed or missing, by component, for Write to name once restored.
static std::map<std::string, std::vector<std::string>> s_toRestore;

static char* ReceiptPath(const char* folderPath)
{
    return g_build_filename(folderPath, Receipt::kFileName, nullptr);
}

static char* GroupOf(const char* name)
{
    return g_strconcat(kComponentGroupPrefix, name, nullptr);
}

// Why the receipt opened with these properties is not trusted, or null. Our
// receipts are regular files of one link, written by this user (or by root).
static const char* DistrustOf(const struct stat& info)
{
    if (S_ISDIR(info.st_mode))
        return kIsFolder;
    if (!S_ISREG(info.st_mode))
        return kNotRegular;
    if (info.st_uid != geteuid() && info.st_uid != 0)
        return kOfAnotherUser;
    if (info.st_nlink != 1)
        return kHasOtherLinks;
    if (static_cast<guint64>(info.st_size) > kLargestReceipt)
        return kTooLarge;
    return nullptr;
}

// Reads up to one byte past the limit, so that a file that grew after fstat
// is refused too and no more than that is ever held.
static bool ReadBounded(int fd, size_t expected, std::string& data, std::string& reason)
{
    data.reserve(expected + 1);
    while (data.size() <= kLargestReceipt) {
        const size_t used = data.size();
        const size_t wanted = std::min(kReadBlock, kLargestReceipt + 1 - used);
        data.resize(used + wanted);
        const ssize_t got = read(fd, &data[used], wanted);
        data.resize(used + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got == 0)
            return true;
        if (got < 0 && errno != EINTR) {
            reason = SystemErrorText(errno);
            return false;
        }
    }
    reason = kTooLarge;
    return false;
}

// The receipt's bytes when it is one to trust; false with an empty reason
// when there is none. Opened without blocking, so that a FIFO in its place is
// refused at once instead of waiting for a writer.
static bool ReadReceipt(int folder, std::string& data, std::string& reason)
{
    const int fd = openat(folder, Receipt::kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        // A socket in its place cannot be opened at all (ENXIO).
        if (errno != ENOENT)
            reason = errno == ELOOP ? kIsLink : errno == ENXIO ? kNotRegular : SystemErrorText(errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0)
        reason = SystemErrorText(errno);
    else if (const char* distrust = DistrustOf(info))
        reason = distrust;
    const bool loaded = reason.empty() && ReadBounded(fd, static_cast<size_t>(info.st_size), data, reason);
    close(fd);
    return loaded;
}

bool Receipt::IsPresent(int installFolder)
{
    const int fd = openat(installFolder, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        return false;
    struct stat info {};
    const bool trusted = fstat(fd, &info) == 0 && !DistrustOf(info);
    close(fd);
    return trusted;
}

// The folder's receipt when it is one to trust, else an empty one (after
// saying why, unless there is none at all).
static GKeyFile* LoadReceipt(int folder, const char* folderPath)
{
    GKeyFile* receipt = g_key_file_new();
    std::string data, reason;
    if (ReadReceipt(folder, data, reason) &&
        !g_key_file_load_from_data(receipt, data.data(), data.size(), G_KEY_FILE_NONE, nullptr))
        reason = kDamaged;
    if (!reason.empty()) {
        g_autofree char* path = ReceiptPath(folderPath);
        PrintMessage(kIgnoredFormat, path, reason.c_str());
        g_key_file_free(receipt);
        receipt = g_key_file_new();
    }
    return receipt;
}

// What is at file below the folder, where file is relative and stays inside
// it: no link is followed, neither on the way nor at the end, so an entry can
// speak only of what the folder itself holds.
static bool StatBelow(int folder, const std::string& file, struct stat* info)
{
    std::vector<std::string> parts;
    std::string cause;
    if (!EntryWriter::SplitEntryPath(file.c_str(), parts, cause) || parts.empty())
        return false;
    int parent = folder;
    for (size_t index = 0; parent != -1 && index + 1 < parts.size(); ++index) {
        const int next = openat(parent, parts[index].c_str(), kParentFlags);
        if (parent != folder)
            close(parent);
        parent = next;
    }
    const bool found = parent != -1 && fstatat(parent, parts.back().c_str(), info, AT_SYMLINK_NOFOLLOW) == 0;
    if (parent != -1 && parent != folder)
        close(parent);
    return found;
}

static bool ParseTime(const char* text, ListedFile& file)
{
    g_auto(GStrv) parts = g_strsplit(text, ".", 2);
    guint64 seconds = 0, nanoseconds = 0;
    if (!parts[0] || !parts[1] || !g_ascii_string_to_unsigned(parts[0], 10, 0, G_MAXINT64, &seconds, nullptr) ||
        !g_ascii_string_to_unsigned(parts[1], 10, 0, 999999999, &nanoseconds, nullptr))
        return false;
    file.hasTime = true;
    file.seconds = static_cast<gint64>(seconds);
    file.nanoseconds = static_cast<long>(nanoseconds);
    return true;
}

// The entry's files, or none when the entry is not sound: no files, lists of
// different lengths, a size or time that is no number, a path outside the folder.
static std::vector<ListedFile> ListedFilesOf(GKeyFile* receipt, const char* group)
{
    gsize fileCount = 0, sizeCount = 0, timeCount = 0, digestCount = 0;
    g_auto(GStrv) files = g_key_file_get_string_list(receipt, group, kFilesKey, &fileCount, nullptr);
    g_auto(GStrv) sizes = g_key_file_get_string_list(receipt, group, kSizesKey, &sizeCount, nullptr);
    g_auto(GStrv) times = g_key_file_get_string_list(receipt, group, kTimesKey, &timeCount, nullptr);
    g_auto(GStrv) digests = g_key_file_get_string_list(receipt, group, kDigestsKey, &digestCount, nullptr);
    std::vector<ListedFile> listed;
    if (!files || !sizes || fileCount == 0 || fileCount != sizeCount || (times && timeCount != fileCount) ||
        (digests && digestCount != fileCount))
        return listed;
    for (gsize index = 0; index < fileCount; ++index) {
        ListedFile file;
        file.path = files[index];
        std::vector<std::string> parts;
        std::string cause;
        if (!EntryWriter::SplitEntryPath(files[index], parts, cause) || parts.empty() ||
            !g_ascii_string_to_unsigned(sizes[index], 10, 0, G_MAXUINT64, &file.size, nullptr) ||
            (times && !ParseTime(times[index], file)))
            return {};
        if (digests)
            file.digest = digests[index];
        listed.push_back(file);
    }
    return listed;
}

static bool DigestMatches(GKeyFile* receipt, const char* group, const char* key, const char* expected)
{
    g_autofree char* recorded = g_key_file_get_string(receipt, group, key, nullptr);
    return recorded && g_ascii_strcasecmp(recorded, expected) == 0;
}

// Every digest the list gives must be the receipt's, and at least one is needed.
static bool PackageMatches(GKeyFile* receipt, const char* group, const ComponentManager::Component* component)
{
    if (!component->md5 && !component->sha256)
        return false;
    return (!component->md5 || DigestMatches(receipt, group, kMd5Key, component->md5)) &&
           (!component->sha256 || DigestMatches(receipt, group, kSha256Key, component->sha256));
}

// A component is installed when its package is the receipt's and every file
// of it is there. A normal run keeps what the user changed and says so; a
// repair reads every file and installs the component again when one is not
// as installed, naming the files it restores once they are.
static bool IsInstalled(GKeyFile* receipt, const ComponentManager::Component* component, int folder,
                        const char* folderPath)
{
    g_autofree char* group = GroupOf(component->name);
    const std::vector<ListedFile> files = ListedFilesOf(receipt, group);
    if (!PackageMatches(receipt, group, component) || files.empty())
        return false;
    const bool repair = Options::Current().repair;
    std::vector<std::string> changed;
    bool missing = false;
    for (const ListedFile& file : files) {
        const FileState state = InstalledFiles::StateOf(folder, file, repair);
        if (state != FileState::AsInstalled)
            changed.push_back(InstalledFiles::PathIn(folderPath, file.path));
        missing = missing || state == FileState::Missing;
    }
    if (repair && !changed.empty()) {
        s_toRestore[component->name] = changed;
        return false;
    }
    if (missing)
        return false;
    for (const std::string& path : changed)
        PrintMessage(kKeptForRepairFormat, path.c_str());
    return true;
}

double Receipt::SetAsideInstalledComponents(int installFolder, const char* folderPath)
{
    if (s_previous)
        g_key_file_free(s_previous);
    s_previous = LoadReceipt(installFolder, folderPath);
    s_toRestore.clear();
    const std::vector<ComponentManager::Component*> installed = ComponentManager::TakeFromInstallList(
        [installFolder, folderPath](const ComponentManager::Component* component) {
            return IsInstalled(s_previous, component, installFolder, folderPath);
        });
    double gigabytes = 0;
    for (ComponentManager::Component* component : installed) {
        PrintMessage(kAlreadyInstalledFormat, component->DisplayName());
        gigabytes += static_cast<double>(component->installedSize) * kBytesToGigabytes;
        unchanged.push_back(component);
    }
    return gigabytes;
}

static std::string TimeText(const ComponentManager::FileStamp& stamp)
{
    char text[48];
    g_snprintf(text, sizeof text, "%" G_GINT64_FORMAT ".%09ld", stamp.seconds, stamp.nanoseconds);
    return text;
}

static void SetList(GKeyFile* receipt, const char* group, const char* key, const std::vector<std::string>& values)
{
    std::vector<const char*> texts;
    texts.reserve(values.size());
    for (const std::string& value : values)
        texts.push_back(value.c_str());
    g_key_file_set_string_list(receipt, group, key, texts.data(), texts.size());
}

// Which component this run placed each file of last, and where in its lists:
// where two packages hold the same path the later one's file is in place, and
// so are its digest and status.
struct LastWritten {
    const ComponentManager::Component* component;
    size_t index;
};
typedef std::unordered_map<std::string_view, LastWritten> WrittenFiles;

// A file as it is in the folder now: as it was written, or looked up where
// that is unknown (a folder has no stamp, and is left out).
static bool StampOf(int folder, const std::string& file, const LastWritten& written,
                    ComponentManager::FileStamp& stamp)
{
    const std::vector<ComponentManager::FileStamp>& stamps = written.component->installedStamps;
    if (written.index < stamps.size() && stamps[written.index].known) {
        stamp = stamps[written.index];
        return true;
    }
    struct stat info;
    if (!StatBelow(folder, file, &info) || S_ISDIR(info.st_mode))
        return false;
    stamp.known = true;
    stamp.size = static_cast<guint64>(info.st_size);
    stamp.seconds = static_cast<gint64>(info.st_mtim.tv_sec);
    stamp.nanoseconds = static_cast<long>(info.st_mtim.tv_nsec);
    return true;
}

// The entry of a component this run installed: its files as they are in the
// folder now. Folders are left out: their sizes say nothing, and their files
// are listed. Reads only what it is given, so components record side by side.
static void RecordComponent(GKeyFile* receipt, const ComponentManager::Component* component, int folder,
                            const WrittenFiles& written)
{
    const size_t count = component->installedFiles.size();
    std::vector<std::string> files, sizes, times, fileDigests;
    for (std::vector<std::string>* list : {&files, &sizes, &times, &fileDigests})
        list->reserve(count);
    std::unordered_set<std::string_view> seen(count);
    for (const std::string& file : component->installedFiles) {
        const LastWritten& last = written.at(file);
        ComponentManager::FileStamp stamp;
        if (!seen.insert(file).second || !StampOf(folder, file, last, stamp))
            continue;
        const std::vector<std::string>& digests = last.component->installedDigests;
        files.push_back(file);
        sizes.push_back(std::to_string(stamp.size));
        times.push_back(TimeText(stamp));
        fileDigests.push_back(last.index < digests.size() ? digests[last.index] : "");
    }
    g_autofree char* group = GroupOf(component->name);
    g_key_file_set_string(receipt, group, kEntryNameKey, component->name);
    g_key_file_set_string(receipt, group, kEntryTitleKey, component->DisplayName());
    g_key_file_set_string(receipt, group, kMd5Key, component->md5 ? component->md5 : "");
    if (component->sha256)
        g_key_file_set_string(receipt, group, kSha256Key, component->sha256);
    SetList(receipt, group, kFilesKey, files);
    SetList(receipt, group, kSizesKey, sizes);
    SetList(receipt, group, kTimesKey, times);
    SetList(receipt, group, kDigestsKey, fileDigests);
}

// An earlier run's entry, if there is one, as it was: only the keys an entry has.
static void KeepEntry(GKeyFile* receipt, GKeyFile* previous, const char* group)
{
    for (const char* key : kEntryKeys) {
        g_autofree char* value = g_key_file_get_value(previous, group, key, nullptr);
        if (value)
            g_key_file_set_value(receipt, group, key, value);
    }
}

static bool WasInstalledByThisRun(const ComponentManager::Component* component)
{
    return component->downloaded && component->failureCause.empty() && !component->installedFiles.empty();
}

static const ComponentManager::Component* InstalledByThisRun(const char* name)
{
    for (const ComponentManager::Component* component : ComponentManager::InstallList()) {
        if (g_strcmp0(component->name, name) == 0 && WasInstalledByThisRun(component))
            return component;
    }
    return nullptr;
}

// Takes the key file.
static std::string TextOf(GKeyFile* keys)
{
    gsize length = 0;
    g_autofree char* data = g_key_file_to_data(keys, &length, nullptr);
    g_key_file_free(keys);
    return std::string(data, length);
}

// An earlier run's entry as the receipt's text holds it.
static std::string KeptEntryText(GKeyFile* previous, const char* group)
{
    GKeyFile* single = g_key_file_new();
    KeepEntry(single, previous, group);
    return TextOf(single);
}

static void RecordComponentText(std::string* text, const ComponentManager::Component* component, int folder,
                                const WrittenFiles& written)
{
    GKeyFile* entry = g_key_file_new();
    RecordComponent(entry, component, folder, written);
    *text = TextOf(entry);
}

// The receipt's entries: one for each component of the list, in the list's
// order, this run's when it installed the component, else the earlier one, if
// any.
struct Entries {
    std::vector<std::string> texts;
    std::vector<const ComponentManager::Component*> installed;
    std::vector<std::string> keptGroups; // of the earlier receipt
};

// A release may install a hundred thousand files: the components this run
// installed are recorded on a thread each, each into a text of its own.
static Entries MakeEntries(GKeyFile* previous, int folder)
{
    Entries entries;
    GKeyFile* list = ComponentManager::KeyFile();
    if (!list)
        return entries;
    size_t fileCount = 0;
    for (const ComponentManager::Component* component : ComponentManager::InstallList()) {
        if (WasInstalledByThisRun(component)) {
            entries.installed.push_back(component);
            fileCount += component->installedFiles.size();
        }
    }
    WrittenFiles written(fileCount);
    for (const ComponentManager::Component* component : entries.installed) {
        for (size_t index = 0; index < component->installedFiles.size(); ++index)
            written[component->installedFiles[index]] = {component, index};
    }
    std::vector<std::string> recorded(entries.installed.size());
    std::vector<std::thread> recorders;
    for (size_t index = 0; index < entries.installed.size(); ++index) {
        try {
            recorders.emplace_back(RecordComponentText, &recorded[index], entries.installed[index], folder,
                                   std::cref(written));
        } catch (const std::system_error&) {
            RecordComponentText(&recorded[index], entries.installed[index], folder, written);
        }
    }
    for (std::thread& recorder : recorders)
        recorder.join();
    g_auto(GStrv) names = g_key_file_get_groups(list, nullptr);
    for (char** name = names; *name; ++name) {
        g_autofree char* group = GroupOf(*name);
        const auto mine =
            std::find_if(entries.installed.begin(), entries.installed.end(),
                         [name](const ComponentManager::Component* c) { return g_strcmp0(c->name, *name) == 0; });
        if (mine != entries.installed.end()) {
            entries.texts.push_back(std::move(recorded[mine - entries.installed.begin()]));
        } else if (g_key_file_has_group(previous, group)) {
            entries.texts.push_back(KeptEntryText(previous, group));
            entries.keptGroups.push_back(group);
        }
    }
    return entries;
}

// Every file the new receipt lists, whichever component it is of.
static std::unordered_set<std::string> AllListedFiles(const Entries& entries, GKeyFile* previous)
{
    std::unordered_set<std::string> listed;
    for (const ComponentManager::Component* component : entries.installed)
        listed.insert(component->installedFiles.begin(), component->installedFiles.end());
    for (const std::string& group : entries.keptGroups) {
        g_auto(GStrv) files = g_key_file_get_string_list(previous, group.c_str(), kFilesKey, nullptr, nullptr);
        for (char** file = files; file && *file; ++file)
            listed.insert(*file);
    }
    return listed;
}

// A component installed from a new package no longer needs the files of its
// old one that the new one does not hold (and no other component lists):
// each goes when it is as installed, and stays, said, when the user changed it.
static void RemoveDroppedFiles(const Entries& entries, GKeyFile* previous, int folder, const char* folderPath)
{
    // Every listed file, gathered only once a component needs it: a first
    // install has nothing to drop.
    std::unique_ptr<std::unordered_set<std::string>> kept;
    for (const ComponentManager::Component* component : entries.installed) {
        g_autofree char* group = GroupOf(component->name);
        if (!g_key_file_has_group(previous, group) || PackageMatches(previous, group, component))
            continue;
        if (!kept)
            kept.reset(new std::unordered_set<std::string>(AllListedFiles(entries, previous)));
        for (const ListedFile& file : ListedFilesOf(previous, group)) {
            if (kept->count(file.path) == 0 && InstalledFiles::RemoveIfAsInstalled(folder, file) == FileState::Changed)
                PrintMessage(kKeptFormat, InstalledFiles::PathIn(folderPath, file.path).c_str());
        }
    }
}

static void SayRestored()
{
    for (const auto& restored : s_toRestore) {
        const ComponentManager::Component* component = InstalledByThisRun(restored.first.c_str());
        for (const std::string& path : restored.second) {
            if (component)
                PrintMessage(kRestoredFormat, path.c_str());
        }
    }
    s_toRestore.clear();
}

static bool WriteAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// A new file of ours in the folder, under a name nobody else had; -1 with errno set.
static int CreateNewFile(int folder, std::string& name)
{
    static const char kNameCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        name = std::string(Receipt::kFileName) + ".";
        for (int index = 0; index < 8; ++index)
            name += kNameCharacters[g_random_int_range(0, sizeof kNameCharacters - 1)];
        const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd != -1 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Writes data to a new file and renames it over the receipt's name: whatever
// was there (a link, a FIFO, another user's file) is replaced, never written
// through, and a reader finds the old receipt or the whole new one.
static bool ReplaceReceipt(int folder, const char* data, size_t length, int& error)
{
    std::string name;
    const int fd = CreateNewFile(folder, name);
    if (fd == -1) {
        error = errno;
        return false;
    }
    bool replaced = WriteAll(fd, data, length) && fsync(fd) == 0;
    if (!replaced)
        error = errno;
    if (close(fd) != 0 && replaced) {
        replaced = false;
        error = errno;
    }
    if (replaced && renameat(folder, name.c_str(), folder, Receipt::kFileName) != 0) {
        replaced = false;
        error = errno;
    }
    if (!replaced)
        unlinkat(folder, name.c_str(), 0);
    return replaced;
}

bool Receipt::Write(int installFolder, const char* folderPath)
{
    GKeyFile* previous = s_previous ? s_previous : LoadReceipt(installFolder, folderPath);
    s_previous = nullptr;
    GKeyFile* header = g_key_file_new();
    g_key_file_set_string(header, kReceiptGroup, kVersionKey, OrvexConfig::OrvexVersion);
    g_key_file_set_string(header, kReceiptGroup, kRevisionKey, OrvexConfig::OrvexRevision);
    std::string data = TextOf(header);
    const Entries entries = MakeEntries(previous, installFolder);
    RemoveDroppedFiles(entries, previous, installFolder, folderPath);
    SayRestored();
    g_key_file_free(previous);
    for (const std::string& text : entries.texts)
        data += "\n" + text;
    int error = 0;
    if (!ReplaceReceipt(installFolder, data.data(), data.size(), error)) {
        g_autofree char* path = ReceiptPath(folderPath);
        PrintMessage(kWriteFailedFormat, path, SystemErrorText(error).c_str());
        return false;
    }
    return true;
}

bool Receipt::Load(int installFolder, const char* folderPath)
{
    if (s_previous)
        g_key_file_free(s_previous);
    s_previous = LoadReceipt(installFolder, folderPath);
    return !ComponentNames().empty();
}

std::vector<std::string> Receipt::ComponentNames()
{
    std::vector<std::string> names;
    if (!s_previous)
        return names;
    const size_t prefix = strlen(kComponentGroupPrefix);
    g_auto(GStrv) groups = g_key_file_get_groups(s_previous, nullptr);
    for (char** group = groups; *group; ++group) {
        if (g_str_has_prefix(*group, kComponentGroupPrefix) && (*group)[prefix])
            names.push_back(*group + prefix);
    }
    return names;
}

std::string Receipt::TitleOf(const std::string& name)
{
    g_autofree char* group = GroupOf(name.c_str());
    g_autofree char* title = s_previous ? g_key_file_get_string(s_previous, group, kEntryTitleKey, nullptr) : nullptr;
    return title ? title : name;
}

std::vector<ListedFile> Receipt::FilesOf(const std::string& name)
{
    g_autofree char* group = GroupOf(name.c_str());
    return s_previous ? ListedFilesOf(s_previous, group) : std::vector<ListedFile>();
}

bool Receipt::Forget(int installFolder, const char* folderPath, const std::vector<std::string>& names)
{
    if (!s_previous)
        return true;
    for (const std::string& name : names) {
        g_autofree char* group = GroupOf(name.c_str());
        g_key_file_remove_group(s_previous, group, nullptr);
    }
    int error = 0;
    bool done;
    if (ComponentNames().empty()) {
        done = unlinkat(installFolder, kFileName, 0) == 0 || errno == ENOENT;
        error = errno;
    } else {
        gsize length = 0;
        g_autofree char* data = g_key_file_to_data(s_previous, &length, nullptr);
        done = ReplaceReceipt(installFolder, data, length, error);
    }
    if (!done) {
        g_autofree char* path = ReceiptPath(folderPath);
        PrintMessage(kWriteFailedFormat, path, SystemErrorText(error).c_str());
    }
    return done;
}

const std::vector<ComponentManager::Component*>& Receipt::Unchanged()
{
    return unchanged;
}

void Receipt::Reset()
{
    for (ComponentManager::Component* component : unchanged)
        delete component;
    unchanged.clear();
    s_toRestore.clear();
    if (s_previous)
        g_key_file_free(s_previous);
    s_previous = nullptr;
}
