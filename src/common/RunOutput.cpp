#include "common/RunOutput.h"

#include <cstdarg>
#include <cstring>

#include "console/ConsoleOutput.h"

static const RunOutput* s_output = &kConsoleOutput;

const RunOutput& Output()
{
    return *s_output;
}

void UseRunOutput(const RunOutput* output)
{
    s_output = output ? output : &kConsoleOutput;
}

void PrintMessage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    g_autofree char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    Output().print(text);
}

std::string FormattedText(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    g_autofree char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    return text;
}

std::string SystemErrorText(int error)
{
    char text[256];
    return strerror_r(error, text, sizeof text);
}

void Quit(bool success)
{
    Output().end(success ? RunOutcome::Succeeded : RunOutcome::Failed, nullptr);
}
