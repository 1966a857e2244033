#include "console/RunReport.h"

#include <json-glib/json-glib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "OrvexConfig.h"
#include "common/Options.h"
#include "install/Locations.h"
#include "install/Receipt.h"

typedef ComponentManager::Component Component;

static const char* const kWriteFailedFormat = "Unable to write the report '%s': %s\n";

// The outcomes and the component actions, as the report names them.
static const char* const kInstalled = "installed";
static const char* const kUnchanged = "unchanged";
static const char* const kDownloaded = "downloaded";
static const char* const kFailed = "failed";
static const char* const kRejected = "rejected";
static const char* const kInterrupted = "interrupted";
static const char* const kReused = "reused";
static const char* const kSkipped = "skipped";
static const char* const kNotSelected = "not_selected";

// The document's layout; a reader may rely on every field of a format it knows.
static const int kReportFormat = 1;

// Why a run or a component failed, as a program may act on it: "network"
// may pass by itself, "usage" and "checksum" need the command or the list
// mended, and so on.
static const char* const kCauseUsage = "usage";
static const char* const kCauseNetwork = "network";
static const char* const kCauseHttp = "http";
static const char* const kCauseChecksum = "checksum";
static const char* const kCauseSpace = "space";
static const char* const kCausePermission = "permission";
static const char* const kCauseBusy = "busy";
static const char* const kCauseUnsafe = "unsafe";
static const char* const kCauseLicense = "license";
static const char* const kCauseInterrupted = "interrupted";
static const char* const kCauseIo = "io";
static const char* const kWouldChange = "would_change";
static const char* const kWouldInstall = "would_install";
// The runs that work from the receipt alone.
static const char* const kVerified = "verified";
static const char* const kChanged = "changed";
static const char* const kRemoved = "removed";

struct NotedFailure {
    bool noted = false;
    FailureKind kind = FailureKind::Download;
    std::string title;
    std::string cause;
};
static NotedFailure s_failure;
static bool s_installationEnded = false;
static bool s_optionsRefused = false;
static std::string s_lastLine;
static const char* s_receiptOutcome = nullptr;

void RunReport::NoteFailure(FailureKind kind, const char* title, const char* cause)
{
    s_failure.noted = true;
    s_failure.kind = kind;
    s_failure.title = title ? title : "";
    s_failure.cause = cause ? cause : "";
}

void RunReport::NoteReceiptRun(ReceiptRunEnd end)
{
    s_receiptOutcome = end == ReceiptRunEnd::Verified ? kVerified
                       : end == ReceiptRunEnd::Changed ? kChanged
                       : end == ReceiptRunEnd::Removed ? kRemoved
                       : end == ReceiptRunEnd::WouldRemove ? kWouldChange
                                                       : kUnchanged;
}

void RunReport::NoteInstallationEnded()
{
    s_installationEnded = true;
}

void RunReport::NoteRefusedOptions()
{
    s_optionsRefused = true;
}

void RunReport::NotePrinted(const char* text)
{
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (char** line = lines; *line; ++line) {
        if (**line)
            s_lastLine = *line;
    }
}

// JSON strings are UTF-8; a file name or a server's text may not be.
static void AddText(JsonBuilder* builder, const char* member, const char* text)
{
    json_builder_set_member_name(builder, member);
    if (!text) {
        json_builder_add_null_value(builder);
        return;
    }
    g_autofree char* valid = g_utf8_make_valid(text, -1);
    json_builder_add_string_value(builder, valid);
}

// JSON numbers are read as signed 64-bit integers here and by most readers; a
// larger size (a list may declare one) is written as the largest they hold.
static void AddNumber(JsonBuilder* builder, const char* member, guint64 value)
{
    json_builder_set_member_name(builder, member);
    json_builder_add_int_value(builder, value > G_MAXINT64 ? G_MAXINT64 : static_cast<gint64>(value));
}

static void AddFlag(JsonBuilder* builder, const char* member, bool value)
{
    json_builder_set_member_name(builder, member);
    json_builder_add_boolean_value(builder, value);
}

