/*
 * Builds a sample Orvex release on disk: four packages and the ini list that describes them.
 * BuildSampleRelease first plans the packages as plain data, adds generated benchmark content if
 * asked, writes the archives, and then measures the finished files for the list. Archive output
 * goes through WriteWith, which takes a fill callback and renames a partial file into place only
 * when every step succeeded. A .pkg takes two rounds: the payload archive goes to a temporary
 * file, which is then wrapped in a xar. Packages may be written on several threads, so that code
 * only reads the shared plans and keeps its own writer, generator and buffers.
 */
#include "SampleRelease.h"

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <libxml/parser.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <thread>

// kEditorScript spells this name out again, so the two have to change together.
const char* const kSampleEditorRecordVariable = "ORVEX_SAMPLE_EDITOR_RECORD";

namespace {

const size_t kCopyBlock = 65536;

// archive_write_data may take fewer bytes than offered, so the loop continues from where it
// stopped. A result of 0 counts as failure, which keeps the loop from spinning. A length of 0
// succeeds without writing.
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

// The caller frees the entry.
archive_entry* NewEntry(const std::string& path, mode_t type, int mode, la_int64_t size)
{
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, mode);
    archive_entry_set_size(entry, size);
    // A fixed time keeps the moment of the build out of the entry.
    archive_entry_set_mtime(entry, 1700000000, 0);
    return entry;
}

bool WriteEntry(archive* writer, const SampleEntry& sample)
{
    archive_entry* entry;
    // A symlink target decides first, then the directory flag; whatever is left is a regular file.
    if (!sample.symlinkTarget.empty()) {
        entry = NewEntry(sample.path, AE_IFLNK, 0777, 0);
        archive_entry_set_symlink(entry, sample.symlinkTarget.c_str());
    } else if (sample.isDirectory) {
        // A directory needs execute bits to be entered, so 0644 becomes 0755. Another mode, such
        // as 0700, is kept as given.
        entry = NewEntry(sample.path, AE_IFDIR, sample.mode == 0644 ? 0755 : sample.mode, 0);
    } else {
        entry = NewEntry(sample.path, AE_IFREG, sample.mode, static_cast<la_int64_t>(sample.contents.size()));
    }
    bool ok = archive_write_header(writer, entry) == ARCHIVE_OK;
    // Only regular files have a body after the header; links and directories were declared with
    // size 0.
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
    // The size goes into the header ahead of the data, so the source file must be complete before
    // this call and must not change during it.
    archive_entry* entry = NewEntry(name, AE_IFREG, 0644, static_cast<la_int64_t>(SizeOfFile(sourcePath)));
    bool ok = archive_write_header(writer, entry) == ARCHIVE_OK;
    std::string buffer(kCopyBlock, '\0');
    size_t got;
    while (ok && (got = fread(&buffer[0], 1, buffer.size(), source)) > 0)
        ok = WriteAll(writer, buffer.data(), got);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
    ok = ok && !ferror(source);
    fclose(source);
    archive_entry_free(entry);
    return ok;
}

enum class Container { Tar, Cpio, Xar };
enum class Filter { None, Gzip, Xz };

// Returns a configured writer that is not yet open, or null when a step fails. The caller frees
// it. Each step runs only if the one before succeeded, so a single status check at the end is
// enough.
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

// An .xz file of independent blocks, as `xz -T0 --block-size=N` writes one:
// libarchive hands over the archive uncompressed, and liblzma's threaded
// encoder compresses a block on each core at xz's default preset.
class XzBlockFile {
public:
    // Only stores the settings; the file is created in Start, when libarchive opens the writer.
    // The output buffer holds 16 * 65536 bytes, which is 1 MiB.
    XzBlockFile(const std::string& path, uint64_t blockSize)
        : m_path(path), m_blockSize(blockSize), m_out(16 * kCopyBlock)
    {
    }
    // The file is still open here only if Finish did not run. lzma_end also accepts a stream that
    // was never started, because m_stream begins zeroed.
    ~XzBlockFile()
    {
        lzma_end(&m_stream);
        if (m_file)
            fclose(m_file);
    }
    // libarchive keeps the address of this object, and the object owns an open file and an
    // encoder, so it must not be copied.
    XzBlockFile(const XzBlockFile&) = delete;
    XzBlockFile& operator=(const XzBlockFile&) = delete;

