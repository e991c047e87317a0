// The certificates the project recognises by fingerprint. Only certificates whose bytes the
// project can check against a package it tests with are listed (the variable stores of
// Debian's ovmf package); every other certificate is named by its subject alone.
//
// Constant data: may be read from any thread.
#pragma once

#include <span>
#include <string_view>

#include "efi/types.h"

struct KnownCertificate {
  UINT8 sha256[32];      // of the DER
  const char *label;     // what it is, for people
  bool testKey;          // its private key is public: nothing it signs may be trusted
  const char *successor; // the subject's common name of the certificate that replaces it, or null
};

std::span<const KnownCertificate> KnownCertificates();
// The entry of a fingerprint, or null.
const KnownCertificate *FindKnownCertificate(std::span<const UINT8> sha256);

// Markers that publicly known test keys carry in their subjects ("DO NOT TRUST", "DO NOT
// SHIP"); compared without letter case.
bool SubjectMarksTestKey(std::string_view subject);