static void AddPath(JsonBuilder* builder, const char* member, GFile* folder, const char* typed)
{
    g_autofree char* path = folder ? g_file_get_path(folder) : nullptr;
    g_autofree char* shown = path ? g_filename_display_name(path) : typed ? g_filename_display_name(typed) : nullptr;
    AddText(builder, member, shown);
}

static char* Generate(JsonBuilder* builder)
{
    JsonNode* root = json_builder_get_root(builder);
    JsonGenerator* generator = json_generator_new();
    json_generator_set_root(generator, root);
    json_generator_set_pretty(generator, TRUE);
    char* text = json_generator_to_data(generator, nullptr);
    g_object_unref(generator);
    json_node_unref(root);
    return text;
}

// The URL a component's package is fetched from: a downloaded list's entries
// are resolved against the folder of the list's URL; a local list has no
// folder on a server, so its entry is given as the list spells it. Null for
// a component without an entry.
static char* PackageUrlOf(const Component* component)
{
    const char* base = ComponentManager::ListBaseUrl();
    g_autofree char* entry = g_key_file_get_value(ComponentManager::KeyFile(), component->name, "url", nullptr);
    if (!entry || !base || !*base)
        return g_steal_pointer(&entry);
    g_autofree char* folder = g_strconcat(base, "/", nullptr);
    char* resolved = g_uri_resolve_relative(folder, entry, G_URI_FLAGS_ENCODED, nullptr);
    return resolved ? resolved : g_strdup(component->url);
}

char* RunReport::ComponentsAsJson(const std::vector<Component*>& components)
{
    JsonBuilder* builder = json_builder_new();
    json_builder_begin_array(builder);
    for (const Component* component : components) {
        json_builder_begin_object(builder);
        AddText(builder, "name", component->name);
        AddText(builder, "title", component->title);
        AddText(builder, "description", component->description);
        g_autofree char* url = PackageUrlOf(component);
        AddText(builder, "url", url);
        AddText(builder, "md5", component->md5);
        if (component->sha256)
            AddText(builder, "sha256", component->sha256);
        AddNumber(builder, "size", component->size);
        AddNumber(builder, "installed_size", component->installedSize);
        AddFlag(builder, "selected_by_default", component->install);
        AddFlag(builder, "mandatory", component->mandatory);
        AddFlag(builder, "requires_orvex", component->requiresEditor);
        json_builder_end_object(builder);
    }
    json_builder_end_array(builder);
    char* text = Generate(builder);
    g_object_unref(builder);
    return text;
}

const char* RunReport::OutcomeName(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Succeeded:
        return kInstalled;
    case RunOutcome::Failed:
        return kFailed;
    case RunOutcome::Rejected:
        return kRejected;
    case RunOutcome::Interrupted:
        return kInterrupted;
    }
    return kFailed;
}

// What a failure's text shows of its cause: the fragments of the messages of
// the download engine, the folders, the lock and the installation, and the
// system's own words for an errno. The first row that matches wins, so the
// more particular come first.
struct CauseRow {
    const char* fragment;
    const char* cause;
};
static const CauseRow kCauseRows[] = {
    {"checksum mismatch", kCauseChecksum},
    {"doesn't match expectation", kCauseChecksum},
    {"Checksum failed", kCauseChecksum},
    {"unpacks to more than its declared size", kCauseSpace},
    {"is greater than available space", kCauseSpace},
    {"a symbolic link of another user", kCauseUnsafe},
    {"Path is absolute", kCauseUnsafe},
    {"Path contains '..'", kCauseUnsafe},
    {"Cannot extract through symlink", kCauseUnsafe},
    {"was replaced during the download", kCauseUnsafe},
    {"changed while it was being installed", kCauseUnsafe},
    {"Another installation into", kCauseBusy},
    {"Unknown components requested", kCauseUsage},
    {"No components selected", kCauseUsage},
    {"would overwrite", kCauseUsage},
    {"No such user", kCauseUsage},
    {"no folder for its packages in the URL", kCauseUsage},
    {"Unable to write to download location", kCausePermission},
    {"Unable to write to install location", kCausePermission},
    {"no HTTP/1.1 status line", kCauseHttp},
    {"HTTP 206 to a request", kCauseHttp},
    {"the server offers", kCauseHttp},
    {"bytes expected", kCauseHttp},
    {"not a component list", kCauseHttp},
    {"larger than 16 MiB", kCauseHttp},
    {"Could not write", kCauseIo},
    {"Could not create a temporary file", kCauseIo},
    {"Could not move", kCauseIo},
    {"could not read", kCauseIo},
};
static const int kSpaceErrors[] = {ENOSPC, EDQUOT};
static const int kPermissionErrors[] = {EACCES, EPERM, EROFS};