    // Becomes the writer's output; closing the writer finishes the file.
    bool OpenFor(archive* writer) { return archive_write_open(writer, this, OnOpen, OnWrite, OnClose) == ARCHIVE_OK; }

private:
    static int OnOpen(archive*, void* self)
    {
        return static_cast<XzBlockFile*>(self)->Start() ? ARCHIVE_OK : ARCHIVE_FATAL;
    }
    static la_ssize_t OnWrite(archive*, void* self, const void* data, size_t length)
    {
        // Compress either consumes the whole input or fails, so success can report the full
        // length.
        return static_cast<XzBlockFile*>(self)->Compress(data, length, LZMA_RUN) ? static_cast<la_ssize_t>(length)
                                                                                  : -1;
    }
    static int OnClose(archive*, void* self)
    {
        return static_cast<XzBlockFile*>(self)->Finish() ? ARCHIVE_OK : ARCHIVE_FATAL;
    }

    bool Start()
    {
        lzma_mt options = {};
        // lzma_cputhreads returns 0 when the number of cores is unknown, but the encoder needs at
        // least one thread.
        options.threads = std::max<uint32_t>(1, lzma_cputhreads());
        options.block_size = m_blockSize;
        options.preset = LZMA_PRESET_DEFAULT;
        options.check = LZMA_CHECK_CRC64;
        m_file = fopen(m_path.c_str(), "wb");
        // If the encoder cannot be set up, the opened file stays in m_file and the destructor
        // closes it.
        return m_file && lzma_stream_encoder_mt(&m_stream, &options) == LZMA_OK;
    }

    // Feeds one piece of input and writes out whatever the encoder yields. LZMA_RUN is done once
    // the input is used up, while LZMA_FINISH carries on until LZMA_STREAM_END, because the
    // threads may still hold many buffers of finished data.
    bool Compress(const void* data, size_t length, lzma_action action)
    {
        m_stream.next_in = static_cast<const uint8_t*>(data);
        m_stream.avail_in = length;
        for (;;) {
            m_stream.next_out = m_out.data();
            m_stream.avail_out = m_out.size();
            const lzma_ret status = lzma_code(&m_stream, action);
            const size_t produced = m_out.size() - m_stream.avail_out;
            // A short write, for example on a full disk, ends the compression.
            if (produced > 0 && fwrite(m_out.data(), 1, produced, m_file) != produced)
                return false;
            if (status == LZMA_STREAM_END)
                return true;
            if (status != LZMA_OK)
                return false;
            // Output may still sit inside the encoder at this point; later calls or the one from
            // Finish collect it.
            if (action == LZMA_RUN && m_stream.avail_in == 0)
                return true;
        }
    }

    bool Finish()
    {
        if (!m_file)
            return false;
        const bool compressed = Compress(nullptr, 0, LZMA_FINISH);
        // fclose flushes the last buffered bytes, so its result counts as well. The file is closed
        // even when the compression failed.
        const bool closed = fclose(m_file) == 0;
        // Keeps the destructor from closing the same file again.
        m_file = nullptr;
        return compressed && closed;
    }

    std::string m_path;
    uint64_t m_blockSize;
    std::vector<uint8_t> m_out;
    FILE* m_file = nullptr;
    lzma_stream m_stream{};
};

