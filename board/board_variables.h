// The board maker's variables: the GUIDs of the setup variables whose items the board keeps
// (the protected item table), and the single board variables that the flag-controlled hooks
// answer, drop, or consult.
#pragma once

#include "efi/types.h"

// "Setup", "Mt86Report1" to "Mt86Report3".
inline constexpr EFI_GUID SetupGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// "SaSetup".
inline constexpr EFI_GUID SaSetupGuid = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
// "VEXAAI".
inline constexpr EFI_GUID BoardAiGuid = {
    0x0C278104, 0x0FB9, 0x4A12, {0x9A, 0x37, 0x8F, 0xF3, 0xB8, 0x0E, 0x12, 0x2E}};

// A single board variable: its name and GUID.
struct BoardVariable {
  const CHAR16 *Name;
  EFI_GUID Guid;
};

// Answered from SaveKOVRANSetup while VEXAPSWFlagTable enables it.
inline constexpr BoardVariable KovranSetup = {
    u"KOVRANSetup", {0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}}};
// Byte 0 non-zero enables that answer.
inline constexpr BoardVariable VexaPswFlagTable = {
    u"VEXAPSWFlagTable",
    {0xD53AB180, 0xEACD, 0x4C2B, {0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B}}};
// Bytes 1 to 81 are the answer.
inline constexpr BoardVariable SaveKovranSetup = {
    u"SaveKOVRANSetup",
    {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}}};
// Answered from SIBoardFlagTable while its byte 1 is non-zero; its stored bytes 0 and 1
// steer the BootFlow hook.
inline constexpr BoardVariable SiBoardItemControl = {
    u"SIBoardItemControl",
    {0x0024FD50, 0x3BC1, 0x436C, {0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85}}};
// Byte 1 non-zero enables that answer; bytes 2 to 32 are it.
inline constexpr BoardVariable SiBoardFlagTable = {
    u"SIBoardFlagTable",
    {0x4229A693, 0x587D, 0x45D7, {0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5}}};
// A write of the value 6 is dropped while SIBoardItemControl starts 01 00.
inline constexpr BoardVariable BootFlow = {
    u"BootFlow", {0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}}};

// True when (name, guid) names the variable.
bool IsBoardVariable(const CHAR16 *name, const EFI_GUID *guid, const BoardVariable &variable);

// Reads the variable from the stores (no hooks) into `size` bytes of `buffer`, which are
// zeroed first. A variable larger than the buffer fails with EFI_BUFFER_TOO_SMALL.
EFI_STATUS ReadBoardVariable(const BoardVariable &variable, UINT8 *buffer, UINT64 size);
