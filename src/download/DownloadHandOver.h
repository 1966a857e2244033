// Hands a download's news from the thread that has it to the main thread,
// through GLib's idle queue: status lines, and the request itself once its
// poster is done with it.
//
// Any thread: PostStatus, Post, PostCompletion (after Post or PostCompletion the
// poster touches the request no more). Main thread: Await, first thing in the
// callback that Post scheduled; after PostCompletion the request's completion
// runs there and the request is deleted.
#pragma once

#include <glib.h>

#include <string>

#include "download/DownloadRequest.h"

class DownloadHandOver {
public:
    // Shown through Output().downloadStatus.
    static void PostStatus(const std::string& text);
    static void Post(Download* request, GSourceFunc onMainThread);
    static void Await(Download* request);
    static void PostCompletion(Download* request);
};