// xzBlockSize > 0 writes an xz filter's output as blocks of that size instead of one.
template <typename Fill>
bool WriteWith(const std::string& archivePath, Container container, Filter filter, Fill fill,
               uint64_t xzBlockSize = 0)
{
    // The block writer compresses by itself, so libarchive is given no filter in that case;
    // otherwise the data would be compressed twice.
    const bool inBlocks = filter == Filter::Xz && xzBlockSize > 0;
    archive* writer = NewWriter(container, inBlocks ? Filter::None : filter);
    if (!writer)
        return false;
    const std::string partial = archivePath + ".partial";
    std::unique_ptr<XzBlockFile> blockFile;
    bool ok;
    if (inBlocks) {
        // Unpadded as under libarchive's own filters, so both hold the same archive.
        blockFile = std::make_unique<XzBlockFile>(partial, xzBlockSize);
        ok = archive_write_set_bytes_in_last_block(writer, 1) == ARCHIVE_OK && blockFile->OpenFor(writer);
    } else {
        ok = archive_write_open_filename(writer, partial.c_str()) == ARCHIVE_OK;
    }
    ok = ok && fill(writer);
    // Closing stands on the left so that it runs even after a failed fill. It writes the end of
    // the archive, and a failure there makes the whole result false.
    ok = (archive_write_close(writer) == ARCHIVE_OK) && ok;
    archive_write_free(writer);
    // The writer holds a pointer to the block file, so it is freed first. The block file goes
    // before the rename, which then acts on a closed file.
    blockFile.reset();
    // Until this rename an earlier archive under the final name stays untouched; on failure only
    // the partial file is removed.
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

// Benchmark content: files that compress with xz about as an editor's own
// files do (source text, structured binary, already compressed blobs), made
// from fixed seeds so every build of a release is alike.

// splitmix64: fast, and plenty for shaping test data.
class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    // The arithmetic is unsigned, so overflow wraps by definition. The seed alone fixes the whole
    // sequence.
    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // The bound must not be 0, as it is a divisor.
    uint64_t Below(uint64_t bound) { return Next() % bound; }
    // In [low, high), skewed towards low: many small files, a few big ones.
    uint64_t SizeBetween(uint64_t low, uint64_t high)
    {
        // The cube of a number from 0 to 63 gives the skew. With low 2048 and high 163840, a span
        // of 32 adds 161792 / 8 = 20224 and gives 22272, so half the draws stay below an eighth of
        // the range. Even 63 stays short of high.
        const uint64_t span = Below(64);
        return low + (high - low) * span * span * span / (64 * 64 * 64);
    }

private:
    uint64_t m_state;
};

enum class ContentKind { Source, Records, Blob };

// Only the plan of a file. Its bytes are made from the seed when it is written, so a plan for many
// gigabytes stays small.
struct GeneratedFile {
    std::string path;
    ContentKind kind;
    uint64_t size;
    uint64_t seed;
};

// Share of the bytes of each kind, and the size range of one file of it.
struct KindPlan {
    ContentKind kind;
    // Indexed by the numeric value of SampleContent. Each column of kKindPlans adds up to 100.
    unsigned percent[2]; // for each SampleContent
    uint64_t smallest;
    uint64_t largest;
    const char* folder;
    const char* extension;
};

// Shares chosen so a package compresses about fourfold at xz's default preset
// (SourceHeavy), or about 1.7-fold (AssetHeavy).
const KindPlan kKindPlans[] = {
    {ContentKind::Source, {50, 28}, 2 * 1024, 160 * 1024, "Scripts", ".cs"},
    {ContentKind::Records, {40, 23}, 32 * 1024, 2 * 1024 * 1024, "Meshes", ".mesh"},
    {ContentKind::Blob, {10, 49}, 64 * 1024, 4 * 1024 * 1024, "Textures", ".tex"},
};

const size_t kFilesPerFolder = 64;

// The prefix must bring its own trailing slash. With the Source plan, index 130 gives
// Scripts/002/file00130.cs, since 130 / 64 is 2.
std::string GeneratedPath(const std::string& prefix, const KindPlan& plan, size_t index)
{
    char name[64];
    g_snprintf(name, sizeof name, "%s/%03zu/file%05zu%s", plan.folder, index / kFilesPerFolder, index, plan.extension);
    return prefix + name;
}

std::vector<GeneratedFile> PlanContent(const std::string& prefix, uint64_t bytes, SampleContent content,
                                       uint64_t seed)
{
    std::vector<GeneratedFile> files;
    Random random(seed);
    uint64_t assigned = 0;
    for (const KindPlan& plan : kKindPlans) {
        const bool last = &plan == &kKindPlans[G_N_ELEMENTS(kKindPlans) - 1];
        // The last kind takes what is left, so rounding loses no bytes: 101 bytes at 50, 40 and 10
        // percent become 50, 40 and 11.
        uint64_t left = last ? bytes - assigned : bytes * plan.percent[static_cast<int>(content)] / 100;
        assigned += left;
        for (size_t index = 0; left > 0; ++index) {
            // The last file of a kind is cut to the remaining bytes and can be smaller than the
            // plan's smallest size. Since that smallest size is above 0, each turn makes progress.
            const uint64_t size = std::min(left, random.SizeBetween(plan.smallest, plan.largest));
            files.push_back({GeneratedPath(prefix, plan, index), plan.kind, size, random.Next()});
            left -= size;
        }
    }
    return files;
}

