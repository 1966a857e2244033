// The receipt of an install folder, ".orvex-install.ini": the release, and for
// each component of the list installed there its name, title, package MD5 and the
// files it put there with their sizes, modification times and digests. It is reached through the folder's open
// descriptor only, trusted only as a regular file of ours of at most 64 MiB, and
// replaced whole by renaming a new file over it, never written through.
//
// Main thread only. A receipt that is not trusted counts as none, and an entry
// that does not match the folder as it is counts as not installed: the worst a
// damaged or planted receipt can cause is an installation done again.
#pragma once

#include <string>
#include <vector>

#include "catalogue/ComponentManager.h"
#include "install/InstalledFiles.h"

class Receipt {
public:
    static const char* const kFileName;

    // Takes out of the install list every component that the receipt in
    // installFolder shows as installed from a package with the same MD5 and
    // whose files are all there, saying so for each; they go to Unchanged().
    // A file changed since (kind, owner, size or time) is kept and named.
    // With --repair every file is read, and a component with a changed or
    // missing file stays in the list; Write names its files once restored.
    // folderPath names the folder in messages only. Returns the installed
    // size in GB of the components taken out.
    static double SetAsideInstalledComponents(int installFolder, const char* folderPath);

    // Records the components of the install list that this run installed, and
    // keeps the entries of the list's other components already there; entries
    // of components the list no longer has are dropped. The files a component's
    // earlier package held and its new one does not are removed when as
    // installed, and named when kept. False after saying why when the receipt
    // cannot be written.
    static bool Write(int installFolder, const char* folderPath);

    // Components found installed, owned here until Reset.
    static const std::vector<ComponentManager::Component*>& Unchanged();

    // The folder holds a receipt of the kind SetAsideInstalledComponents
    // trusts (judged without reading it): it is a folder Orvex was installed in.
    static bool IsPresent(int installFolder);

    // Reads the folder's receipt for the runs that need no list (verify,
    // uninstall): false when there is none to trust. Then the names of its
    // components, in its order, their titles and their files.
    static bool Load(int installFolder, const char* folderPath);
    static std::vector<std::string> ComponentNames();
    static std::string TitleOf(const std::string& name);
    static std::vector<ListedFile> FilesOf(const std::string& name);
    // Rewrites the loaded receipt without the entries of names, or removes it
    // when no entry is left; false after saying why when it cannot.
    static bool Forget(int installFolder, const char* folderPath, const std::vector<std::string>& names);

    static void Reset();

private:
    static std::vector<ComponentManager::Component*> unchanged;
};