static bool HasSystemText(const char* text, int error)
{
    // Causes read on after a colon, so the system's text may have lost its capital.
    const std::string words = SystemErrorText(error);
    return !words.empty() && (strstr(text, words.c_str()) || strstr(text, words.substr(1).c_str()));
}

// "HTTP 404", as the engine names a status it did not accept.
static bool HasHttpStatus(const char* text)
{
    return g_regex_match_simple("HTTP [1-5][0-9][0-9]\\b", text, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT) ||
           g_regex_match_simple("^Error [1-5][0-9][0-9] getting ", text, G_REGEX_MULTILINE, G_REGEX_MATCH_DEFAULT);
}

// A transfer's failure that no row names (a refused connection, a name
// that does not resolve, a stall, a TLS error) is the network's; any other
// failure that no row names is the system's input or output.
static const char* CauseOf(const char* text, bool transfer)
{
    for (int error : kSpaceErrors) {
        if (HasSystemText(text, error))
            return kCauseSpace;
    }
    for (int error : kPermissionErrors) {
        if (HasSystemText(text, error))
            return kCausePermission;
    }
    for (const CauseRow& row : kCauseRows) {
        if (strstr(text, row.fragment))
            return row.cause;
    }
    if (HasHttpStatus(text))
        return kCauseHttp;
    return transfer ? kCauseNetwork : kCauseIo;
}

// No list could be had: what the URLs tried said, else (a local list or
// settings file that cannot be read) the system's input or output.
static const char* CauseOfMissingList()
{
    std::string lines;
    for (const std::string& line : ComponentManager::UnusableListUrls())
        lines += line;
    return lines.empty() ? kCauseIo : CauseOf(lines.c_str(), true);
}

static const char* RunCauseOf(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Succeeded:
        return nullptr;
    case RunOutcome::Rejected:
        return kCauseLicense;
    case RunOutcome::Interrupted:
        return kCauseInterrupted;
    case RunOutcome::Failed:
        break;
    }
    if (s_optionsRefused)
        return kCauseUsage;
    if (s_failure.noted)
        return CauseOf(s_failure.cause.c_str(), s_failure.kind == FailureKind::Download);
    if (!ComponentManager::IsReady())
        return CauseOfMissingList();
    return CauseOf(s_lastLine.c_str(), false);
}

static const Component* FindByName(const std::vector<Component*>& components, const char* name)
{
    for (const Component* component : components) {
        if (g_strcmp0(component->name, name) == 0)
            return component;
    }
    return nullptr;
}

// The cause of the component's failure, or null when it did not fail. The
// failure that ended the run names its component by title only.
static const char* FailureOf(const Component* component)
{
    if (!component->failureCause.empty())
        return component->failureCause.c_str();
    const bool atHand = s_failure.kind == FailureKind::Download ? !component->downloaded
                                                                 : component->installedFiles.empty();
    if (s_failure.noted && atHand && s_failure.title == component->DisplayName())
        return s_failure.cause.c_str();
    return nullptr;
}

static const char* ActionOf(const Component* component)
{
    if (FailureOf(component))
        return kFailed;
    // A dry run that went to its end would install what is left in the list.
    if (Options::Current().dryRun)
        return s_installationEnded ? kWouldInstall : kSkipped;
    if (Options::Current().downloadOnly) {
        if (!component->downloaded)
            return kSkipped;
        return component->reused ? kReused : kDownloaded;
    }
    const bool installed = (s_installationEnded && component->downloaded) || !component->installedFiles.empty();
    if (!installed)
        return kSkipped;
    return component->reused ? kReused : kInstalled;
}