// Exactly fileCount files of about bytes / fileCount each, the kinds in their
// shares of the count, for releases of many small files.
std::vector<GeneratedFile> PlanCountedContent(const std::string& prefix, uint64_t bytes, uint64_t fileCount,
                                              SampleContent content, uint64_t seed)
{
    std::vector<GeneratedFile> files;
    // Without this check the divisions by fileCount below would divide by zero.
    if (fileCount == 0)
        return files;
    Random random(seed);
    uint64_t planned = 0;
    for (const KindPlan& plan : kKindPlans) {
        const bool last = &plan == &kKindPlans[G_N_ELEMENTS(kKindPlans) - 1];
        // The last kind again takes the rest: 7 files at 50, 40 and 10 percent become 3, 2 and 2.
        const uint64_t count = last ? fileCount - planned : fileCount * plan.percent[static_cast<int>(content)] / 100;
        for (size_t index = 0; index < count; ++index, ++planned) {
            // The remainder is spread over the first files, one byte each: 10 bytes in 4 files
            // make 3, 3, 2 and 2. The counter planned runs on across the kinds, so the sizes add
            // up to bytes exactly.
            const uint64_t size = bytes / fileCount + (planned < bytes % fileCount ? 1 : 0);
            files.push_back({GeneratedPath(prefix, plan, index), plan.kind, size, random.Next()});
        }
    }
    return files;
}

// A package's own vocabulary: identifiers recur across its files, as they do
// across a code base, and common ones far more often than rare ones.
class Vocabulary {
public:
    explicit Vocabulary(uint64_t seed)
    {
        static const char* const kSyllables[] = {"ab", "an", "ar", "be", "ca", "co", "de", "di", "el", "en",
                                                 "er", "fa", "ge", "in", "is", "ka", "lo", "ma", "me", "mi",
                                                 "na", "ne", "no", "or", "pa", "po", "ra", "re", "ri", "sa",
                                                 "se", "ta", "te", "ti", "to", "un", "va", "ve", "xo", "zu"};
        Random random(seed);
        // A word can come up twice. That is harmless, as words are picked by position.
        while (m_words.size() < kWordCount) {
            std::string word;
            const uint64_t syllables = 1 + random.Below(4);
            for (uint64_t i = 0; i < syllables; ++i) {
                word += kSyllables[random.Below(G_N_ELEMENTS(kSyllables))];
                // Each syllable in the table has two letters, so size() - 2 is the first letter of
                // the one just added. From the second syllable on it may become a capital, as in
                // "orVe". A syllable of another length would break this.
                if (i > 0 && random.Below(2) == 0)
                    word[word.size() - 2] = g_ascii_toupper(word[word.size() - 2]);
            }
            m_words.push_back(word);
        }
        // Zipf's law through a lookup table: word k is drawn about 1/k as often as the first.
        double total = 0;
        for (size_t k = 1; k <= kWordCount; ++k)
            total += 1.0 / static_cast<double>(k);
        size_t k = 0;
        // The share of all draws that the words up to k cover together; k moves on when a slot
        // lies beyond it.
        double reach = 1.0 / total;
        for (size_t slot = 0; slot < kTableSize; ++slot) {
            // The bound on k keeps rounding in reach from running past the last word. The total is
            // about 8.58 for 3000 words, so the first word gets about 7600 of the 65536 slots and
            // the second about half as many.
            while (k + 1 < kWordCount && static_cast<double>(slot) / kTableSize > reach)
                reach += 1.0 / (static_cast<double>(++k + 1) * total);
            m_table[slot] = static_cast<uint16_t>(k);
        }
    }
    // Draws from the caller's generator and changes nothing in the vocabulary itself.
    const std::string& Pick(Random& random) const { return m_words[m_table[random.Below(kTableSize)]]; }

private:
    static const size_t kWordCount = 3000;
    static const size_t kTableSize = 1 << 16;
    std::vector<std::string> m_words;
    // The table alone takes 128 KiB, so WriteGenerated keeps the object on the heap. An entry is a
    // word index below 3000 and fits 16 bits.
    uint16_t m_table[kTableSize];
};

