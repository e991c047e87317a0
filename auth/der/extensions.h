// The extension readers of the certificate reader: the Extensions list of a version 3
// certificate, with keyUsage and basicConstraints kept in the record.
#pragma once

#include "auth/der/certificate.h"
#include "efi/types.h"

// Reads the content of the [3] element: the Extensions SEQUENCE, each Extension an OID, an
// optional critical BOOLEAN that must be TRUE when present, and the OCTET STRING value.
// keyUsage (2.5.29.15) and basicConstraints (2.5.29.19) fill the record; others are skipped.
bool ReadExtensions(const UINT8 *content, UINT64 length, ParsedCertificate *certificate);

// Reads a basicConstraints value (the extension's OCTET STRING content): a SEQUENCE of an
// optional cA BOOLEAN and an optional pathLenConstraint INTEGER.
bool ReadBasicConstraints(const UINT8 *content, UINT64 length, ParsedCertificate *certificate);
