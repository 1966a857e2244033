#include "app/LicensePrompt.h"

#include <cstdio>
#include <cstdlib>

#include "app/Resources.h"
#include "app/RunOutput.h"

static const char* const kLicenseQuestion = "\n\nDo you accept the terms of the License Agreement? (y/n)";

bool DoLicenseAgreementUnattended()
{
    PrintMessage("%s\n", g_LicenseText);
    PrintMessage("%s\n", kLicenseQuestion);
    char* line = nullptr;
    size_t capacity = 0;
    bool accepted = getline(&line, &capacity, stdin) > 0 && (line[0] == 'y' || line[0] == 'Y');
    free(line);
    return accepted;
}
