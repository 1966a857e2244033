#include "SampleRelease.h"

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <sys/stat.h>

const char* const kSampleEditorRecordVariable = "ORVEX_SAMPLE_EDITOR_RECORD";

namespace {

const size_t kCopyBlock = 65536;

bool WriteAll(archive* writer, const char* data, size_t length)
{
    while (length > 0) {
        la_ssize_t written = archive_write_data(writer, data, length < kCopyBlock ? length : kCopyBlock);
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

archive_entry* NewEntry(const std::string& path, mode_t type, int mode, la_int64_t size)
{
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, mode);
    archive_entry_set_size(entry, size);
    archive_entry_set_mtime(entry, 1700000000, 0);
    return entry;
}

bool WriteEntry(archive* writer, const SampleEntry& sample)
{
    archive_entry* entry;
    if (!sample.symlinkTarget.empty()) {
        entry = NewEntry(sample.path, AE_IFLNK, 0777, 0);
        archive_entry_set_symlink(entry, sample.symlinkTarget.c_str());
    } else if (sample.isDirectory) {
        entry = NewEntry(sample.path, AE_IFDIR, sample.mode == 0644 ? 0755 : sample.mode, 0);
    } else {
        entry = NewEntry(sample.path, AE_IFREG, sample.mode, static_cast<la_int64_t>(sample.contents.size()));
    }
    bool ok = archive_write_header(writer, entry) == ARCHIVE_OK;
    if (ok && archive_entry_filetype(entry) == AE_IFREG)
        ok = WriteAll(writer, sample.contents.data(), sample.contents.size());
    archive_entry_free(entry);
    return ok;
}

// Copies a file on disk into the archive as one regular entry, so large
// payloads are never held in memory twice.
bool WriteFileEntry(archive* writer, const std::string& name, const std::string& sourcePath)
{
    FILE* source = fopen(sourcePath.c_str(), "rb");
    if (!source)
        return false;
    archive_entry* entry = NewEntry(name, AE_IFREG, 0644, static_cast<la_int64_t>(SizeOfFile(sourcePath)));
    bool ok = archive_write_header(writer, entry) == ARCHIVE_OK;
    std::string buffer(kCopyBlock, '\0');
    size_t got;
    while (ok && (got = fread(&buffer[0], 1, buffer.size(), source)) > 0)
        ok = WriteAll(writer, buffer.data(), got);
    ok = ok && !ferror(source);
    fclose(source);
    archive_entry_free(entry);
    return ok;
}

enum class Container { Tar, Cpio, Xar };
enum class Filter { None, Gzip, Xz };

archive* NewWriter(Container container, Filter filter)
{
    archive* writer = archive_write_new();
    int status = ARCHIVE_OK;
    switch (container) {
    case Container::Tar: status = archive_write_set_format_pax_restricted(writer); break;
    case Container::Cpio: status = archive_write_set_format_cpio_newc(writer); break;
    case Container::Xar:
        status = archive_write_set_format_xar(writer);
        // The payload inside is compressed already, as in real packages.
        if (status == ARCHIVE_OK)
            status = archive_write_set_format_option(writer, "xar", "compression", "none");
        break;
    }
    if (status == ARCHIVE_OK && filter == Filter::Gzip)
        status = archive_write_add_filter_gzip(writer);
    if (status == ARCHIVE_OK && filter == Filter::Xz)
        status = archive_write_add_filter_xz(writer);
    if (status != ARCHIVE_OK) {
        archive_write_free(writer);
        return nullptr;
    }
    return writer;
}

template <typename Fill>
bool WriteWith(const std::string& archivePath, Container container, Filter filter, Fill fill)
{
    archive* writer = NewWriter(container, filter);
    if (!writer)
        return false;
    const std::string partial = archivePath + ".partial";
    bool ok = archive_write_open_filename(writer, partial.c_str()) == ARCHIVE_OK;
    ok = ok && fill(writer);
    ok = (archive_write_close(writer) == ARCHIVE_OK) && ok;
    archive_write_free(writer);
    ok = ok && g_rename(partial.c_str(), archivePath.c_str()) == 0;
    if (!ok)
        g_unlink(partial.c_str());
    return ok;
}

bool WriteEntries(archive* writer, const std::vector<SampleEntry>& entries)
{
    for (const SampleEntry& entry : entries)
        if (!WriteEntry(writer, entry))
            return false;
    return true;
}

std::string PackageInfoText(const std::string& installLocation)
{
    std::string location;
    if (!installLocation.empty())
        location = " install-location=\"" + installLocation + "\"";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<pkg-info format-version=\"2\" identifier=\"com.orvex.sample\" version=\"1.0\"" +
           location + " auth=\"root\">\n"
           "    <payload numberOfFiles=\"1\" installKBytes=\"1\"/>\n"
           "</pkg-info>\n";
}

// Incompressible bytes from a fixed seed, so every build of a release is alike.
std::string NoiseBytes(uint64_t count, uint64_t seed)
{
    std::string bytes(count, '\0');
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (uint64_t i = 0; i < count; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (uint64_t b = 0; b < 8 && i + b < count; ++b)
            bytes[i + b] = static_cast<char>(state >> (8 * b));
    }
    return bytes;
}

uint64_t PayloadSize(const std::vector<SampleEntry>& entries)
{
    uint64_t total = 0;
    for (const SampleEntry& entry : entries)
        total += entry.contents.size();
    return total;
}

const char* const kEditorScript =
    "#!/bin/sh\n"
    "# Stand-in for the editor: records that it was started, where, and with what.\n"
    "if [ -n \"$ORVEX_SAMPLE_EDITOR_RECORD\" ]; then\n"
    "    { pwd; for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done; } > \"$ORVEX_SAMPLE_EDITOR_RECORD\"\n"
    "fi\n"
    "exit 0\n";

struct PlannedPackage {
    SampleComponent component;
    bool isPkg = false;
    std::string installLocation;
    PayloadFormat format = PayloadFormat::CpioGzip;
    std::vector<SampleEntry> entries;
};

std::vector<PlannedPackage> StandardPackages(const std::string& version)
{
    std::vector<PlannedPackage> packages(4);

    PlannedPackage& editor = packages[0];
    editor.component = {"Orvex", "Orvex Editor", "The Orvex editor " + version, "Orvex-" + version + ".tar.xz",
                        true, false, false, 0};
    editor.entries = {
        {"Editor", "", 0755, true, ""},
        {"Editor/Orvex", kEditorScript, 0755, false, ""},
        {"Editor/Data", "", 0755, true, ""},
        {"Editor/Data/Resources/version.txt", version + "\n", 0644, false, ""},
        {"Editor/Data/Resources/startup.txt", "Welcome to Orvex\n", 0644, false, ""},
    };

    PlannedPackage& linuxSupport = packages[1];
    linuxSupport.component = {"LinuxSupport", "Linux Build Support", "Build players for Linux",
                       "OrvexLinuxSupport-" + version + ".pkg", true, false, true, 0};
    linuxSupport.isPkg = true;
    linuxSupport.installLocation = "/Applications/Orvex/PlaybackEngines/LinuxSupport";
    linuxSupport.format = PayloadFormat::CpioGzip;
    linuxSupport.entries = {
        {".", "", 0755, true, ""},
        {"./LinuxPlayer", "linux player\n", 0755, false, ""},
        {"./Variations/linux64/info.txt", "linux64\n", 0644, false, ""},
    };

    PlannedPackage& samples = packages[2];
    samples.component = {"Samples", "Sample Projects", "Example projects to start from",
                         "OrvexSamples-" + version + ".pkg", false, false, false, 0};
    samples.isPkg = true;
    samples.installLocation = "/Users/Shared/Orvex/Samples";
    samples.format = PayloadFormat::TarGzip;
    samples.entries = {
        {"./Starter/Assets/scene.txt", "a starter scene\n", 0644, false, ""},
    };

    PlannedPackage& documentation = packages[3];
    documentation.component = {"Documentation", "Documentation", "The manual and the scripting reference",
                               "OrvexDocumentation-" + version + ".pkg", true, false, false, 0};
    documentation.isPkg = true;
    documentation.installLocation = "/Applications/Orvex/Documentation";
    documentation.format = PayloadFormat::CpioXz;
    documentation.entries = {
        {"./Documentation/index.html", "<html><body>Orvex manual</body></html>\n", 0644, false, ""},
    };
    return packages;
}

// Benchmark releases: every payload is a tar with xz at its default preset, so
// tar -xJf can unpack it too, and the extra bytes are shared out evenly.
void AddExtraBytes(std::vector<PlannedPackage>& packages, uint64_t extraBytes)
{
    const uint64_t share = extraBytes / packages.size();
    for (size_t i = 0; i < packages.size(); ++i) {
        PlannedPackage& package = packages[i];
        uint64_t bytes = share + (i == 0 ? extraBytes % packages.size() : 0);
        std::string path = package.isPkg ? "./extra.bin" : "Editor/Data/Resources/extra.bin";
        package.entries.push_back({path, NoiseBytes(bytes, i + 1), 0644, false, ""});
        package.format = PayloadFormat::TarXz;
    }
}

std::string ComponentGroupText(const SampleComponent& component, const std::string& packagePath)
{
    auto flag = [](bool value) { return value ? "true" : "false"; };
    char* text = g_strdup_printf("[%s]\ntitle=%s\ndescription=%s\nurl=%s\nmd5=%s\nsize=%llu\ninstalledsize=%llu\n"
                                 "install=%s\nmandatory=%s\nrequires_orvex=%s\n\n",
                                 component.group.c_str(), component.title.c_str(), component.description.c_str(),
                                 component.fileName.c_str(), Md5OfFile(packagePath).c_str(),
                                 static_cast<unsigned long long>(SizeOfFile(packagePath)),
                                 static_cast<unsigned long long>(component.installedSize),
                                 flag(component.install), flag(component.mandatory), flag(component.requiresEditor));
    std::string result = text;
    g_free(text);
    return result;
}

} // namespace

bool WriteTarXz(const std::string& archivePath, const std::vector<SampleEntry>& entries)
{
    return WriteArchive(archivePath, PayloadFormat::TarXz, entries);
}

bool WriteArchive(const std::string& archivePath, PayloadFormat format, const std::vector<SampleEntry>& entries)
{
    const bool tar = format == PayloadFormat::TarGzip || format == PayloadFormat::TarXz;
    const bool xz = format == PayloadFormat::CpioXz || format == PayloadFormat::TarXz;
    return WriteWith(archivePath, tar ? Container::Tar : Container::Cpio, xz ? Filter::Xz : Filter::Gzip,
                     [&](archive* writer) { return WriteEntries(writer, entries); });
}

bool WritePkg(const std::string& pkgPath, const std::string& installLocation,
              const std::vector<SampleEntry>& payload, PayloadFormat format)
{
    const std::string payloadPath = pkgPath + ".payload";
    if (!WriteArchive(payloadPath, format, payload))
        return false;
    const std::string info = PackageInfoText(installLocation);
    bool ok = WriteWith(pkgPath, Container::Xar, Filter::None, [&](archive* writer) {
        return WriteEntry(writer, {"PackageInfo", info, 0644, false, ""}) &&
               WriteFileEntry(writer, "Payload", payloadPath);
    });
    g_unlink(payloadPath.c_str());
    return ok;
}

bool WriteXar(const std::string& xarPath, const std::vector<SampleEntry>& entries)
{
    return WriteWith(xarPath, Container::Xar, Filter::None,
                     [&](archive* writer) { return WriteEntries(writer, entries); });
}

std::string Md5OfFile(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return std::string();
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
    std::string buffer(kCopyBlock, '\0');
    size_t got;
    while ((got = fread(&buffer[0], 1, buffer.size(), file)) > 0)
        g_checksum_update(checksum, reinterpret_cast<const guchar*>(buffer.data()), got);
    std::string digest = ferror(file) ? std::string() : g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    fclose(file);
    return digest;
}

uint64_t SizeOfFile(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

SampleRelease BuildSampleRelease(const std::string& folder, const SampleReleaseOptions& options)
{
    SampleRelease release;
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0)
        return release;
    std::vector<PlannedPackage> packages = StandardPackages(options.version);
    if (options.extraBytes > 0)
        AddExtraBytes(packages, options.extraBytes);

    std::string list;
    for (PlannedPackage& package : packages) {
        const std::string path = folder + "/" + package.component.fileName;
        bool ok = package.isPkg ? WritePkg(path, package.installLocation, package.entries, package.format)
                                : WriteTarXz(path, package.entries);
        if (!ok)
            return SampleRelease();
        if (package.component.installedSize == 0)
            package.component.installedSize = PayloadSize(package.entries);
        list += ComponentGroupText(package.component, path);
        release.components.push_back(package.component);
    }
    const std::string listPath = folder + "/orvex-" + options.version + "-linux.ini";
    if (!g_file_set_contents(listPath.c_str(), list.c_str(), static_cast<gssize>(list.size()), nullptr))
        return SampleRelease();
    release.folder = folder;
    release.componentListPath = listPath;
    return release;
}
