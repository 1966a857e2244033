// The runs that work from an install folder's receipt alone, without a
// component list: --verify compares every listed file with what the folder
// holds and changes nothing; --uninstall removes the listed files of the
// chosen components that are as installed, keeps (and names) the others,
// removes the folders that leaves empty, then rewrites or removes the receipt
// and, once nothing is left, the lock file. Files the receipt does not list
// are never touched. The caller holds the folder and its lock.
//
// Main thread only; each prints its lines and its last line.
#pragma once

#include <cstddef>

enum class VerifyEnd { AsInstalled, Changed, NothingInstalled };
enum class UninstallEnd { Removed, WouldRemove, NothingInstalled, Failed };

class ReceiptModes {
public:
    // folder is -1 when the install folder is not there.
    static VerifyEnd Verify(int folder, const char* folderPath);
    // componentNames as --components gives them: null or "all" for every one.
    // A dry run says "Would remove %s" of each component with a file to remove
    // and the files it would keep, and changes nothing.
    static UninstallEnd Uninstall(int folder, const char* folderPath, const char* componentNames, bool dryRun);
    // Says that the folder holds nothing of Orvex.
    static void SayNothingInstalled(const char* folderPath);
};
