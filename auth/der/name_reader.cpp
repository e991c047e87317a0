// The Name reader.
#include "auth/der/name_reader.h"

#include "smm/memory.h"

namespace {

constexpr UINT32 DOMAIN_COMPONENT_OID[] = {0, 9, 2342, 19200300, 100, 1, 25};
constexpr UINT32 EMAIL_ADDRESS_OID[] = {1, 2, 840, 113549, 1, 9, 1};

// The entry type of an attribute OID, or 0 for one the record does not keep.
UINT32 EntryType(const OidValue &oid) {
  if (oid.Count == 4 && oid.Components[0] == 2 && oid.Components[1] == 5 &&
      oid.Components[2] == 4) {
    switch (oid.Components[3]) {
    case 3:
      return NAME_TYPE_COMMON_NAME;
    case 6:
      return NAME_TYPE_COUNTRY;
    case 7:
      return NAME_TYPE_LOCALITY;
    case 8:
      return NAME_TYPE_STATE_OR_PROVINCE;
    case 10:
      return NAME_TYPE_ORGANIZATION;
    case 11:
      return NAME_TYPE_ORGANIZATIONAL_UNIT;
    default:
      return 0;
    }
  }
  if (OidEquals(oid, DOMAIN_COMPONENT_OID, 7)) {
    return NAME_TYPE_DOMAIN_COMPONENT;
  }
  return 0;
}

// A pool copy of the value's content bytes, NUL-terminated; zero bytes are dropped unless
// keepZeros. Null when the pool cannot hold Length + 1 bytes.
CHAR8 *CopyText(const DerElement &value, bool keepZeros) {
  auto *text = static_cast<CHAR8 *>(PoolAllocate(static_cast<UINTN>(value.Length) + 1));
  if (text == nullptr) {
    return nullptr;
  }
  UINT32 out = 0;
  for (UINT32 i = 0; i < value.Length; ++i) {
    if (keepZeros || value.Content[i] != 0) {
      text[out++] = static_cast<CHAR8>(value.Content[i]);
    }
  }
  text[out] = '\0'; // the pool hands out zeroed memory; written for clarity
  return text;
}

// One AttributeTypeAndValue: the first element of a RelativeDistinguishedName SET.
bool ReadAttribute(const DerElement &set, NameRecord *name) {
  DerElement attribute;
  if (!ReadUniversal(set.Content, set.Length, DER_TAG_SEQUENCE, &attribute)) {
    return false;
  }
  DerElement type;
  OidValue oid;
  const UINT8 *at = nullptr;
  if (!ReadDerHeader(attribute.Content, attribute.Length, &type) || !ReadOid(type, &oid, &at)) {
    return false;
  }
  DerElement value;
  const UINT8 *end = DerEnd(attribute);
  if (!ReadDerHeader(at, static_cast<UINT64>(end - at), &value) ||
      value.Class != DER_CLASS_UNIVERSAL) {
    return false;
  }

  const UINT32 entryType = EntryType(oid);
  if (entryType != 0) {
    if (name->Count >= NAME_MAX_ENTRIES) {
      return false;
    }
    CHAR8 *text = CopyText(value, false);
    if (text == nullptr) {
      return false;
    }
    name->Entries[name->Count].Type = entryType;
    name->Entries[name->Count].Text = text;
    ++name->Count;
  } else if (OidEquals(oid, EMAIL_ADDRESS_OID, 7)) {
    if (name->Email != nullptr) {
      PoolFree(name->Email);
    }
    name->Email = CopyText(value, true);
    if (name->Email == nullptr) {
      return false;
    }
  }
  return true;
}

} // namespace

bool ReadName(const UINT8 *p, UINT64 n, NameRecord *name, const UINT8 **next) {
  DerElement sequence;
  if (!ReadUniversal(p, n, DER_TAG_SEQUENCE, &sequence)) {
    return false;
  }
  const UINT8 *at = sequence.Content;
  const UINT8 *end = DerEnd(sequence);
  while (at < end) {
    DerElement set;
    if (!ReadUniversal(at, static_cast<UINT64>(end - at), DER_TAG_SET, &set) ||
        !ReadAttribute(set, name)) {
      return false;
    }
    at = DerEnd(set);
  }
  *next = end;
  return true;
}
