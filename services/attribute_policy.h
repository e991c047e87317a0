// The attribute policy: which (name, GUID, attributes) a write may carry before any store
// is touched, and the fixed tables that carry the rules for the standard global variables,
// the numbered variables (Boot####, ...), the image security databases and the hardware
// error records. The tables are constant; nothing here keeps state or changes a store.
#pragma once

#include "efi/types.h"

// One table entry: a variable name (or numbered pattern) and the exact attribute word it
// must carry, EFI_VARIABLE_APPEND_WRITE aside. Tables end with a null name.
struct VariableAttributeEntry {
  const CHAR16 *Name;
  UINT32 Attributes;
};

// The variables accepted under EFI_GLOBAL_VARIABLE.
inline constexpr VariableAttributeEntry GlobalVariableTable[] = {
    {u"LangCodes", 0x06},
    {u"Lang", 0x07},
    {u"Timeout", 0x07},
    {u"PlatformLangCodes", 0x06},
    {u"PlatformLang", 0x07},
    {u"ConIn", 0x07},
    {u"ConOut", 0x07},
    {u"ErrOut", 0x07},
    {u"ConInDev", 0x06},
    {u"ConOutDev", 0x06},
    {u"ErrOutDev", 0x06},
    {u"BootOrder", 0x07},
    {u"BootNext", 0x07},
    {u"BootCurrent", 0x06},
    {u"BootOptionSupport", 0x06},
    {u"DriverOrder", 0x07},
    {u"SysPrepOrder", 0x07},
    {u"HwErrRecSupport", 0x07},
    {u"OsIndicationsSupported", 0x06},
    {u"OsIndications", 0x07},
    {u"SetupMode", 0x06},
    {u"KEK", 0x27},
    {u"PK", 0x27},
    {u"SignatureSupport", 0x06},
    {u"SecureBoot", 0x06},
    {u"KEKDefault", 0x06},
    {u"PKDefault", 0x06},
    {u"dbDefault", 0x06},
    {u"dbxDefault", 0x06},
    {u"dbtDefault", 0x06},
    {u"VendorKeys", 0x06},
    {u"dbrDefault", 0x06},
    {u"OsRecoveryOrder", 0x27},
    {u"AuditMode", 0x06},
    {u"DeployedMode", 0x06},
    {nullptr, 0},
};

// Numbered variables under EFI_GLOBAL_VARIABLE: the last four characters "****" of a
// pattern stand for exactly four hexadecimal digits.
inline constexpr VariableAttributeEntry NumberedVariableTable[] = {
    {u"Boot****", 0x07},    {u"Driver****", 0x07},           {u"Key****", 0x07},
    {u"SysPrep****", 0x07}, {u"PlatformRecovery****", 0x06}, {nullptr, 0},
};

// The only names accepted under EFI_IMAGE_SECURITY_DATABASE_GUID.
inline constexpr VariableAttributeEntry SecurityDatabaseTable[] = {
    {u"db", 0x27}, {u"dbx", 0x27}, {u"dbt", 0x27}, {u"dbr", 0x27}, {nullptr, 0},
};

// Attribute bits from 0x80 up have no meaning and are refused.
inline constexpr UINT32 VARIABLE_ATTRIBUTES_UNKNOWN = ~static_cast<UINT32>(0x7F);

// Prefix of the hardware error record names: "HwErrRec" and four hexadecimal digits.
inline constexpr CHAR16 HW_ERROR_RECORD_PREFIX[] = u"HwErrRec";

// '0'-'9', 'A'-'F' or 'a'-'f'.
constexpr bool IsHexDigit(CHAR16 c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// True when `name` is "HwErrRec" followed by exactly four hexadecimal digits.
bool IsHardwareErrorRecordName(const CHAR16 *name);

// True when `name` has the length of `pattern`, the same characters in all but the last
// four positions, and four hexadecimal digits there. Names of four characters or fewer
// never match.
bool MatchNumberedPattern(const CHAR16 *pattern, const CHAR16 *name);

// Decides whether a SetVariable request may go on: EFI_SUCCESS, or EFI_INVALID_PARAMETER
// for any violation. A deletion passes the attribute checks without consulting the tables.
EFI_STATUS ValidateVariableParameters(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                      UINT32 attributes, UINT64 dataSize, const void *data);