// A run that succeeded changed the install folder (or, downloading only, the
// download folder; in a dry run, would change it), or found everything in place.
static const char* SuccessName()
{
    const bool downloadOnly = Options::Current().downloadOnly;
    if (Options::Current().dryRun)
        return ComponentManager::InstallList().empty() ? kUnchanged : kWouldChange;
    const char* changedName = downloadOnly ? kDownloaded : kInstalled;
    for (const Component* component : ComponentManager::InstallList()) {
        const char* action = ActionOf(component);
        if (strcmp(action, changedName) == 0 || (!downloadOnly && strcmp(action, kReused) == 0))
            return changedName;
    }
    return kUnchanged;
}

static void AddComponent(JsonBuilder* builder, const Component* listed)
{
    const Component* selected = FindByName(ComponentManager::InstallList(), listed->name);
    const bool unchanged = !selected && FindByName(Receipt::Unchanged(), listed->name);
    const Component* component = selected ? selected : listed;
    const char* action = selected ? ActionOf(selected) : unchanged ? kUnchanged : kNotSelected;
    json_builder_begin_object(builder);
    AddText(builder, "name", component->name);
    AddText(builder, "title", component->DisplayName());
    AddText(builder, "action", action);
    if (component->sha256)
        AddText(builder, "sha256", component->sha256);
    AddNumber(builder, "bytes_downloaded", selected ? selected->bytesDownloaded : 0);
    const char* failure = selected ? FailureOf(selected) : nullptr;
    AddText(builder, "error", failure);
    AddText(builder, "cause", failure ? CauseOf(failure, selected->installedFiles.empty() && !selected->downloaded) : nullptr);
    json_builder_end_object(builder);
}

static void AddComponents(JsonBuilder* builder)
{
    json_builder_set_member_name(builder, "components");
    json_builder_begin_array(builder);
    if (ComponentManager::IsReady()) {
        for (Component* listed : ComponentManager::GetAllComponents()) {
            AddComponent(builder, listed);
            delete listed;
        }
    }
    json_builder_end_array(builder);
}

bool RunReport::Write(const char* path, RunOutcome outcome, int exitStatus)
{
    const InstallationSettings* settings = GetInstallationSettings();
    const RunOptions& options = Options::Current();
    JsonBuilder* builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "format");
    json_builder_add_int_value(builder, kReportFormat);
    const char* outcomeName = outcome == RunOutcome::Succeeded ? SuccessName() : OutcomeName(outcome);
    if (s_receiptOutcome && outcome != RunOutcome::Interrupted)
        outcomeName = s_receiptOutcome;
    AddText(builder, "outcome", outcomeName);
    json_builder_set_member_name(builder, "exit_status");
    json_builder_add_int_value(builder, exitStatus);
    AddText(builder, "cause", RunCauseOf(outcome));
    AddText(builder, "message", s_lastLine.empty() ? nullptr : s_lastLine.c_str());
    AddText(builder, "version", OrvexConfig::OrvexVersion);
    AddPath(builder, "install_location", options.downloadOnly ? nullptr : settings->installLocation,
            options.downloadOnly ? nullptr : options.installLocation);
    AddPath(builder, "download_location", settings->downloadLocation, options.downloadLocation);
    AddFlag(builder, "download_only", options.downloadOnly);
    AddComponents(builder);
    json_builder_end_object(builder);
    g_autofree char* text = Generate(builder);
    g_object_unref(builder);

    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents_full(path, text, -1, G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
        PrintMessage(kWriteFailedFormat, path, error->message);
        return false;
    }
    return true;
}

void RunReport::Reset()
{
    s_failure = NotedFailure();
    s_installationEnded = false;
    s_optionsRefused = false;
    s_lastLine.clear();
    s_receiptOutcome = nullptr;
}
