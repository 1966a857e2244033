// One attempt at a request, run on its worker from start to end: the part file
// prepared, the request sent (asking only for the missing bytes when the part
// may be continued), the body written and hashed as it arrives, the file moved
// into place when its digest matches; whether and when it is tried again is
// decided here, so that nothing is printed for an attempt that will be retried.
//
// Worker thread only, one request per worker; the request is handed back by the caller.
#pragma once

#include "download/DownloadRequest.h"

class TransferAttempt {
public:
    // True when the destination is in place and open in resultFd. Otherwise
    // willRetry says whether (and retryDelaySeconds when) to try again; when not,
    // the engine's line is printed and the part dealt with.
    static bool Perform(Download* request);
};