// Adds one line in one of five forms. The caller keeps depth between calls, so braces open and
// close across lines. A closing brace with nothing open, or an opening one at depth 6, falls
// through to the call form.
void AppendSourceLine(std::string& text, Random& random, const Vocabulary& words, int& depth)
{
    const uint64_t form = random.Below(10);
    const bool closes = form == 1 && depth > 0;
    // A closing brace stands one level further out than the lines it closes: at depth 2 it gets 4
    // spaces.
    text.append(static_cast<size_t>(depth - (closes ? 1 : 0)) * 4, ' ');
    if (form == 0) {
        text += "//";
        for (uint64_t i = 3 + random.Below(10); i > 0; --i)
            text += " " + words.Pick(random);
    } else if (closes) {
        text += "}";
        --depth;
    } else if (form == 2 && depth < 6) {
        text += "if (" + words.Pick(random) + " == " + words.Pick(random) + ") {";
        ++depth;
    } else if (form == 3) {
        text += "var " + words.Pick(random) + " = " + std::to_string(random.Below(100000)) + ";";
    } else {
        text += (random.Below(3) == 0 ? "return " : "") + words.Pick(random) + "." + words.Pick(random) + "(";
        // Counts down, so i is 1 for the last argument, which gets no comma. There can be no
        // arguments at all.
        for (uint64_t i = random.Below(4); i > 0; --i)
            text += words.Pick(random) + (i > 1 ? ", " : "");
        text += ");";
    }
    text += "\n";
}

// Vertex-like records: counters, a few flag values, coordinates that drift
// with noise in their low bits, colours from a palette.
void AppendRecord(std::string& data, Random& random, uint32_t index, float& position)
{
    // The fields add up to 32 bytes and leave no gaps in the usual layout, so appending the raw
    // struct copies no unset padding.
    struct Record {
        uint32_t index;
        uint16_t type;
        uint16_t flags;
        float x, y, z, u, v;
        uint32_t colour;
    } record;
    static const uint32_t kPalette[] = {0xff202020, 0xff808080, 0xffc04040, 0xff40c040, 0xff4040c0, 0xffffffff};
    position += 0.125f;
    // Changes only the low 12 bits of the float, which moves a value near 1 by less than 0.0005.
    // memcpy reaches the bits without breaking the aliasing rules.
    auto noisy = [&](float value) {
        uint32_t bits;
        memcpy(&bits, &value, sizeof bits);
        bits ^= static_cast<uint32_t>(random.Below(1 << 12));
        memcpy(&value, &bits, sizeof bits);
        return value;
    };
    record.index = index;
    record.type = static_cast<uint16_t>(random.Below(4));
    record.flags = static_cast<uint16_t>(random.Below(8) == 0 ? 0x10 : 0);
    record.x = noisy(position);
    // The grid values follow from the index: record 300 gets y near 44, z 0, u 44/256 and v 1/256.
    record.y = noisy(static_cast<float>(index % 64));
    record.z = static_cast<float>(index / 4096);
    record.u = static_cast<float>(index % 256) / 256.0f;
    record.v = static_cast<float>((index / 256) % 256) / 256.0f;
    record.colour = kPalette[random.Below(G_N_ELEMENTS(kPalette))];
    data.append(reinterpret_cast<const char*>(&record), sizeof record);
}

void FillContent(std::string& data, const GeneratedFile& file, const Vocabulary& words)
{
    // Each file starts from its own seed, so its contents do not depend on the files written
    // before it.
    Random random(file.seed);
    data.clear();
    if (file.kind == ContentKind::Source) {
        int depth = 0;
        // Whole lines are added until the size is reached or passed; the resize at the end cuts
        // the surplus, possibly in the middle of a line.
        while (data.size() < file.size)
            AppendSourceLine(data, random, words, depth);
    } else if (file.kind == ContentKind::Records) {
        data = "ORVXMESH";
        float position = 0;
        // For a size of 100, the 8 header bytes and three records of 32 make 104, which the final
        // resize cuts to 100.
        for (uint32_t index = 0; data.size() < file.size; ++index)
            AppendRecord(data, random, index, position);
    } else {
        // The loop writes 8 bytes at a time, and the extra room holds the last write when the size
        // is no multiple of 8. For size 13 the writes end at byte 16 of 21.
        data.resize(file.size + 8);
        for (uint64_t i = 0; i < file.size; i += 8) {
            const uint64_t value = random.Next();
            memcpy(&data[i], &value, sizeof value);
        }
    }
    data.resize(file.size);
}

// One file at a time, so a package of any size costs only its largest file in memory.
bool WriteGenerated(archive* writer, const std::vector<GeneratedFile>& files, uint64_t vocabularySeed)
{
    // Without generated files there is no need to build the vocabulary.
    if (files.empty())
        return true;
    auto words = std::make_unique<Vocabulary>(vocabularySeed);
    // The buffer is reused from file to file.
    std::string data;
    bool ok = true;
    for (size_t i = 0; ok && i < files.size(); ++i) {
        FillContent(data, files[i], *words);
        archive_entry* entry = NewEntry(files[i].path, AE_IFREG, 0644, static_cast<la_int64_t>(data.size()));
        ok = archive_write_header(writer, entry) == ARCHIVE_OK && WriteAll(writer, data.data(), data.size());
        archive_entry_free(entry);
    }
    return ok;
}

