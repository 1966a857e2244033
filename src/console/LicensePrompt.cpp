/*
 * Puts the license to the user and reduces the reply to one character, which alone decides the
 * result.
 */
#include "console/LicensePrompt.h"

#include <cerrno>
#include <unistd.h>

#include "common/Interruption.h"
#include "common/Resources.h"
#include "common/RunOutput.h"

static const char* const kLicenseQuestion = "\n\nDo you accept the terms of the License Agreement? (y/n)";

// The first character of the first line of standard input ('\0' for none),
// once that line has ended or the input has.
static char ReadAnswer()
{
    char first = '\0';
    bool started = false;
    for (;;) {
        if (!Interruption::WaitUntilReadable(STDIN_FILENO))
            return first;
        char block[4096];
        const ssize_t length = read(STDIN_FILENO, block, sizeof block);
        // An interrupted read, or a non-blocking input with nothing ready, is not the end of
        // input: wait again.
        if (length < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (length <= 0)
            return first;
        // A long line spans several blocks, and only the first sets the answer: "yes" gives 'y', "
        // yes" gives a space and is rejected, an empty line gives its newline.
        if (!started)
            first = block[0];
        started = true;
        for (ssize_t index = 0; index < length; ++index) {
            if (block[index] == '\n')
                return first;
        }
    }
}

bool DoLicenseAgreementUnattended()
{
    PrintMessage("%s\n", g_LicenseText);
    PrintMessage("%s\n", kLicenseQuestion);
    const char answer = ReadAnswer();
    return answer == 'y' || answer == 'Y';
}
