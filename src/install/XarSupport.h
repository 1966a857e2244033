// What reading .pkg containers on several threads at once needs of libxml2.
// libarchive parses a container's table of contents with libxml2 and then
// calls xmlCleanupParser, which frees libxml2's global state while another
// unpacking thread may be parsing its own: packages arriving side by side
// crashed there. This executable defines xmlCleanupParser itself, as nothing,
// so that the state lives until the process ends, and Prepare sets it up once.
//
// Main thread, before the first unpacking thread starts.
#pragma once

class XarSupport {
public:
    static void Prepare();
};
