// Entry point: decides the run mode, parses and checks the options, then runs
// the wizard, the component listing or an unattended installation.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/Lifecycle.h"
#include "app/WizardLoader.h"
#include "OrvexConfig.h"
#include "catalogue/ComponentManager.h"
#include "catalogue/ListSignature.h"
#include "common/Interruption.h"
#include "common/MainLoop.h"
#include "common/Options.h"
#include "common/RunOutput.h"
#include "console/ConsoleOutput.h"
#include "console/LicensePrompt.h"
#include "console/ReportLocation.h"
#include "console/RunReport.h"
#include "console/ShellWord.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "install/InstallLock.h"
#include "install/Locations.h"
#include "install/Receipt.h"
#include "install/ReceiptModes.h"
#include "install/StreamingInstall.h"

static const char* const kLicenseAccepted = "License accepted with --accept-license\n";
static const char* const kLicenseRejected = "License agreement rejected, quitting\n";
static const char* const kUnknownComponents = "Unknown components requested, aborting\n";
static const char* const kDidYouMeanFormat = "Did you mean '%s'?\n";
static const char* const kNothingSelected = "No components selected. See --help.\n";
static const char* const kBeginningFormat =
    "\nBeginning unattended installation to '%s', downloading packages to '%s'\n";
static const char* const kBeginningDownloadOnlyFormat = "\nBeginning unattended download of packages to '%s'\n";
static const char* const kSucceededFormat = "Installation succeeded! Run 'cd %s; ./Orvex'\n";
static const char* const kDownloadSucceededFormat = "Download succeeded! The packages are in '%s'\n";
static const char* const kNeedsInstallLocation = "Error: Unattended installations must provide install location\n";
static const char* const kDownloadOnlyNeedsFolder =
    "Error: --download-only requires a download location (--download-location)\n";
static const char* const kListsNotVerified = "Component lists are not verified: no signing key is trusted\n";
static const char* const kJsonNeedsList = "Error: --json is only for --list-components\n";
static const char* const kConsoleOnlyWarning =
    "Warning: accept-license, download-only, reinstall and report are only for unattended builds\n";
static const char* const kNoDisplay =
    "GTK cannot open DISPLAY. Are you trying to run --unattended or --list-components?\n";
static const char* const kVersionFormat = "OrvexSetup %s\n";
static const char* const kUnknownOptionFormat = "Unknown option %s (see --help)\n";
static const char* const kWouldInstallFormat = "Would install %s\n";
static const char* const kDryRunNeedsUnattended = "Error: --dry-run is only for unattended runs (--unattended)\n";
static const char* const kDryRunDownloadsNothing = "Error: --dry-run downloads nothing; leave out --download-only\n";
static const char* const kDryRunSavesNothing =
    "Error: --dry-run writes nothing but the report; leave out --save-component-list\n";
static const char* const kRepairUninstallNeedUnattended = "Error: --repair and --uninstall are only for unattended runs\n";

// Loaded for a wizard run only; console runs never map the toolkit.
static WizardModule s_wizard;

static const char* const kNoNullDeviceFormat = "Unable to open /dev/null for a closed standard descriptor: %s\n";

// A standard descriptor the caller closed (`<&-`, a daemon's start) would be
// the next file the run opens: the license would be read from it, the output
// written into it. /dev/null takes its place, so a closed input reads as an
// empty one. open returns the lowest free number, which is the closed one.
static bool OpenClosedStandardDescriptors()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY) == -1) {
            // Whatever is left of the output says why.
            dprintf(STDERR_FILENO, kNoNullDeviceFormat, strerror(errno));
            return false;
        }
    }
    return true;
}

// Console use, listing, the help text and the version must never need a
// display or even the toolkit, so these whole arguments are recognised before
// GTK is loaded.
static gboolean IsConsoleRun(int argc, char** argv)
{
    static const char* const consoleArguments[] = {"--unattended", "-u", "--list-components", "-L", "--help",
                                                   "--version", "--verify"};
    for (int i = 0; i < argc; ++i) {
        for (const char* argument : consoleArguments) {
            if (strcmp(argv[i], argument) == 0)
                return TRUE;
        }
    }
    return FALSE;
}

// The display is opened only once the command line is known to be sound, so
// that a mistyped option is named even where there is no display.
static bool StartWizardToolkit(int* argc, char*** argv)
{
    if (s_wizard.initialize(argc, argv))
        return true;
    PrintMessage("%s", kNoDisplay);
    return false;
}

