// What tests look at in the folders the installer works in: listings, whole
// trees, the current directory and modes.
#pragma once

#include <set>
#include <string>

namespace testing_support {

// Names in a folder (not recursive); empty when it cannot be read.
std::set<std::string> ListFolder(const std::string& folder);

// Every file below root that is not a folder, as a path relative to root;
// empty when root cannot be read.
std::set<std::string> FilesBelow(const std::string& root);

// Every entry below root, folders included, as a path relative to root: what a
// test compares to see a folder as it was before.
std::set<std::string> EntriesBelow(const std::string& root);

std::string CurrentDirectory();

// True when the owner may execute path (links followed).
bool IsExecutable(const std::string& path);

} // namespace testing_support
