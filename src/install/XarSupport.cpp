#include "install/XarSupport.h"

#include <libxml/parser.h>

void XarSupport::Prepare()
{
    xmlInitParser();
}

// Resolved before libxml2's own: the executable exports its symbols, and the
// dynamic linker looks in the executable first.
extern "C" void xmlCleanupParser(void) {}