std::string PackageInfoText(const std::string& installLocation)
{
    std::string location;
    // An empty location leaves the attribute out instead of writing an empty one.
    if (!installLocation.empty())
        location = " install-location=\"" + installLocation + "\"";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<pkg-info format-version=\"2\" identifier=\"com.orvex.sample\" version=\"1.0\"" +
           location + " auth=\"root\">\n"
           "    <payload numberOfFiles=\"1\" installKBytes=\"1\"/>\n"
           "</pkg-info>\n";
}

uint64_t PayloadSize(const std::vector<SampleEntry>& entries)
{
    uint64_t total = 0;
    for (const SampleEntry& entry : entries)
        total += entry.contents.size();
    return total;
}

// The record begins with the working directory and has one line per argument; each start
// overwrites it. If the variable is not set, the script just succeeds.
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
    // Used for .pkg payloads only; a package that is not a .pkg is written as tar with xz whatever
    // stands here.
    PayloadFormat format = PayloadFormat::CpioGzip;
    std::vector<SampleEntry> entries;
    // Benchmark content, written after the entries into contentFolder: each
    // package has a folder of its own, as the Documentation payload lands in
    // the editor's Data folder too.
    std::string contentFolder;
    // Stays empty for the small sample, and WriteGenerated then adds nothing.
    std::vector<GeneratedFile> generated;
    uint64_t vocabularySeed = 0;
};

// The four packages use a different payload format each, so a sample release covers tar and cpio
// with both gzip and xz. Their order here is also their order in the component list.
std::vector<PlannedPackage> StandardPackages(const std::string& version)
{
    // Sized up front: the references taken below would dangle if the vector grew.
    std::vector<PlannedPackage> packages(4);

    PlannedPackage& editor = packages[0];
    editor.component = {"Orvex", "Orvex Editor", "The Orvex editor " + version, "Orvex-" + version + ".tar.xz",
                        true, false, false, 0};
    // Resources has no directory entry of its own, so whoever unpacks this has to create missing
    // parent folders.
    editor.entries = {
        {"Editor", "", 0755, true, ""},
        {"Editor/Orvex", kEditorScript, 0755, false, ""},
        {"Editor/Data", "", 0755, true, ""},
        {"Editor/Data/Resources/version.txt", version + "\n", 0644, false, ""},
        {"Editor/Data/Resources/startup.txt", "Welcome to Orvex\n", 0644, false, ""},
    };
    editor.contentFolder = "Editor/Data/Content/";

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
    linuxSupport.contentFolder = "./Variations/linux64/Data/";

    PlannedPackage& samples = packages[2];
    samples.component = {"Samples", "Sample Projects", "Example projects to start from",
                         "OrvexSamples-" + version + ".pkg", false, false, false, 0};
    samples.isPkg = true;
    samples.installLocation = "/Users/Shared/Orvex/Samples";
    samples.format = PayloadFormat::TarGzip;
    samples.entries = {
        {"./Starter/Assets/scene.txt", "a starter scene\n", 0644, false, ""},
    };
    samples.contentFolder = "./Starter/Assets/";

    PlannedPackage& documentation = packages[3];
    documentation.component = {"Documentation", "Documentation", "The manual and the scripting reference",
                               "OrvexDocumentation-" + version + ".pkg", true, false, false, 0};
    documentation.isPkg = true;
    documentation.installLocation = "/Applications/Orvex/Documentation";
    documentation.format = PayloadFormat::CpioXz;
    documentation.entries = {
        {"./Documentation/index.html", "<html><body>Orvex manual</body></html>\n", 0644, false, ""},
    };
    documentation.contentFolder = "./Documentation/";
    return packages;
}

