// A package unpacked where nobody sees it yet: a staging folder inside the
// install folder, whose entries move into place only once the package is known
// to be good, and which is removed otherwise, so nothing of a bad package stays.
//
// Any thread, one at a time per install folder; nothing here pumps events or
// prints: a failure comes back as its message. Nothing here follows a link,
// neither inside a staging folder nor on the way to an entry's place.
#pragma once

#include <string>

extern const char* const kStagingPrefix; // ".orvex-staging-"

class Staging {
public:
    // Makes a new empty staging folder in the open install folder and opens
    // it: its descriptor and name, or -1 with failure set. The folder is
    // locked while the descriptor stays open.
    static int Create(int installFolder, std::string& name, std::string& failure);
    // Moves everything in the staging folder to the same place below target:
    // a folder with no folder in its place moves there whole, in one rename;
    // one that meets a folder is merged with it, entry by entry; any other
    // entry replaces what is there. A link in the way is replaced, never
    // followed. Then removes the emptied staging folder. False with failure set
    // when an entry cannot move (a file where a folder is, ...): a folder in
    // the way is found before anything moves; after another failure what
    // moved before it stays.
    static bool MoveIntoPlace(int installFolder, const std::string& name, int target, std::string& failure);
    // Removes a staging folder and everything in it.
    static bool Remove(int installFolder, const std::string& name);
    // Removes the staging folders an interrupted run left in the install
    // folder: only folders named as Create names them, of the effective user,
    // whose lock nobody holds.
    static void RemoveLeftovers(int installFolder);
};
