#include "console/RunReport.h"

#include <json-glib/json-glib.h>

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
static const char* const kNotSelected = "not selected";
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
                                                       : kUnchanged;
}

void RunReport::NoteInstallationEnded()
{
    s_installationEnded = true;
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

static void AddNumber(JsonBuilder* builder, const char* member, guint64 value)
{
    json_builder_set_member_name(builder, member);
    json_builder_add_int_value(builder, static_cast<gint64>(value));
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

char* RunReport::ComponentsAsJson(const std::vector<Component*>& components)
{
    JsonBuilder* builder = json_builder_new();
    json_builder_begin_array(builder);
    for (const Component* component : components) {
        json_builder_begin_object(builder);
        AddText(builder, "name", component->name);
        AddText(builder, "title", component->title);
        AddText(builder, "description", component->description);
        AddText(builder, "url", component->url);
        AddText(builder, "md5", component->md5);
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
// download folder), or found everything in place.
static const char* SuccessName()
{
    const bool downloadOnly = Options::Current().downloadOnly;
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
    AddNumber(builder, "bytes_downloaded", selected ? selected->bytesDownloaded : 0);
    AddText(builder, "error", selected ? FailureOf(selected) : nullptr);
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
    const char* outcomeName = outcome == RunOutcome::Succeeded ? SuccessName() : OutcomeName(outcome);
    if (s_receiptOutcome && outcome != RunOutcome::Interrupted)
        outcomeName = s_receiptOutcome;
    AddText(builder, "outcome", outcomeName);
    json_builder_set_member_name(builder, "exit_status");
    json_builder_add_int_value(builder, exitStatus);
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
    s_lastLine.clear();
    s_receiptOutcome = nullptr;
}