// Benchmark releases: every payload is a tar with xz at its default preset, so
// tar -xJf can unpack it too, and the extra bytes are shared out evenly.
void AddExtraBytes(std::vector<PlannedPackage>& packages, const SampleReleaseOptions& options)
{
    // Integer division drops a remainder, which the first package takes below: 10 bytes over 4
    // packages become 4, 2, 2 and 2.
    const uint64_t share = options.extraBytes / packages.size();
    const uint64_t fileShare = options.fileCount / packages.size();
    // Content seeds are odd and vocabulary seeds even, so no two are equal: the first package uses
    // 1 and 2, the fourth 7 and 8.
    for (size_t i = 0; i < packages.size(); ++i) {
        PlannedPackage& package = packages[i];
        const uint64_t bytes = share + (i == 0 ? options.extraBytes % packages.size() : 0);
        const uint64_t files = fileShare + (i == 0 ? options.fileCount % packages.size() : 0);
        package.generated =
            options.fileCount > 0
                ? PlanCountedContent(package.contentFolder, bytes, files, options.content, 2 * i + 1)
                : PlanContent(package.contentFolder, bytes, options.content, 2 * i + 1);
        package.vocabularySeed = 2 * i + 2;
        package.format = PayloadFormat::TarXz;
    }
}

// Counts the bytes of the file contents only, without directories or the rounding of a file
// system.
uint64_t InstalledSize(const PlannedPackage& package)
{
    uint64_t total = PayloadSize(package.entries);
    for (const GeneratedFile& file : package.generated)
        total += file.size;
    return total;
}

// Splits the format into container and filter. The block size has an effect only with an xz
// format.
template <typename Fill>
bool WriteArchiveWith(const std::string& archivePath, PayloadFormat format, Fill fill, uint64_t xzBlockSize = 0)
{
    const bool tar = format == PayloadFormat::TarGzip || format == PayloadFormat::TarXz;
    const bool xz = format == PayloadFormat::CpioXz || format == PayloadFormat::TarXz;
    return WriteWith(archivePath, tar ? Container::Tar : Container::Cpio, xz ? Filter::Xz : Filter::Gzip, fill,
                     xzBlockSize);
}

template <typename Fill>
bool WritePkgWith(const std::string& pkgPath, const std::string& installLocation, PayloadFormat format, Fill fill,
                  uint64_t xzBlockSize = 0)
{
    // The payload goes to a file of its own first, since its size must be known before its header
    // in the xar is written.
    const std::string payloadPath = pkgPath + ".payload";
    if (!WriteArchiveWith(payloadPath, format, fill, xzBlockSize))
        return false;
    const std::string info = PackageInfoText(installLocation);
    // The payload is stored as one opaque entry after PackageInfo.
    bool ok = WriteWith(pkgPath, Container::Xar, Filter::None, [&](archive* writer) {
        return WriteEntry(writer, {"PackageInfo", info, 0644, false, ""}) &&
               WriteFileEntry(writer, "Payload", payloadPath);
    });
    // Removed whether or not the xar was written. If the payload itself failed, WriteWith has
    // already cleaned up.
    g_unlink(payloadPath.c_str());
    return ok;
}

bool WritePlannedPackage(const std::string& path, const PlannedPackage& package, uint64_t xzBlockSize)
{
    // The fixed entries come first and the generated files after them. The lambda refers to
    // package and is used only within this call.
    auto fill = [&](archive* writer) {
        return WriteEntries(writer, package.entries) &&
               WriteGenerated(writer, package.generated, package.vocabularySeed);
    };
    return package.isPkg ? WritePkgWith(path, package.installLocation, package.format, fill, xzBlockSize)
                         : WriteArchiveWith(path, PayloadFormat::TarXz, fill, xzBlockSize);
}

// xz at its default preset dominates a benchmark release's build, so its
// packages are written side by side (unless each is compressed on every core
// already); the small sample is written in order. libxml2, which writes a
// .pkg's table of contents, must be set up on one thread before others use it.
bool WritePlannedPackages(const std::string& folder, const std::vector<PlannedPackage>& packages, bool inParallel,
                          uint64_t xzBlockSize)
{
    xmlInitParser();
    // Deliberately not vector<bool>, which packs its elements into shared words: threads writing
    // neighbouring results would then race. Each char is a memory location of its own.
    std::vector<char> written(packages.size(), 0);
    auto writeOne = [&](size_t i) {
        written[i] = WritePlannedPackage(folder + "/" + packages[i].component.fileName, packages[i], xzBlockSize);
    };
    if (inParallel) {
        std::vector<std::thread> writers;
        for (size_t i = 0; i < packages.size(); ++i)
            writers.emplace_back(writeOne, i);
        // The threads refer to local variables here, so each must be joined before the results are
        // read and the function returns.
        for (std::thread& writer : writers)
            writer.join();
    } else {
        for (size_t i = 0; i < packages.size(); ++i)
            writeOne(i);
    }
    // One failed package does not stop the others; the failure only shows in the combined result.
    return std::all_of(written.begin(), written.end(), [](char ok) { return ok != 0; });
}

