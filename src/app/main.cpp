// Entry point: decides the run mode, parses and checks the options, then runs
// the wizard, the component listing or an unattended installation.
#include <cstdio>
#include <cstring>

#include <gtk/gtk.h>

#include "app/Lifecycle.h"
#include "app/LicensePrompt.h"
#include "app/MainLoop.h"
#include "app/Options.h"
#include "app/RunOutput.h"
#include "app/Resources.h"
#include "catalogue/ComponentManager.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "install/StreamingInstall.h"
#include "wizard/Builder.h"
#include "wizard/WizardOutput.h"

static GOptionEntry s_optionEntries[] = {
    {"inifile", 'i', 0, G_OPTION_ARG_STRING, &g_Inifile, "Use local ini file FILE", "FILE"},
    {"unattended", 'u', 0, G_OPTION_ARG_NONE, &g_Unattended, "Perform unattended install", nullptr},
    {"list-components", 'L', 0, G_OPTION_ARG_NONE, &g_ListComponents, "List available components to install",
     nullptr},
    {"install-location", 'l', 0, G_OPTION_ARG_STRING, &g_InstallLocation,
     "Use install location LOCATION in unattended mode", "LOCATION"},
    {"download-location", 'd', 0, G_OPTION_ARG_STRING, &g_DownloadLocation,
     "Use download location LOCATION in unattended mode", "LOCATION"},
    {"components", 'c', 0, G_OPTION_ARG_STRING, &g_ComponentNames, "Install comma separated list of components",
     "COMPONENTS"},
    {"save-component-list", 0, 0, G_OPTION_ARG_STRING, &g_ComponentListSaveLocation, "Save component list to FILE",
     "FILE"},
    {"use-component-list", 0, 0, G_OPTION_ARG_STRING, &g_ComponentListLoadLocation, "Use component list from FILE",
     "FILE"},
    {"verbose", 'v', 0, G_OPTION_ARG_NONE, &g_Verbose, "Print verbose output", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// Console use, listing and the help text must never need a display, so these
// whole arguments are recognised before GTK is initialised.
static void PrescanForConsoleMode(int argc, char** argv)
{
    static const char* const consoleArguments[] = {"--unattended", "-u", "--list-components", "-L", "--help"};
    for (int i = 0; i < argc; ++i) {
        for (const char* argument : consoleArguments) {
            if (strcmp(argv[i], argument) == 0) {
                g_Unattended = TRUE;
                return;
            }
        }
    }
}

static bool ParseOptions(int* argc, char*** argv)
{
    GOptionContext* context = g_option_context_new("");
    g_option_context_add_main_entries(context, s_optionEntries, nullptr);
    if (!g_Unattended)
        g_option_context_add_group(context, gtk_get_option_group(TRUE));
    GError* error = nullptr;
    if (!g_option_context_parse(context, argc, argv, &error)) {
        PrintMessage("%s: %s\n", (*argv)[0], error->message);
        g_error_free(error);
        g_option_context_free(context);
        return false;
    }
    g_option_context_free(context);
    return true;
}

static void WaitUntilComponentListIsReady()
{
    while (!ComponentManager::IsReady())
        WaitForEvents();
}

static char ListMarker(const ComponentManager::Component* component)
{
    if (component->mandatory)
        return '!';
    return component->install ? '*' : ' ';
}

static int RunListMode()
{
    g_Unattended = TRUE;
    DownloadManager::Initialize();
    ComponentManager::Initialize();
    WaitUntilComponentListIsReady();

    PrintMessage("Usage:\n");
    PrintMessage("  For default component set, do not specify --components.\n");
    PrintMessage("  For all components: --components=All\n");
    PrintMessage("  For select components: --components=(comma separated list)\n");
    PrintMessage("Available components (case sensitive):\n");
    for (ComponentManager::Component* component : ComponentManager::GetAllComponents()) {
        PrintMessage(" (%c) %s: %s\n", ListMarker(component), component->name,
               component->description ? component->description : "");
        delete component;
    }
    PrintMessage("Key: '!' = required; '*' = selected by default.\n");
    return 0;
}

// Returns false when the combination of options cannot run.
static bool ValidateOptions()
{
    if (g_Unattended && !g_InstallLocation) {
        PrintMessage("Error: Unattended installations must provide install location\n");
        return false;
    }
    if (!g_Unattended && (g_InstallLocation || g_ComponentNames || (g_DownloadLocation && !g_ComponentListLoadLocation)))
        PrintMessage("Warning: install-location, download-location, and components are only for unattended builds\n");
    if (g_ComponentListLoadLocation && !g_DownloadLocation) {
        PrintMessage("Error: Local component list requires local component cache (download-location)\n");
        return false;
    }
    return true;
}

static int RunWizard()
{
    UseWizardMode();
    GtkBuilder* builder = gtk_builder_new();
    SetBuilder(builder);
    GError* error = nullptr;
    if (!gtk_builder_add_from_string(builder, g_GladeUI, -1, &error)) {
        PrintMessage("%s\nError loading UI definition, aborting\n", error->message);
        g_error_free(error);
        return 1;
    }
    gtk_builder_connect_signals(builder, nullptr);
    gtk_window_present(GTK_WINDOW(GetObject("mainWindow")));
    gtk_main();
    StopTransfersAfterWindowClosed();
    return 0;
}

static int RunUnattended()
{
    DownloadManager::Initialize();
    ComponentManager::Initialize();
    if (!DoLicenseAgreementUnattended()) {
        PrintMessage("License agreement rejected, quitting\n");
        return 0;
    }
    PrintMessage("\nBeginning unattended installation to '%s', downloading packages to '%s'\n", g_InstallLocation,
           g_DownloadLocation ? g_DownloadLocation : "<temporary location>");
    WaitUntilComponentListIsReady();

    ComponentManager::DoComponentSelection();
    ComponentManager::SelectComponents(g_ComponentNames);
    if (ComponentManager::GetComponentsForInstall()->empty()) {
        PrintMessage("No components selected. See --help.\n");
        Quit(false);
    }
    DoInstallationSetup();
    SetInstallationLocations(g_InstallLocation, g_DownloadLocation);

    // Each package is unpacked while it arrives and goes into place in list order.
    StreamingInstall::Begin();
    ComponentDownloader::DoDownloadComponents();
    while (!ComponentDownloader::doneDownloading)
        WaitForEvents();
    StreamingInstall::Finish();

    CleanupEverything(true);
    PrintMessage("Installation succeeded! Run 'cd %s/Editor; ./Orvex'\n", g_InstallLocation);
    return 0;
}

int main(int argc, char** argv)
{
    // Scripted installs pipe the output into logs: each line is written as it
    // happens, so a log shows how far a run got even when it is killed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    PrescanForConsoleMode(argc, argv);
    if (!gtk_init_check(&argc, &argv) && !g_Unattended) {
        PrintMessage("GTK cannot open DISPLAY. Are you trying to run --unattended or --list-components?\n");
        return 1;
    }
    if (!ParseOptions(&argc, &argv))
        return 1;
    if (g_ListComponents)
        return RunListMode();
    if (!ValidateOptions())
        return 1;
    // The one place where the mode is chosen: everything after speaks through
    // the record of its mode (the console's is in force from the start).
    if (!g_Unattended)
        return RunWizard();
    return RunUnattended();
}
