// The license question of unattended mode, on standard input and output.
//
// Main thread only. Prints the license text and the question, then reads one
// line of any length: accepted when it begins with "y" or "Y"; end of input
// rejects, and so does a standard input the caller closed (main has put
// /dev/null there). While it waits, a signal's reaction still runs (through
// the event pump); when that returns, the answer counts as not given.
#pragma once

bool DoLicenseAgreementUnattended();