// The package must be finished before this call, because its digests and size are read from the
// file on disk. The temporary strings live until g_strdup_printf has returned, so their c_str()
// pointers hold.
std::string ComponentGroupText(const SampleComponent& component, const std::string& packagePath)
{
    auto flag = [](bool value) { return value ? "true" : "false"; };
    char* text = g_strdup_printf("[%s]\ntitle=%s\ndescription=%s\nurl=%s\nmd5=%s\nsha256=%s\nsize=%llu\ninstalledsize=%llu\n"
                                 "install=%s\nmandatory=%s\nrequires_orvex=%s\n\n",
                                 component.group.c_str(), component.title.c_str(), component.description.c_str(),
                                 component.fileName.c_str(), Md5OfFile(packagePath).c_str(),
                                 Sha256OfFile(packagePath).c_str(),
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
    // The lambda refers to entries, which is enough because the archive is complete when the call
    // returns.
    return WriteArchiveWith(archivePath, format, [&](archive* writer) { return WriteEntries(writer, entries); });
}

bool WritePkg(const std::string& pkgPath, const std::string& installLocation,
              const std::vector<SampleEntry>& payload, PayloadFormat format)
{
    return WritePkgWith(pkgPath, installLocation, format,
                        [&](archive* writer) { return WriteEntries(writer, payload); });
}

// Writes the given entries as they are and adds no PackageInfo or Payload, unlike WritePkg.
bool WriteXar(const std::string& xarPath, const std::vector<SampleEntry>& entries)
{
    return WriteWith(xarPath, Container::Xar, Filter::None,
                     [&](archive* writer) { return WriteEntries(writer, entries); });
}

// Reads in blocks, so the file size does not matter for memory. An empty result means that the
// file could not be opened or read; an empty file still has a proper digest.
static std::string DigestOfFile(const std::string& path, GChecksumType type)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return std::string();
    GChecksum* checksum = g_checksum_new(type);
    std::string buffer(kCopyBlock, '\0');
    size_t got;
    while ((got = fread(&buffer[0], 1, buffer.size(), file)) > 0)
        g_checksum_update(checksum, reinterpret_cast<const guchar*>(buffer.data()), got);
    // The string belongs to the checksum, so it is copied before the checksum is freed.
    std::string digest = ferror(file) ? std::string() : g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    fclose(file);
    return digest;
}

std::string Md5OfFile(const std::string& path)
{
    return DigestOfFile(path, G_CHECKSUM_MD5);
}

std::string Sha256OfFile(const std::string& path)
{
    return DigestOfFile(path, G_CHECKSUM_SHA256);
}

// Gives 0 when stat fails, so a missing file cannot be told from an empty one here.
uint64_t SizeOfFile(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// On failure the result is a default SampleRelease. The folder and list path are set only at the
// very end, but packages already written stay on disk.
SampleRelease BuildSampleRelease(const std::string& folder, const SampleReleaseOptions& options)
{
    SampleRelease release;
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0)
        return release;
    std::vector<PlannedPackage> packages = StandardPackages(options.version);
    if (options.extraBytes > 0)
        AddExtraBytes(packages, options);

    // With a block size set, each package already keeps all cores busy, so the packages then
    // follow one another.
    const bool inParallel = options.extraBytes > 0 && options.xzBlockSize == 0;
    if (!WritePlannedPackages(folder, packages, inParallel, options.xzBlockSize))
        return SampleRelease();

    std::string list;
    for (PlannedPackage& package : packages) {
        const std::string path = folder + "/" + package.component.fileName;
        // 0 stands for a size not yet known; it is worked out from the plan, not from the archive.
        if (package.component.installedSize == 0)
            package.component.installedSize = InstalledSize(package);
        list += ComponentGroupText(package.component, path);
        // Copied after the installed size is filled in, so the caller sees the same value as the
        // list.
        release.components.push_back(package.component);
    }
    const std::string listPath = folder + "/orvex-" + options.version + "-linux.ini";
    // The list comes after all packages, as it holds the digests of the finished files.
    if (!g_file_set_contents(listPath.c_str(), list.c_str(), static_cast<gssize>(list.size()), nullptr))
        return SampleRelease();
    release.folder = folder;
    release.componentListPath = listPath;
    return release;
}