// Paths are file names, not text: they reach the system as given, whatever the
// locale (a cron job or a container runs in the C locale). What the parser
// does not know stays in argv for RefuseLeftOverArguments, so that it is named
// the same way whether it is an option or not, and before any display is
// needed; GTK's own options are known in wizard mode, where its group is added.
static bool ParseOptions(int* argc, char*** argv, RunOptions& options, gboolean* versionWanted)
{
    const GOptionEntry entries[] = {
        {"inifile", 'i', 0, G_OPTION_ARG_FILENAME, &options.inifile, "Use local ini file FILE", "FILE"},
        {"unattended", 'u', 0, G_OPTION_ARG_NONE, &options.unattended, "Perform unattended install", nullptr},
        {"list-components", 'L', 0, G_OPTION_ARG_NONE, &options.listComponents,
         "List available components to install", nullptr},
        {"install-location", 'l', 0, G_OPTION_ARG_FILENAME, &options.installLocation,
         "Use install location LOCATION in unattended mode", "LOCATION"},
        {"download-location", 'd', 0, G_OPTION_ARG_FILENAME, &options.downloadLocation,
         "Use download location LOCATION in unattended mode", "LOCATION"},
        {"components", 'c', 0, G_OPTION_ARG_STRING, &options.componentNames,
         "Install comma separated list of components", "COMPONENTS"},
        {"save-component-list", 0, 0, G_OPTION_ARG_FILENAME, &options.componentListSaveLocation,
         "Save component list to FILE", "FILE"},
        {"use-component-list", 0, 0, G_OPTION_ARG_FILENAME, &options.componentListLoadLocation,
         "Use component list from FILE", "FILE"},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &options.verbose, "Print verbose output", nullptr},
        {"accept-license", 0, 0, G_OPTION_ARG_NONE, &options.acceptLicense,
         "Accept the license agreement without showing it in unattended mode", nullptr},
        {"download-only", 0, 0, G_OPTION_ARG_NONE, &options.downloadOnly,
         "Download and verify the packages into the download location, install nothing", nullptr},
        {"dry-run", 0, 0, G_OPTION_ARG_NONE, &options.dryRun,
         "Say what the unattended run would do, download and change nothing", nullptr},
        {"reinstall", 0, 0, G_OPTION_ARG_NONE, &options.reinstall,
         "Install the components again even when the install location has them", nullptr},
        {"report", 0, 0, G_OPTION_ARG_FILENAME, &options.reportLocation,
         "Write a JSON report of the unattended run to FILE", "FILE"},
        {"verify", 0, 0, G_OPTION_ARG_NONE, &options.verify,
         "Compare every installed file in the install location with its receipt, change nothing", nullptr},
        {"repair", 0, 0, G_OPTION_ARG_NONE, &options.repair,
         "Install again every component with a changed or missing file in unattended mode", nullptr},
        {"uninstall", 0, 0, G_OPTION_ARG_NONE, &options.uninstall,
         "Remove the installed files of the components (all by default) in unattended mode, keep changed ones",
         nullptr},
        {"trusted-key", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &options.trustedKeys,
         "Trust the minisign public key in FILE for component lists (repeatable)", "FILE"},
        {"allow-unsigned", 0, 0, G_OPTION_ARG_NONE, &options.allowUnsigned,
         "Use the local component list of --use-component-list without its signature", nullptr},
        {"json", 0, 0, G_OPTION_ARG_NONE, &options.listAsJson, "Print the list of --list-components as JSON",
         nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, versionWanted, "Print the version of OrvexSetup and exit", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* context = g_option_context_new("");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_option_context_set_ignore_unknown_options(context, TRUE);
    if (!options.unattended)
        g_option_context_add_group(context, s_wizard.optionGroup());
    GError* error = nullptr;
    if (!g_option_context_parse(context, argc, argv, &error)) {
        PrintMessage("%s: %s\n", (*argv)[0], error->message);
        g_error_free(error);
        g_option_context_free(context);
        return false;
    }
    g_option_context_free(context);
    // The report is written as the run ends, wherever the current folder is then.
    if (options.reportLocation) {
        options.reportAsGiven = options.reportLocation;
        options.reportLocation = g_canonicalize_filename(options.reportLocation, nullptr);
    }
    // Listing is a console run whatever else the line says.
    if (options.listComponents)
        options.unattended = TRUE;
    return true;
}

// An option the parser did not know, or an argument where none is taken, is
// named and the run does not start: a mistyped option would otherwise be
// taken for a value, or run a mode that was not meant. The parser may leave
// the "--" that ends the options; it is no argument of its own.
static bool RefuseLeftOverArguments(int argc, char** argv)
{
    int first = 1;
    while (first < argc && strcmp(argv[first], "--") == 0)
        ++first;
    if (first >= argc)
        return true;
    const char* argument = argv[first];
    const char* value = g_str_has_prefix(argument, "--") ? strchr(argument, '=') : nullptr;
    g_autofree char* name = value ? g_strndup(argument, value - argument) : g_strdup(argument);
    PrintMessage(kUnknownOptionFormat, name);
    return false;
}

// False when no list can be had, or the run was interrupted meanwhile.
static bool WaitUntilComponentListIsReady()
{
    while (!ComponentManager::IsReady() && !ComponentManager::ListIsUnavailable() && !Interruption::Signal())
        WaitForEvents();
    return ComponentManager::IsReady() && !Interruption::Signal();
}

static char ListMarker(const ComponentManager::Component* component)
{
    // Required wins over selected: a component with both flags set is shown with '!'.
    if (component->mandatory)
        return '!';
    return component->install ? '*' : ' ';
}

static void PrintComponentList(const std::vector<ComponentManager::Component*>& components)
{
    PrintMessage("Usage:\n");
    PrintMessage("  For default component set, do not specify --components.\n");
    PrintMessage("  For all components: --components=All\n");
    PrintMessage("  For select components: --components=(comma separated list)\n");
    PrintMessage("Available components (case sensitive):\n");
    for (const ComponentManager::Component* component : components)
        PrintMessage(" (%c) %s: %s\n", ListMarker(component), component->name,
                     component->description ? component->description : "");
    PrintMessage("Key: '!' = required; '*' = selected by default.\n");
}

// The JSON is the whole of standard output; the run's messages go to standard
// error, so a program reading the list never meets them.
static void PrintComponentListAsJson(const std::vector<ComponentManager::Component*>& components)
{
    g_autofree char* text = RunReport::ComponentsAsJson(components);
    fputs(text, stdout);
    fputs("\n", stdout);
}

static int RunListMode()
{
    const RunOptions& options = Options::Current();
    if (options.listAsJson)
        UseRunOutput(&kConsoleOutputOnStandardError);
    if (!Interruption::Watch(InterruptConsoleRun))
        return 1;
    InitializeEverything();
    if (!WaitUntilComponentListIsReady())
        return EndConsoleRun(RunOutcome::Failed);
    if (!ListSignature::AnyKeyTrusted())
        PrintMessage("%s", kListsNotVerified);
    std::vector<ComponentManager::Component*> components = ComponentManager::GetAllComponents();
    if (options.listAsJson)
        PrintComponentListAsJson(components);
    else
        PrintComponentList(components);
    for (ComponentManager::Component* component : components)
        delete component;
    return 0;
}

// A dry run is a console run that changes nothing; a window, a filled package
// share or a saved list would each be a change. Refused before any display is
// needed, as a mistyped option is.
static bool DryRunCanRun(const RunOptions& options)
{
    const char* refusal = !options.unattended                  ? kDryRunNeedsUnattended
                          : options.downloadOnly               ? kDryRunDownloadsNothing
                          : options.componentListSaveLocation ? kDryRunSavesNothing
                                                               : nullptr;
    if (refusal)
        PrintMessage("%s", refusal);
    return !refusal;
}

// Returns false when the combination of options cannot run.
static bool ValidateOptions()
{
    const RunOptions& options = Options::Current();
    if (options.listAsJson) {
        PrintMessage("%s", kJsonNeedsList);
        return false;
    }
    if (options.unattended && options.downloadOnly && !options.downloadLocation) {
        PrintMessage("%s", kDownloadOnlyNeedsFolder);
        return false;
    }
    if (options.unattended && !options.downloadOnly && !options.installLocation) {
        PrintMessage("%s", kNeedsInstallLocation);
        return false;
    }
    const bool downloadFolderWithoutLocalList = options.downloadLocation && !options.componentListLoadLocation;
    if (!options.unattended && (options.installLocation || options.componentNames || downloadFolderWithoutLocalList))
        PrintMessage("Warning: install-location, download-location, and components are only for unattended builds\n");
    const bool consoleOnly = options.acceptLicense || options.downloadOnly || options.reinstall || options.reportLocation;
    if (!options.unattended && consoleOnly)
        PrintMessage("%s", kConsoleOnlyWarning);
    if (!options.unattended && (options.repair || options.uninstall)) {
        PrintMessage("%s", kRepairUninstallNeedUnattended);
        return false;
    }
    if (options.componentListLoadLocation && !options.downloadLocation) {
        PrintMessage("Error: Local component list requires local component cache (download-location)\n");
        return false;
    }
    return !options.unattended || !options.reportLocation ||
           ReportLocation::IsAcceptable(options.reportLocation, options.reportAsGiven);
}

static bool AcceptLicense()
{
    if (Options::Current().acceptLicense) {
        PrintMessage("%s", kLicenseAccepted);
        return true;
    }
    return DoLicenseAgreementUnattended();
}

static void PrintBeginning()
{
    const RunOptions& options = Options::Current();
    const char* downloads = options.downloadLocation ? options.downloadLocation : "<temporary location>";
    if (options.downloadOnly)
        PrintMessage(kBeginningDownloadOnlyFormat, downloads);
    else
        PrintMessage(kBeginningFormat, options.installLocation, downloads);
}

// The names of --components that the list does not have, as typed; empty
// for the default set and for "All".
static std::vector<std::string> UnknownRequestedComponents()
{
    std::vector<std::string> unknown;
    const RunOptions& options = Options::Current();
    if (!options.componentNames || g_ascii_strcasecmp(options.componentNames, "all") == 0)
        return unknown;
    g_auto(GStrv) names = g_strsplit(options.componentNames, ",", -1);
    for (char** name = names; *name; ++name) {
        if (!g_key_file_has_group(ComponentManager::KeyFile(), *name))
            unknown.push_back(*name);
    }
    return unknown;
}

// Names are matched exactly, as scripts rely on; a name that differs from a
// component only in case is most likely that component, so it is offered.
static void SuggestComponentsDifferingInCase(const std::vector<std::string>& unknown)
{
    g_auto(GStrv) groups = g_key_file_get_groups(ComponentManager::KeyFile(), nullptr);
    for (const std::string& name : unknown) {
        for (char** group = groups; *group; ++group) {
            if (g_ascii_strcasecmp(*group, name.c_str()) == 0) {
                PrintMessage(kDidYouMeanFormat, *group);
                break;
            }
        }
    }
}

// False, after saying why, when the selection cannot be installed. The
// selection has said which names it does not know; a run that would install
// less than was asked for does not start.
static bool SelectRequestedComponents()
{
    ComponentManager::DoComponentSelection();
    ComponentManager::SelectComponents(Options::Current().componentNames);
    const std::vector<std::string> unknown = UnknownRequestedComponents();
    if (!unknown.empty()) {
        PrintMessage("%s", kUnknownComponents);
        SuggestComponentsDifferingInCase(unknown);
        return false;
    }
    if (ComponentManager::GetComponentsForInstall()->empty()) {
        PrintMessage("%s", kNothingSelected);
        return false;
    }
    return true;
}

static char* InstallFolderPath()
{
    return g_file_get_path(GetInstallationSettings()->installLocation);
}

// The end of the run stops what still runs and removes the private package
// folder; the records stay until then, for the report.
static RunOutcome FinishInstallation()
{
    // The folder as typed, so that a "~" is still the user's own.
    g_autofree char* editorFolder = g_strconcat(Options::Current().installLocation, "/Editor", nullptr);
    g_autofree char* shown = ShellWord(editorFolder);
    PrintMessage(kSucceededFormat, shown);
    return RunOutcome::Succeeded;
}

// Only the folders the options name are made and checked. The install folder
// is locked before its receipt is read, so that what the receipt says holds
// until this run ends; what is already installed needs no space. False, after
// saying why, when a folder cannot serve.
static bool PrepareLocations()
{
    const RunOptions& options = Options::Current();
    if (!options.downloadOnly)
        ShowRequiredSpace();
    if (!SetInstallationLocations(options.downloadOnly ? nullptr : options.installLocation, options.downloadLocation))
        return false;
    if (options.downloadOnly)
        return ValidateDownloadLocation();
    if (!ValidateInstallLocation())
        return false;
    g_autofree char* installFolder = InstallFolderPath();
    if (!InstallLock::Take(GetInstallationSettings()->installFolder, installFolder))
        return false;
    if (!options.reinstall)
        GetInstallationSettings()->requiredSpace -= Receipt::SetAsideInstalledComponents(
            GetInstallationSettings()->installFolder, installFolder);
    return true;
}

static bool CheckHeldFolders()
{
    UpdateAvailableSpace();
    return ValidateInstallationSettings();
}

static bool StoppedAfterFailure()
{
    return ComponentDownloader::StoppedAfterFailure() || StreamingInstall::StoppedAfterFailure();
}

// An installation unpacks each package while it arrives; a download-only run
// only fetches. False when a failure or a signal stopped the pass.
static bool DownloadPackages()
{
    if (!Options::Current().downloadOnly)
        StreamingInstall::Begin();
    ComponentDownloader::DoDownloadComponents();
    while (!ComponentDownloader::DoneDownloading() && !StoppedAfterFailure() && !Interruption::Signal())
        WaitForEvents();
    return ComponentDownloader::DoneDownloading() && !StoppedAfterFailure() && !Interruption::Signal();
}

// The packages go into place in list order, and the receipt records them. An
// interruption while the last of them unpack stops them and removes their
// staging folders; the run ends once that is done.
static bool InstallPackages()
{
    StreamingInstall::Finish();
    return !StreamingInstall::StoppedAfterFailure() && !Interruption::Signal();
}

static RunOutcome FinishDownloadOnly()
{
    g_autofree char* downloads = g_file_get_path(GetInstallationSettings()->downloadLocation);
    PrintMessage(kDownloadSucceededFormat, downloads);
    return RunOutcome::Succeeded;
}

// What an installation would do, found as the run finds it but without making
// a folder, taking the lock or downloading: the folders and the receipt as they
// are now, the space on the volume where the install folder is or would be.
// The lock is left alone, since taking it would make its file; a run that
// holds it may change the folder afterwards, as any later run may. The report
// tells installed from would-be-installed components by the noted end.
// This predicts installations only: a dry run of a removal belongs with the
// removal's own step, which says "Would remove NAME" where this says "Would
// install NAME", and is chosen before this one in InstallUnattended.
static RunOutcome PredictInstallation()
{
    const RunOptions& options = Options::Current();
    ShowRequiredSpace();
    if (!FindInstallationLocations(options.installLocation, options.downloadLocation) ||
        !ValidateInstallLocationOnceMade())
        return RunOutcome::Failed;
    const int installFolder = GetInstallationSettings()->installFolder;
    g_autofree char* installPath = InstallFolderPath();
    if (installFolder != -1 && !options.reinstall)
        GetInstallationSettings()->requiredSpace -=
            Receipt::SetAsideInstalledComponents(installFolder, installPath);
    const std::vector<ComponentManager::Component*>& remaining = *ComponentManager::GetComponentsForInstall();
    if (!remaining.empty() && !ValidateInstallationSettingsOnceMade())
        return RunOutcome::Failed;
    for (const ComponentManager::Component* component : remaining)
        PrintMessage(kWouldInstallFormat, component->DisplayName());
    RunReport::NoteInstallationEnded();
    return RunOutcome::Succeeded;
}

// The run's steps, in order; the first that cannot go on gives the outcome.
static RunOutcome InstallUnattended()
{
    const RunOptions& options = Options::Current();
    InitializeEverything();
    if (!AcceptLicense()) {
        if (Interruption::Signal())
            return RunOutcome::Interrupted;
        // The list is not needed any more; its transfer stops before the
        // run says why it ends, so that this is the last line.
        DownloadManager::CancelAllDownloads(DownloadManager::CancelReason::Run);
        DownloadManager::Cleanup();
        PrintMessage("%s", kLicenseRejected);
        return RunOutcome::Rejected;
    }
    if (!options.dryRun)
        PrintBeginning();
    if (!WaitUntilComponentListIsReady() || !SelectRequestedComponents() || !ReportLocation::SparesThePackages())
        return RunOutcome::Failed;
    if (options.dryRun)
        return PredictInstallation();
    if (!PrepareLocations())
        return RunOutcome::Failed;
    if (!options.downloadOnly) {
        if (ComponentManager::GetComponentsForInstall()->empty())
            return FinishInstallation();
        if (!CheckHeldFolders())
            return RunOutcome::Failed;
    }
    if (!DownloadPackages() || (!options.downloadOnly && !InstallPackages()))
        return Interruption::Signal() ? RunOutcome::Interrupted : RunOutcome::Failed;
    return options.downloadOnly ? FinishDownloadOnly() : FinishInstallation();
}

// An unattended run refused for its options still leaves the report it asks
// for, where that may go, so that a program reads why it did not start.
static int EndRefusedRun()
{
    const RunOptions& options = Options::Current();
    if (!options.unattended || options.listComponents || !options.reportLocation || ReportLocation::IsRefused() ||
        !ReportLocation::IsAcceptable(options.reportLocation, options.reportAsGiven))
        return 1;
    RunReport::NoteRefusedOptions();
    RunReport::Write(options.reportLocation, RunOutcome::Failed, 1);
    return 1;
}

// --verify and --uninstall need no list: the folder is held without being
// made, and locked, so that no installation changes it meanwhile.
static bool HoldInstalledFolder(std::string& folderPath)
{
    if (!HoldExistingInstallLocation(Options::Current().installLocation))
        return false;
    g_autofree char* path = InstallFolderPath();
    folderPath = path ? path : Options::Current().installLocation;
    const int folder = GetInstallationSettings()->installFolder;
    // A dry run makes nothing, not even the lock file.
    return folder == -1 || Options::Current().dryRun || InstallLock::Take(folder, folderPath.c_str());
}

static RunOutcome VerifyInstallation()
{
    std::string folderPath;
    if (!HoldInstalledFolder(folderPath))
        return RunOutcome::Failed;
    switch (ReceiptModes::Verify(GetInstallationSettings()->installFolder, folderPath.c_str())) {
    case VerifyEnd::AsInstalled:
        RunReport::NoteReceiptRun(RunReport::ReceiptRunEnd::Verified);
        return RunOutcome::Succeeded;
    case VerifyEnd::Changed:
        RunReport::NoteReceiptRun(RunReport::ReceiptRunEnd::Changed);
        return RunOutcome::Failed;
    case VerifyEnd::NothingInstalled:
        break;
    }
    return RunOutcome::Failed;
}

static RunOutcome UninstallUnattended()
{
    std::string folderPath;
    if (!HoldInstalledFolder(folderPath))
        return RunOutcome::Failed;
    switch (ReceiptModes::Uninstall(GetInstallationSettings()->installFolder, folderPath.c_str(),
                                    Options::Current().componentNames, Options::Current().dryRun)) {
    case UninstallEnd::Removed:
        RunReport::NoteReceiptRun(RunReport::ReceiptRunEnd::Removed);
        return RunOutcome::Succeeded;
    case UninstallEnd::WouldRemove:
        RunReport::NoteReceiptRun(RunReport::ReceiptRunEnd::WouldRemove);
        return RunOutcome::Succeeded;
    case UninstallEnd::NothingInstalled:
        RunReport::NoteReceiptRun(RunReport::ReceiptRunEnd::Unchanged);
        return RunOutcome::Succeeded;
    case UninstallEnd::Failed:
        break;
    }
    return RunOutcome::Failed;
}

static int RunUnattended()
{
    if (!Interruption::Watch(InterruptConsoleRun))
        return 1;
    const RunOptions& options = Options::Current();
    if (options.verify)
        return EndConsoleRun(VerifyInstallation());
    if (options.uninstall)
        return EndConsoleRun(UninstallUnattended());
    return EndConsoleRun(InstallUnattended());
}

int main(int argc, char** argv)
{
    if (!OpenClosedStandardDescriptors())
        return 1;
    // Whatever the mode, the option and display messages before it is known
    // go out on the console; a wizard run then speaks through its own record.
    UseRunOutput(&kConsoleOutput);
    // Scripted installs pipe the output into logs: each line is written as it
    // happens, so a log shows how far a run got even when it is killed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // What gtk_init does for the wizard, console runs need too: GOption reads
    // file name arguments and writes its messages in the user's locale.
    setlocale(LC_ALL, "");
    RunOptions options;
    options.unattended = IsConsoleRun(argc, argv);
    if (!options.unattended && !LoadWizardModule(&s_wizard))
        return 1;
    gboolean versionWanted = FALSE;
    if (!ParseOptions(&argc, &argv, options, &versionWanted))
        return 1;
    Options::Use(options);
    if (versionWanted) {
        PrintMessage(kVersionFormat, OrvexConfig::OrvexVersion);
        return 0;
    }
    if (!RefuseLeftOverArguments(argc, argv) || (options.dryRun && !options.listComponents && !DryRunCanRun(options)))
        return EndRefusedRun();
    if (!options.unattended && !StartWizardToolkit(&argc, &argv))
        return 1;
    if (options.listComponents)
        return RunListMode();
    if (!ValidateOptions())
        return EndRefusedRun();
    // The one place where the mode is chosen: everything after speaks through
    // the record of its mode (the console's, chosen at the start, or the
    // wizard's, which its run chooses).
    if (!options.unattended)
        return s_wizard.run();
    return RunUnattended();
}
