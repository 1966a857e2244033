// Drives the download engine from a test the way the installer's main thread
// does: one request at a time, the main context pumped in a bounded loop, the
// engine's standard output (and its retry and waiting statuses, which the
// console prints) captured, and the temporary folder and the destination's
// folder watched for files the request leaves behind.
#pragma once

#include "download/DownloadManager.h"

#include <string>
#include <vector>

namespace engine_harness {

struct Outcome {
    bool completed = false;     // within the time allowed
    int completions = 0;        // calls of the completion callback
    bool success = false;
    bool onMainThread = false;
    std::string url;            // as handed back to the completion callback
    std::string destination;
    std::string cause;          // as handed back on failure
    guint64 bytesReceived = 0;
    bool alreadyThere = false;
    bool fdGiven = false;       // a verified descriptor came with a success
    std::string out;            // what the engine printed
    double seconds = 0;         // from the start to the completion
    unsigned long lastProgress = 0;
    std::vector<std::string> leftovers; // new entries of the temporary folder
    std::vector<std::string> parts;     // partial files beside the destination
};

// Starts one request; the strings are kept until Finish returns.
void Start(const std::string& url, const std::string& destination, const char* md5 = nullptr,
           const RequestBounds& bounds = RequestBounds());
// Pumps the main context until the completion arrives or the time is up, then a
// little longer to catch a second completion.
Outcome Finish(double timeoutSeconds = 20);
Outcome Download(const std::string& url, const std::string& destination, const char* md5 = nullptr,
                 const RequestBounds& bounds = RequestBounds());

// Bytes reported by the progress callback of the running request so far.
unsigned long ProgressSoFar();

} // namespace engine_harness
