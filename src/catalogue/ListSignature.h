// Signatures of component lists in minisign's format, checked against the keys
// the run trusts: those the build carries (resources/trusted-keys) and those
// of --trusted-key. A list is good only when its signature is by a trusted
// key, matches the list's bytes, carries an intact trusted comment and has
// not expired (a trusted comment "expires:<unix time>").
//
// Main thread only; the trusted keys are read once, by LoadTrustedKeys.
#pragma once

#include <string>

class ListSignature {
public:
    // The build's keys and the option's files; false (with the message for the
    // user) when a key file cannot be read or holds no minisign public key.
    static bool LoadTrustedKeys(std::string& message);
    // Whether any key is trusted: then only signed lists are used.
    static bool AnyKeyTrusted();
    // Empty when the signature (a .minisig file's text) is good for the list's
    // bytes; else the cause in words ("signature does not match", ...).
    static std::string Check(const std::string& list, const std::string& signature);
    // The name a list's signature goes by beside it: PATH.minisig, URL.minisig.
    static std::string SignatureName(const char* list);

    static const char* const kNotSigned;
    static const char* const kMismatch;
};
