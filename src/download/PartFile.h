// The file a download grows in: DESTINATION.part beside its destination, with
// the URL and validator of its bytes in DESTINATION.part.validator, taken only
// when both are this user's regular files of one name and locked against other
// runs (else a name of this run's own); resumed when a later attempt or run may
// continue it, left for a later run or removed when the request ends.
//
// The thread that owns the request (a worker during an attempt, else the main
// thread); nothing here keeps state.
#pragma once

#include <string>

#include "download/DownloadRequest.h"

class PartFile {
public:
    // Opens, locks and positions the part for a request's first attempt; after
    // waiting for another run, takes the package it finished instead
    // (alreadyThere). False with the failure recorded.
    static bool Prepare(Download* request);
    // The request ends without success: the part is kept when it can be resumed
    // by a later run (and usable), else removed; closed either way.
    static void GiveUp(Download* request, bool usable);
    // Empties the part and begins the digest again.
    static bool StartOver(Download* request);
    // The part is length bytes long and written from there on.
    static bool TruncateTo(Download* request, guint64 length);
    // Records that the part could not be written (error: the system's words).
    static void FailToWrite(Download* request, const std::string& error);
    // Remembers the request's URL and validator beside the part.
    static void WriteValidatorFile(const Download* request);
    static std::string ValidatorPath(const Download* request);
    // A validator a request may send back: printable ASCII, not empty.
    static bool IsValidatorText(const std::string& text);
    // Whether path names the file open at fd, not a link to it or something put there since.
    static bool SameFile(int fd, const char* path);
    // Removes path; a failure other than its absence is said.
    static void RemoveIfPresent(const std::string& path);
};
