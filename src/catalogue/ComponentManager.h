// The catalogue: the component list of the release, its records, and the
// install list of the components chosen for download and installation.
//
// Main thread only. IsReady becomes true once a list is loaded (locally or from
// the first working settings URL) and stays true. Records handed out are new and
// owned by the caller; the install list owns its records until Cleanup.
// When no list can be had, ListIsUnavailable becomes true and
// Output().listUnavailable gets the message, after it has been printed on
// standard output; the front end ends the run, or has the settings URLs tried
// again with RetryRetrieval. Knows no toolkit: the wizard's
// component page fills the install list through the filler it gives
// FillInstallListWith. The install list and the key file are read through
// InstallList and KeyFile; the list changes only through the functions below.
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

struct DownloadResult;

extern const char* const kInstallKey;
extern const char* const kTitleKey;
extern const char* const kDescriptionKey;
extern const char* const kInstalledSizeKey;

class ComponentManager {
public:
    // What a file was when this run wrote it, taken from the open file, so
    // that the receipt need not look each one up again; unknown: look.
    struct FileStamp {
        bool known = false;
        guint64 size = 0;
        gint64 seconds = 0;
        long nanoseconds = 0;
    };

    struct Component {
        bool install;
        char* name;
        char* title;
        char* description;
        char* url;
        char* md5;
        char* sha256 = nullptr; // lower-case hex, when the list gives one
        bool mandatory;
        guint64 size;
        guint64 installedSize;
        bool requiresEditor;
        char* path;
        bool downloaded;
        // What the run did with it, for the installation, the receipt and reports.
        bool reused = false;          // a verified package already in the download folder
        guint64 bytesDownloaded = 0;  // body bytes received for it in this run
        int fd = -1;                  // the verified package, open while the queue hands it over; else -1
        std::string failureCause;     // the message of its failure; empty while none
        std::vector<std::string> installedFiles; // paths below the install folder, in archive order
        std::vector<std::string> installedDigests; // of installedFiles, as they were written
        std::vector<FileStamp> installedStamps;     // of installedFiles, as they were written

        Component(bool install, const char* name, char* title, char* description, char* url, char* md5,
                  bool mandatory, unsigned long size, unsigned long installedSize, bool requiresEditor);
        ~Component();
        Component(const Component&) = delete;
        Component& operator=(const Component&) = delete;

        // How messages name it: its title, or its group for a group without one.
        const char* DisplayName() const { return title ? title : name; }
    };

    // Component list and records.
    static bool IsReady();
    static bool ListIsUnavailable();
    static Component* GetComponentForGroup(const char* group);
    static std::vector<Component*> GetAllComponents();
    static void Cleanup();
    static bool LoadLocalComponentList(const char* path);

    // Settings and component-list retrieval.
    static void Initialize();
    // After no list could be had: the settings URLs again, from the first.
    static void RetryRetrieval();
    // The "Could not use" line of each settings URL the last retrieval tried
    // in vain, in order, each ending its line; kept until the next retrieval.
    static const std::vector<std::string>& UnusableListUrls();
    // The folder URL a downloaded list's entries are relative to, without its
    // last slash; "" for a local list, null while no list is loaded.
    static const char* ListBaseUrl();
    static void SettingsDownloadCompleted(DownloadResult& result);
    // Whether the list in use was checked against a trusted key's signature.
    static bool ListIsSigned();

    // Command-line selection.
    static void SelectComponents(char* names);

    // The component list of the release; null until IsReady.
    static GKeyFile* KeyFile();

    // The install list. DoComponentSelection forgets the list of an earlier
    // choice; GetComponentsForInstall fills an empty list from the user's
    // choice when a mode gives one (the wizard's ticks), else returns it as it is.
    static void DoComponentSelection();
    static std::vector<Component*>* GetComponentsForInstall();
    // Where GetComponentsForInstall takes the user's choice from, in a mode
    // that gives one; null: the mode gives none.
    static void FillInstallListWith(void (*fill)(std::vector<Component*>& list));
    // The install list as it stands, never filled from the user's choice.
    static const std::vector<Component*>& InstallList();
    // Appends a record to the install list, which owns it from then on.
    static void AddToInstallList(Component* component);
    // Takes out of the install list, in its order, the records isTaken accepts;
    // the caller owns them.
    static std::vector<Component*> TakeFromInstallList(const std::function<bool(const Component*)>& isTaken);

    // Forgets the lists, the records and the settings, as a new run starts.
    static void Reset();

private:
    // The settings URL at currentSettingsKeyIndex, fetched into the list folder.
    static void RequestCurrentSettingsUrl();
    // Takes the fetched file as the component list; false (with the cause)
    // when it is not one.
    static bool AcceptDownloadedList(const char* url, const std::string& text, const std::string* signature,
                                     std::string& cause);
    // The list's signature, fetched once the list is in while keys are trusted.
    static void RequestSignature(const char* listUrl);
    static void SignatureDownloadCompleted(DownloadResult& result);
    // Records why the list at url was not used (taking url) and tries the next settings URL.
    static void UseNextSettingsUrl(char* url, const std::string& cause);

    static GKeyFile* componentKeyfile;
    static char* baseUri;
    static std::vector<Component*> components;
    static void (*installListFromUser)(std::vector<Component*>& list);

    static GKeyFile* settingsKeyfile;
    static char** settingsKeys;
    // The settings file and its keys, once a list is had or given up.
    static void ForgetSettings();
    static int currentSettingsKeyIndex;
};

// Name of the first group whose "title" equals title exactly, or null; g_free it.
char* GetGroupForTitle(GKeyFile* keyfile, const char* title);
// Unsigned decimal of a raw key-file value: strtoull base 10, null gives 0.
guint64 ParseUnsignedValue(const char* text);

// Prints message (one line, no newline of its own), records that no list can
// be had, and tells Output().listUnavailable, with the message for the user.
void GiveUpOnComponentList(const char* message);

// The longest settings file or component list that is read: 16 MiB.
extern const gsize kLongestKeyFileBytes;

// Loads a key file of at most kLongestKeyFileBytes; false when it cannot be
// read, is no key file, or is longer (then *tooLong is set), or when a signal
// came while a pipe's writer was waited for.
bool LoadBoundedKeyFile(GKeyFile* keyfile, const char* path, bool* tooLong);
// The same, read from an open descriptor to its end; the descriptor stays open.
bool LoadBoundedKeyFileFrom(GKeyFile* keyfile, int fd, bool* tooLong);
// The text of a descriptor to its end, of at most limit bytes (else *tooLong).
bool ReadWithin(int fd, gsize limit, std::string& text, bool* tooLong);
// Whether a signed list's checking is in force for the list in use.
void SetListSigned(bool isSigned);
