#include "app/LicensePrompt.h"

#include <cstdio>
#include <cstdlib>

#include "app/Resources.h"

static const char* const kLicenseQuestion = "\n\nDo you accept the terms of the License Agreement? (y/n)";

bool DoLicenseAgreementUnattended()
{
    puts(g_LicenseText);
    puts(kLicenseQuestion);
    char* line = nullptr;
    size_t capacity = 0;
    bool accepted = getline(&line, &capacity, stdin) > 0 && (line[0] == 'y' || line[0] == 'Y');
    free(line);
    return accepted;
}
