// The smmvars command table and the usage texts built from it.
#include <algorithm>
#include <iterator>

#include "host/text.h"
#include "tools/cli.h"

namespace {

// The walkthrough is the block of docs/smmvars.md between its two markers, which the build
// writes into secure_boot_walkthrough.inc with two spaces before each line.
const char kSecureBootExample[] =
    "Enrolling keys with openssl, efitools and sbsigntool:\n"
#include "secure_boot_walkthrough.inc"
    "The driver takes a write only with a time stamp newer than the stored one (an append\n"
    "may carry an older one): -t gives each descriptor its own, where the clock would give\n"
    "two made in the same second the same. sbvarsign signs for an append unless --attr\n"
    "says otherwise, under the global GUID for names other than db and dbx unless --guid\n"
    "says otherwise, and counts months from 0: its stamps lie a month back, and in January\n"
    "are no date at all, which only an append may carry. README.md explains each step.\n";

// One row per command, and the row order is the order GeneralUsage prints commands, JSON shapes
// and examples in. The fields are positional: a trailing one left out takes its default, and a
// later one is reached only by spelling out those before it, as diff gives two nullptr ahead of
// its final true. Synopsis and description end without a newline because the usage builders add
// it. The JSON text is null exactly for the commands whose option list lacks --json (create, map,
// smi, mount), so keep the two in step.
const Command kCommands[] = {
    {"create",
     false,
     "IMAGE [--size BYTES] [--backup] [--force]",
     "make an erased, formatted store area (default 0x30000 bytes) that begins with a\n"
     "store area header; with --backup a second, erased area of the same size follows\n"
     "(a backup area: reclaim switches between the two as on a real flash part). A store\n"
     "of one area is reclaimed in place: a power cut during a reclaim can lose variables,\n"
     "as on any flash part with one area, so create notes it on stderr; with --backup the\n"
     "other area keeps the last complete store until the reclaim is committed",
     {"--size", "--backup", "--force", "--wait"},
     nullptr,
     &kRunner<CreateOptions, RunCreate>,
     nullptr},
    {"list",
     false,
     "IMAGE [--guid GUID] [--name PATTERN] [--attributes A] [--config N] [--json] [--offset N]",
     "list every variable in enumeration order with its attributes, size and data,\n"
     "and a decoded line for the everyday global variables (as get shows them);\n"
     "--guid keeps those under GUID, --name those whose name matches the shell\n"
     "PATTERN (*, ?, [...]), --attributes those that carry every bit of A",
     {"--config", "--json", "--offset", "--wait", "--guid", "--name", "--attributes"},
     "[{\"name\", \"guid\", \"attributes\", \"size\", \"data\", \"attribute_names\"\n"
     "          [, \"decoded\"]}, ...]",
     &kRunner<ListOptions, RunList>,
     nullptr},
    {"get",
     true,
     "IMAGE NAME [--guid GUID] [--config N] [--offset N] [--json | --raw | --output FILE]",
     "read one variable: a hex dump, and for the everyday global variables (load\n"
     "options, BootOrder, Timeout, languages, consoles, OsIndications, the Secure\n"
     "Boot state) a decoded line; --raw writes the data bytes alone to stdout,\n"
     "--output FILE to a file. NAME may be given as efivarfs names files, Name-GUID",
     {"--guid", "--config", "--json", "--raw", "--output", "--offset", "--wait"},
     "{\"status\", \"attributes\", \"size\", \"data\", \"attribute_names\"} (data in\n"
     "          lower-case hex), plus \"decoded\": {\"kind\", ...} for a decoded variable",
     &kRunner<GetOptions, RunGet, CheckGetRequest>,
     nullptr},
    {"set",
     true,
     "IMAGE NAME [--guid GUID] --attributes ATTRS (--data HEX | --data-file FILE)\n"
     "           [--config N] [--power-cut-after N] [--backup] [--repair] [--allow-drop]\n"
     "           [--offset N] [--json]",
     "write one variable through SetVariable (--data '' writes DataSize 0). ATTRS must\n"
     "include NV: an image holds no volatile variable. A write the store has room for only\n"
     "by dropping other variables (the emergency pass of a reclaim) is refused, naming\n"
     "them, unless --allow-drop is given; the variables it dropped are then listed on\n"
     "stderr. For an authenticated variable (AT) the data is what an operating system\n"
     "passes: the authentication descriptor, then the payload, as in a .auth file of\n"
     "sign-efi-sig-list or sbvarsign (--data-file FILE.auth); add AP for a descriptor\n"
     "signed for an append",
     {"--guid", "--attributes", "--data", "--data-file", "--config", "--power-cut-after",
      "--tear-seed", "--backup", "--repair", "--allow-drop", "--json", "--offset", "--wait"},
     "{\"status\"}, plus \"power_cut\": true|false with --power-cut-after, and\n"
     "          \"dropped\": [{\"name\", \"guid\"}, ...] when the write dropped variables\n"
     "          (--allow-drop); nothing when the save failed",
     &kRunner<SetOptions, RunSet, CheckSetRequest>,
     nullptr},
    {"delete",
     true,
     "IMAGE NAME [--guid GUID] [--config N] [--power-cut-after N] [--backup] [--repair]\n"
     "           [--offset N] [--json]",
     "delete one variable (SetVariable with attributes 0 and no data)",
     {"--guid", "--config", "--power-cut-after", "--tear-seed", "--backup", "--repair", "--json",
      "--offset", "--wait"},
     "as for set",
     &kRunner<DeleteVariableOptions, RunDelete>,
     nullptr},
    {"info",
     false,
     "IMAGE [--attributes ATTRS] [--config N] [--offset N] [--json]",
     "QueryVariableInfo for ATTRS (default 0x07), and how the main store's bytes are\n"
     "used:\n"
     "  live        records holding live variables' current values: each variable's\n"
     "              first record (name, GUID, attributes) and, once it was updated,\n"
     "              its latest instance (the current data)\n"
     "  superseded  every other complete record: older instances and the records of\n"
     "              deleted variables; a reclaim gives these bytes back\n"
     "  free        bytes between the end of the last record and the GuidTable\n"
     "together with the area header, damaged bytes (incomplete records) and the\n"
     "GuidTable (16 bytes per vendor GUID entry) they add up to the store size;\n"
     "smmvars records lists the records and smmvars map draws them",
     {"--attributes", "--config", "--json", "--offset", "--wait"},
     "{\"status\", \"maximum_storage_size\", \"remaining_storage_size\",\n"
     "          \"maximum_variable_size\", \"layout\", \"store_size\", \"live_variables\",\n"
     "          \"usage\": {\"header\", \"live\", \"superseded\", \"damaged\", \"free\",\n"
     "          \"guid_table\", \"guid_entries\"}}",
     &kRunner<InfoOptions, RunInfo>,
     nullptr},
    {"locate",
     false,
     "FILE [--json]",
     "list every store area found in FILE (a store image, or a whole flash dump that\n"
     "holds store areas among other firmware volumes and padding): its offset, size,\n"
     "state byte and what it means, whether it is the active or the backup area of its\n"
     "store, and how many live variables it holds; erased bytes after a store of one\n"
     "area in a larger file are listed as unused, a possible backup area that only\n"
     "--backup uses. Every command takes such a file: one store in it is used, and\n"
     "--offset N chooses among several",
     {"--json", "--wait"},
     "[{\"offset\", \"size\", \"store_offset\", \"header\", \"state_byte\", \"state\",\n"
     "          \"role\", \"variables\"}, ...]",
     &kRunner<LocateOptions, RunLocate>,
     nullptr},
    {"records",
     false,
     "IMAGE [--history NAME [--guid GUID]] [--offset N] [--json]",
     "every record of each store area in store order: offset, size, flags, state (live,\n"
     "latest, superseded, deleted, damaged, hole), name, GUID (and GuidTable index), the\n"
     "Next link and where it leads; then the GuidTable entries and the free space.\n"
     "--history NAME lists instead the earlier values of NAME that the active area still\n"
     "holds in superseded and deleted records, newest first, with their time stamps and,\n"
     "for PK, KEK, db, dbx, dbt and dbr, their lists as secureboot shows them (db, dbx,\n"
     "dbt and dbr take the image-security GUID unless --guid says otherwise)",
     {"--json", "--offset", "--wait", "--history", "--guid"},
     "{\"areas\": [{\"offset\", \"size\", \"header_size\", \"state\", \"active\",\n"
     "          \"records\": [...], \"guid_table\": [...], \"free_offset\", \"free_size\"}]}",
     &kRunner<RecordsOptions, RunRecords>,
     nullptr},
    {"diff",
     false,
     "IMAGE1 IMAGE2 [--all] [--config N] [--offset N] [--json]",
     "the variables added, removed and changed (attributes, data) from IMAGE1 to IMAGE2,\n"
     "ordered by name and GUID: the everyday global variables as their decoded values\n"
     "(an order list with the entries it gained and lost), the key variables entry by\n"
     "entry (db: +1 X.509 CN=..., sha256 ...), any other data as a short hex\n"
     "diff; volatile variables only with --all. Exit status 0 when they hold the same\n"
     "variables, 1 when they differ, 2 on trouble, as diff(1); --offset N chooses the\n"
     "store at byte N of each image",
     {"--all", "--config", "--json", "--offset", "--wait"},
     "{\"equal\", \"changes\": [{\"change\", \"name\", \"guid\", ...}]}",
     &kRunner<DiffOptions, RunDiff>,
     nullptr,
     nullptr,
     true},
    {"map",
     false,
     "IMAGE -o FILE.svg|FILE.png [--offset N]",
     "draw each store area as SVG (PNG for a FILE ending in .png): the used range at a\n"
     "readable scale with the offset of every row, each record coloured by its state and\n"
     "named where it is wide enough, the free space shortened with its size written, the\n"
     "GuidTable, the active area framed and the backup area greyed, a legend; each record\n"
     "is an element with data-offset, data-size and data-state and a <title> shown on hover",
     {"--output", "--offset", "--wait"},
     nullptr,
     &kRunner<MapOptions, RunMap>,
     nullptr},
    {"smi",
     false,
     "IMAGE [--config N] [--power-cut-after N] [--backup] [--repair] [--read-only]\n"
     "           [--offset N]",
     "boot the driver over IMAGE, print {\"boot\": STATUS}, then answer each line of stdin\n"
     "with one JSON line:\n"
     "  buffer HEX [OFFSET [SIZE]]   the bytes in a communication buffer outside SMRAM\n"
     "                               at an address OFFSET (0-7) modulo 8, the SMI handler\n"
     "                               called with CommBufferSize SIZE (default: the\n"
     "                               bytes); answers {\"buffer\": HEX} after the call\n"
     "  smram-buffer HEX             the same with the buffer inside SMRAM\n"
     "  ready-to-lock                the platform signals SMM ready-to-lock\n"
     "  runtime-access-override 0|1  SetRuntimeAccessOverride through its table\n"
     "  smm-set NAME GUID ATTRS HEX  SetVariable through the SMM variable protocol\n"
     "  smm-get NAME GUID SIZE       GetVariable through it, with SIZE bytes of room\n"
     "  board-item ID HEX            the board item service holds HEX as item ID's value\n"
     "                               and is published (again) in the SMM configuration table\n"
     "  board-service off            the board withdraws its item service (items are kept)\n"
     "  cmos REGISTER VALUE          sets a register (0-0x7F) of the emulated RTC CMOS,\n"
     "                               seen by the driver from the next request on\n"
     "a malformed line is answered with {\"error\": MESSAGE}. At the end of input IMAGE\n"
     "is saved when the flash contents changed, unless --read-only",
     {"--config", "--power-cut-after", "--tear-seed", "--backup", "--repair", "--read-only",
      "--offset", "--wait"},
     nullptr,
     &kRunner<SmiOptions, RunSmi>,
     nullptr},
    {"secureboot",
     false,
     "IMAGE [--config N] [--json] [--offset N] [--at DATE]\n"
     "           [--check [--warn-days N] [--require CERT|SHA256]...]",
     "the Secure Boot state as the driver holds it after start-up: the mode (from\n"
     "DeploymentModeNv), whether PK is enrolled, the one-byte state variables\n"
     "(DeploymentModeNv, VendorKeysNv, SetupMode, SecureBoot as the operating system\n"
     "reads it, VendorKeys), and for PK, KEK, db, dbx, dbt and dbr the stored time stamp\n"
     "and each signature list's type and entries: the owner GUID, and for an X.509\n"
     "certificate its subject, issuer, SHA-256 fingerprint, validity (and whether it is\n"
     "valid at --at DATE, default now), key, signature algorithm and whether it is a CA,\n"
     "for a hash its value, for anything else the data. --check lists the findings\n"
     "instead (Setup Mode or no PK, test keys, expired or expiring certificates, empty\n"
     "KEK, db or dbx, a --require'd certificate missing from KEK and db), each with its\n"
     "severity: exit status 0 with none, 1 with findings, 2 on trouble",
     {"--config", "--json", "--offset", "--wait", "--at", "--check", "--warn-days", "--require"},
     "{\"mode\", \"mode_value\", \"pk_enrolled\", \"vendor_keys_state\", \"state\",\n"
     "          \"keys\", \"secure_boot_published\", \"at\"}; with --check {\"at\", \"findings\": "
     "[{\"severity\", \"code\",\n"
     "          \"variable\", \"message\", \"sha256\"}]} (docs/smmvars.md gives every field)",
     &kRunner<SecureBootOptions, RunSecureBoot>,
     kSecureBootExample},
    {"enroll",
     false,
     "IMAGE [--pk CERT --pk-key KEY] [--kek CERT]... [--kek-key KEY] [--db CERT]...\n"
     "           [--dbx ESL|SHA256]... [--owner GUID] [--append] [--dry-run]\n"
     "           [--output-dir DIR] [--config N] [--offset N] [--json]",
     "enrol keys from certificates (PEM or DER) and private keys: builds the signature\n"
     "lists and the signed descriptors itself, signed as sign-efi-sig-list signs, with\n"
     "time stamps later than the stored ones, and writes them db, dbx, KEK, then PK, each\n"
     "through SetVariable, so the driver judges every one. --pk-key signs PK and KEK\n"
     "(the new PK's own key in Setup Mode, the enrolled PK's afterwards), --kek-key db\n"
     "and dbx (else --pk-key). --append adds to KEK, db and dbx instead of replacing\n"
     "them. The first refusal stops it and nothing is saved; --dry-run saves nothing\n"
     "either; --output-dir DIR also writes NAME.esl and NAME.auth for each write, for\n"
     "efi-updatevar on a real machine",
     {"--pk", "--pk-key", "--kek", "--kek-key", "--db", "--dbx", "--owner", "--append", "--dry-run",
      "--output-dir", "--config", "--offset", "--json", "--wait"},
     "{\"writes\": [{\"name\", \"guid\", \"attributes\", \"size\", \"stamp\", \"signer\",\n"
     "          \"source\", \"status\", \"reason\"}], \"saved\"}",
     &kRunner<EnrollOptions, RunEnroll>,
     nullptr},
    {"apply",
     false,
     "IMAGE FILE.auth... | DIR [--append] [--dry-run] [--config N] [--offset N] [--json]",
     "apply signed update files (efitools, sbvarsign, sbsiglist or a vendor's .auth\n"
     "files) in the order PK, KEK, db, dbx, dbt, dbr: a file's name says its variable\n"
     "(db.auth, KEK-2023.auth), or NAME=FILE names it; a DIR gives its *.auth files.\n"
     "Each is written through SetVariable and reported; the first refusal stops it with\n"
     "its reason and nothing is saved. --append writes each as an append (for files\n"
     "signed for one); --dry-run saves nothing",
     {"--append", "--dry-run", "--config", "--offset", "--json", "--wait"},
     "{\"writes\": [...], \"saved\"} as enroll",
     &kRunner<ApplyOptions, RunApply>,
     nullptr,
     nullptr,
     false,
     false,
     "FILE.auth... | DIR"},
    {"export",
     false,
     "IMAGE DIR [--all] [--force] [--config N] [--offset N] [--json]\n"
     "       IMAGE FILE --format json|edk2 [--size N] [--config N] [--offset N] [--json]",
     "write what an operating system sees of IMAGE into DIR as Linux lays out\n"
     "/sys/firmware/efi/efivars: one file Name-guid per variable (the GUID in lower\n"
     "case), holding the 4-byte attribute word and the data. The driver boots, the\n"
     "emulated platform publishes SecureBoot, signals SMM ready-to-lock and enters\n"
     "runtime; only runtime variables are seen. --all adds the boot-services-only\n"
     "variables as the boot phase sees them. DIR is created when missing; one that\n"
     "holds anything is refused unless --force (which replaces the files and removes\n"
     "those of variables that no longer exist). A name that cannot be a file name is\n"
     "reported and skipped.\n"
     "--format json writes FILE as list --json shows the image's variables (name,\n"
     "GUID, attributes, data in hex, the stored time stamp of an authenticated\n"
     "variable, the decoding), for import to read back. --format edk2 writes FILE as\n"
     "the firmware volume of NV data that OVMF and other firmware of that format boot\n"
     "with: every non-volatile variable, an authenticated one with its stored time\n"
     "stamp; --size N is the file's size (default 540672, the 4 MiB build's; 131072\n"
     "for the 2 MiB build)",
     {"--all", "--force", "--config", "--json", "--format", "--size", "--offset", "--wait"},
     "{\"status\", \"written\", \"removed\", \"skipped\": [{\"name\", \"guid\",\n"
     "          \"reason\"}, ...]}",
     &kRunner<ExportOptions, RunExport, CheckExportRequest>,
     nullptr,
     "DIR"},
    {"import",
     false,
     "IMAGE DIR|FILE.json [--delete] [--dry-run] [--config N] [--backup] [--repair]\n"
     "           [--offset N] [--json]\n"
     "       IMAGE --from-edk2 FILE [--delete] [--dry-run] [...]",
     "make IMAGE hold what DIR holds (files as export writes them), in one boot and\n"
     "one save: each file's variable is written with one SetVariable of its attributes\n"
     "and data when it differs (at runtime as the OS writes it; a file without RT in\n"
     "the boot phase); --delete deletes the OS view's variables DIR has no file for.\n"
     "An authenticated variable is written only from a signed descriptor (a .auth\n"
     "file's bytes after the attribute word); otherwise it is skipped. Prints what was\n"
     "done and a summary line; --dry-run sends the same requests to the image in\n"
     "memory and saves nothing. Exit status 1 when anything was skipped or refused.\n"
     "A FILE.json (as export --format json writes it) is imported the same way, entry\n"
     "by entry. --from-edk2 FILE imports the variables of a firmware volume of NV data\n"
     "(OVMF_VARS.fd and its kin); its key variables (PK, KEK, db, dbx, ...) are\n"
     "enrolled in the boot phase through the platform's custom key management, each\n"
     "with its stored time stamp, PK last",
     {"--delete", "--dry-run", "--config", "--backup", "--repair", "--json", "--from-edk2",
      "--offset", "--wait"},
     "{\"status\", \"dry_run\", \"created\", \"updated\", \"deleted\", \"unchanged\",\n"
     "          \"skipped\", \"refused\", \"steps\": [{\"file\", \"name\", \"guid\", \"action\",\n"
     "          \"status\", \"reason\"}, ...]}",
     &kRunner<ImportCommandOptions, RunImport>,
     nullptr,
     "DIR"},
    {"boot",
     false,
     "IMAGE [list | add --label TEXT (--path DEVICE-PATH | --disk FILE --part N\n"
     "           --loader PATH) [--optional-data HEX] [--first] [--inactive] | delete NUMBER |\n"
     "           order NUMBER,... | next (NUMBER | --delete) | timeout (SECONDS | --delete)]\n"
     "           [--allow-drop] [--config N] [--backup] [--repair] [--offset N] [--json]",
     "the boot entries as efibootmgr manages them, offline: list (the default) prints what\n"
     "efibootmgr -v prints over the OS view (BootNext, Timeout, BootOrder, each Boot####\n"
     "with its device path and optional data; no BootCurrent: nothing was booted); add\n"
     "writes a load option under the lowest free number and appends it to BootOrder\n"
     "(--first: puts it first), its path given in the UEFI device-path text that list\n"
     "prints, or built as efibootmgr builds it from a disk: HD() of partition N of the GPT\n"
     "disk image FILE, then File(PATH) ('/' written as '\\'); delete removes an entry and\n"
     "takes it out of BootOrder; order, next and timeout write BootOrder, BootNext and\n"
     "Timeout (next and order only with entries that exist). Each write goes through\n"
     "SetVariable at runtime with NV,BS,RT, as efibootmgr's through efivarfs; a refusal\n"
     "changes nothing, and so does a change the store has room for only by dropping other\n"
     "variables, unless --allow-drop (as for set). After a change the entries are printed\n"
     "as by list",
     {"--label", "--path", "--optional-data", "--disk", "--part", "--loader", "--first",
      "--inactive", "--delete", "--allow-drop", "--config", "--backup", "--repair", "--offset",
      "--json", "--wait"},
     "{\"status\", \"reason\", \"number\", \"boot_next\", \"timeout\", \"boot_order\",\n"
     "          \"entries\": [{\"number\", \"active\", \"hidden\", \"description\",\n"
     "          \"device_path\", \"optional_data\", \"error\"}, ...], \"problems\"}",
     &kRunner<BootOptions, RunBoot>,
     nullptr,
     nullptr,
     false,
     true},
    {"mount",
     false,
     "IMAGE MOUNTPOINT [--foreground] [--read-only] [--config N] [--backup] [--repair]\n"
     "           [--offset N]",
     "serve what an operating system sees of IMAGE (as export shows it) as a FUSE 3\n"
     "file system with Linux efivarfs semantics, so that efibootmgr, efivar and\n"
     "mokutil work with EFIVARFS_PATH=MOUNTPOINT/: a write is one SetVariable, unlink\n"
     "deletes, a refusal is efivarfs's errno, and chattr's immutable flag works as\n"
     "there. Every accepted write is in IMAGE, written in place and flushed, before the\n"
     "write returns; IMAGE stays locked for the mount's life (shared with --read-only,\n"
     "where writes fail with EROFS); the commands that only read IMAGE read it\n"
     "meanwhile as it stands, and every other is told the mount holds it. Returns once the mount "
     "is\n"
     "ready and serves in the background unless --foreground; fusermount3 -u MOUNTPOINT\n"
     "(or SIGTERM, SIGINT) unmounts",
     {"--foreground", "--read-only", "--config", "--backup", "--repair", "--offset", "--wait"},
     nullptr,
     &kRunner<MountCommandOptions, RunMount>,
     nullptr,
     "MOUNTPOINT"},
    {"stress",
     false,
     "IMAGE [--tears N] [--jobs N] [--shard K/N] [--config N] [--json] -- COMMAND ARGS...\n"
     "       smmvars stress --merge REPORT.json... [--json]",
     "run one write of the tool (COMMAND is set, delete, import or smi, with its arguments\n"
     "but without IMAGE; smi reads its script from stdin once) over a copy of IMAGE, once\n"
     "to its end, then again with power cut during each of its flash erase and program\n"
     "operations in N tear shapes (default 4). Each result is booted as firmware boots it:\n"
     "every variable must hold its old or its new value, nothing else may change, and the\n"
     "store must take the next write and keep it across a reboot. Prints a table of cut\n"
     "points and outcomes, and whether the write fits without dropping variables. IMAGE is\n"
     "not changed. The cut points are shared among worker processes (--jobs, default one\n"
     "per processor); --shard K/N sweeps every N-th cut point from the K-th, and --merge\n"
     "joins the --json reports of the shards. On an image of two areas every cut must\n"
     "hold; on one area a cut during a reclaim can lose variables, and the table says so.\n"
     "Exit status 1 when a cut point failed or the write fails uncut",
     {"--tears", "--jobs", "--shard", "--config", "--json", "--merge", "--wait"},
     "{\"command\", \"layout\", \"exit_code\", \"reclaims\", \"fits\", \"dropped\",\n"
     "          \"tears\", \"shards\", \"shard_count\", \"operations\": [{\"operation\",\n"
     "          \"kind\", \"erase\", \"offset\", \"length\"}, ...], \"cuts\": [{\"operation\",\n"
     "          \"tear\", \"tear_seed\", \"outcome\", \"held\", \"detail\"}, ...],\n"
     "          \"summary\": {...}, \"seconds\", \"workers\"}",
     &kRunner<StressCommandOptions, RunStress>,
     nullptr},
};

// Every option, once: its spelling, its value, and the field its value is read into. The
// values of the options given are read step by step (OptionStep), and within a step in this
// order: when two values are wrong, the first here is named. Which commands accept an option
// is their entry's list above; what it means is its entry in kOptionHelp below.
constexpr OptionStep kBeforePositionals = OptionStep::BeforePositionals;
// Step shared by the options that describe the entry of boot add. The --delete that boot next and
// boot timeout take is not among them: its row is shared with import and stands with the ordinary
// flags.
constexpr OptionStep kBootAction = OptionStep::BootAction;
// Row order matters within a step: with a bad --tears and a bad --jobs, both read before the
// positionals, --tears is the one named. One row serves every command that accepts the option, so
// --delete sets deleteMissing for import and boot alike, and changing a row changes all of them. A
// new option needs a row here, an entry in kOptionHelp if it is to be shown in the help, and a
// place in the option list of each command that takes it.
const OptionDeclaration kOptionDeclarations[] = {
    MainOption("--help", OptionValue::None, "-h"),
    MainOption("--version", OptionValue::None),
    MainOption("--man", OptionValue::None),
    MainOption("--completion", OptionValue::Required),
    // stress reads its counts before anything else.
    Read<&SweepOptions::tears, ReadTears>("--tears", kBeforePositionals),
    Read<&SweepOptions::jobs, ReadJobs>("--jobs", kBeforePositionals),
    ReadInto<SweepOptions, ReadShard>("--shard", kBeforePositionals),
    Flag<&SweepOptions::merge>("--merge", kBeforePositionals),
    // import --from-edk2 FILE stands where DIR would.
    Read<&Edk2SourceOptions::fromEdk2, ReadFileName>("--from-edk2", OptionStep::WithPositionals),
    // --guid before NAME's own GUID (Name-GUID) is settled.
    ReadInto<VariableOptions, ReadGuidOption>("--guid", OptionStep::Guid),
    Text<&FilterOptions::namePattern>("--name"),
    Read<&ImageOptions::config, ReadConfig>("--config"),
    Read<&AttributeOptions::attributes, ReadAttributesValue>("--attributes"),
    Read<&DataOptions::data, ReadHexData>("--data"),
    Text<&DataOptions::dataFile>("--data-file"),
    Read<&PowerCutOptions::powerCutAfter, ReadPowerCut>("--power-cut-after"),
    ReadInto<PowerCutOptions, ReadTearSeed>("--tear-seed"),
    ReadInto<FileOptions, ReadSize>("--size"),
    Read<&FormatOptions::format, ReadFormat>("--format"),
    Flag<&ImageOptions::backup>("--backup"),
    Flag<&FileOptions::force>("--force"),
    Flag<&ImageOptions::repair>("--repair"),
    Flag<&ImageOptions::json>("--json"),
    Flag<&ImageOptions::readOnly>("--read-only"),
    Flag<&DropOptions::allowDrop>("--allow-drop"),
    Flag<&RawOptions::raw>("--raw"),
    Read<&OutputOptions::output, ReadFileName>("--output", OptionStep::Values,
                                               OptionValue::Required, "-o"),
    Read<&ImageOptions::offset, ReadOffset>("--offset"),
    Read<&ImageOptions::wait, ReadWait>("--wait", OptionStep::Values, OptionValue::AfterEquals),
    Flag<&CheckOptions::check>("--check"),
    Read<&CheckOptions::at, ReadDate>("--at"),
    Read<&CheckOptions::warnDays, ReadWarnDays>("--warn-days"),
    Texts<&CheckOptions::require>("--require"),
    Read<&KeyOptions::pk, ReadFileName>("--pk"),
    Read<&KeyOptions::pkKey, ReadFileName>("--pk-key"),
    Read<&KeyOptions::kekKey, ReadFileName>("--kek-key"),
    Read<&KeyOptions::outputDir, ReadFileName>("--output-dir"),
    Texts<&KeyOptions::kek>("--kek"),
    Texts<&KeyOptions::db>("--db"),
    Texts<&KeyOptions::dbx>("--dbx"),
    Read<&KeyOptions::owner, ReadOwner>("--owner"),
    Flag<&AppendOptions::append>("--append"),
    ReadInto<HistoryOptions, ReadHistory>("--history"),
    Flag<&ScopeOptions::all>("--all"),
    Flag<&DeleteOptions::deleteMissing>("--delete"),
    Flag<&DryRunOptions::dryRun>("--dry-run"),
    Flag<&ForegroundOptions::foreground>("--foreground"),
    // boot add's entry, once the action is known to take what was given.
    Text<&BootArguments::label>("--label", kBootAction),
    Text<&BootArguments::disk>("--disk", kBootAction),
    Read<&BootArguments::part, ReadPart>("--part", kBootAction),
    Text<&BootArguments::loader>("--loader", kBootAction),
    Text<&BootArguments::path>("--path", kBootAction),
    Read<&BootArguments::optionalData, ReadOptionalData>("--optional-data", kBootAction),
    Flag<&BootArguments::first>("--first", kBootAction),
    Flag<&BootArguments::inactive>("--inactive", kBootAction),
};

// One help entry, kept apart from the declarations so that the help can have an order of its own,
// different from the order in which values are read.
struct OptionHelp {
  // Matched character for character, dashes included, against the option lists in kCommands, so it
  // must be spelled as it is there. A mismatch raises no error: the entry merely goes missing from
  // that command's usage.
  const char *name;
  // Null stands for a text that has to be built at run time; both readers of the table then call
  // GuidHelp, so only --guid may leave it null. Line breaks and the column of continuation lines
  // are set by hand, and there is no final newline, because Indented adds one.
  const char *text; // the whole entry, first line starting with the option
};

// The order here is the order of the help, whatever order a command lists its options in; --json
// and --help close it. --version, --man and --completion are declared but have no entry, so they
// show up only in the second usage line of GeneralUsage. Since one entry serves all commands, a
// text whose meaning depends on the command names the command it speaks of, as --output does for
// get and map.
const OptionHelp kOptionHelp[] = {
    {"--guid", nullptr},
    {"--attributes",
     "--attributes ATTRS a number (0x07) or names joined by commas: NV (non-volatile),\n"
     "                   BS (boot service access), RT (runtime access), HR (hardware error\n"
     "                   record), AW (authenticated write), AT (time-based authenticated\n"
     "                   write), AP (append write), e.g. NV,BS,RT; list: only the variables\n"
     "                   that carry every one of them"},
    {"--name", "--name PATTERN     list: only the variables whose name matches the shell pattern"},
    {"--data", "--data HEX         the data as hex digits, two per byte"},
    {"--data-file",
     "--data-file FILE   the data as the bytes of FILE (- for standard input; read up to\n"
     "                   16 MiB); the driver decides what fits: one record of at most 65534\n"
     "                   bytes holds the record header, the name and the data"},
    {"--raw", "--raw              get: write the data bytes alone to stdout"},
    {"--output", "-o, --output FILE  get: write the data bytes to FILE (replaced as an image is\n"
                 "                   saved); map: the SVG picture"},
    {"--offset",
     "--offset N         in a file that holds several store areas (a whole flash dump),\n"
     "                   use the one at byte N (smmvars locate lists them)"},
    {"--size", "--size BYTES       size of one store area: a multiple of 4096 from 0x1000 to\n"
               "                   0x1000000; export --format edk2: the file's size"},
    {"--format", "--format FORMAT    export: dir (an efivarfs directory, the default), json (the\n"
                 "                   list --json entries) or edk2 (a firmware volume of NV data)"},
    {"--from-edk2", "--from-edk2 FILE   import: the variables of a firmware volume of NV data"},
    {"--backup",
     "--backup           two areas, active and backup: create makes a second, erased\n"
     "                   area after the first; set, delete and smi take an image whose\n"
     "                   store area headers do not tell its layout as two areas, and\n"
     "                   in a larger file the erased area after a store of one area\n"
     "                   as its backup area (never used without --backup)"},
    {"--force", "--force            let create replace an existing file, export fill a\n"
                "                   directory that is not empty"},
    {"--repair", "--repair           let set, delete and smi format an image whose start-up would\n"
                 "                   destroy what it holds (a damaged or foreign header: no\n"
                 "                   record survives), as one area of its size, or two with\n"
                 "                   --backup; without it they refuse (exit 2) and change\n"
                 "                   nothing. An erased image, or an unusable area whose header\n"
                 "                   is intact (its records are kept), needs no --repair"},
    {"--config", "--config N         store configuration bits: 0x01 \"MfgDefaults\" joins the\n"
                 "                   store set, first; 0x04 \"StdDefaults\" precedes the main\n"
                 "                   store (default 0)"},
    {"--power-cut-after",
     "--power-cut-after N  the flash part loses power during its Nth erase or program\n"
     "                   operation of this command (N >= 1, counted from opening the image)\n"
     "                   and nothing changes after it; the image keeps the flash contents\n"
     "                   at the cut and the next command on it is the reboot"},
    {"--tear-seed",
     "--tear-seed S      with --power-cut-after: how the cut operation tears (as stress\n"
     "                   names each tear by its seed; default the operation's number)"},
    {"--tears", "--tears N          stress: tear shapes tried at each cut point (default 4)"},
    {"--jobs", "--jobs N           stress: worker processes (default one per processor)"},
    {"--shard",
     "--shard K/N        stress: sweep only every N-th cut point, from the K-th, for a CI\n"
     "                   matrix or a batch engine; --merge joins the shards' --json reports"},
    {"--merge", "--merge            stress: join shard reports (REPORT.json...) into one"},
    {"--read-only", "--read-only        smi, mount: never write IMAGE back (it is locked shared)"},
    {"--allow-drop",
     "--allow-drop       let set write a variable that the store has room for only by\n"
     "                   dropping other variables (the emergency pass of a reclaim, for\n"
     "                   variables the store must keep); without it such a write is\n"
     "                   refused (exit 2), naming what would be dropped"},
    {"--all", "--all              export: the boot-services-only variables too; diff: the\n"
              "                   volatile variables too"},
    {"--delete", "--delete           import: delete the OS view's variables the source lacks;\n"
                 "                   boot next, timeout: delete BootNext, Timeout"},
    {"--dry-run", "--dry-run          import, enroll, apply: say what would happen, save nothing"},
    {"--foreground", "--foreground       mount: serve in the foreground until unmounted"},
    {"--wait",
     "--wait[=SECONDS]   wait for an image another command or a mount holds, without end\n"
     "                   or at most SECONDS; without it a held image is refused at once\n"
     "                   (exit 2), naming the process that holds it and a mount's mount\n"
     "                   point. A command that only reads reads an image a mount serves\n"
     "                   without waiting, as it stands"},
    {"--label", "--label TEXT       boot add: the entry's description"},
    {"--path",
     "--path DEVICE-PATH boot add: the entry's device path in UEFI text, as list\n"
     "                   prints it, e.g. 'HD(1,GPT,GUID,0x800,0x100000)/File(\\EFI\\x.efi)'"},
    {"--optional-data", "--optional-data HEX  boot add: the bytes after the device path"},
    {"--disk", "--disk FILE        boot add: a GPT disk image to take the HD() node from"},
    {"--part", "--part N           boot add: the partition of --disk (from 1)"},
    {"--loader", "--loader PATH      boot add: the loader's path on that partition"},
    {"--first", "--first            boot add: first in BootOrder rather than last"},
    {"--inactive", "--inactive         boot add: write the entry without LOAD_OPTION_ACTIVE"},
    {"--at", "--at DATE          secureboot: judge validity at DATE (YYYY-MM-DD or\n"
             "                   YYYY-MM-DDTHH:MM:SSZ, UTC) instead of now"},
    {"--check", "--check            secureboot: the readiness findings, exit status 1 when any"},
    {"--warn-days", "--warn-days N      secureboot --check: note certificates expiring within N\n"
                    "                   days (default 90)"},
    {"--require",
     "--require CERT     secureboot --check: a certificate (file, PEM or DER, or its SHA-256\n"
     "                   in hex) that KEK or db must hold; may be repeated"},
    {"--pk", "--pk CERT          enroll: the new PK's certificate"},
    {"--pk-key", "--pk-key KEY       enroll: the key that signs as the platform key (PK, KEK)"},
    {"--kek", "--kek CERT         enroll: a KEK certificate; may be repeated"},
    {"--kek-key", "--kek-key KEY      enroll: the key that signs db and dbx"},
    {"--db", "--db CERT          enroll: a db certificate; may be repeated"},
    {"--dbx", "--dbx ESL|SHA256   enroll: a file of signature lists or a SHA-256 in hex for\n"
              "                   dbx; may be repeated"},
    {"--owner", "--owner GUID       enroll: the owner GUID of the new entries (default random)"},
    {"--append", "--append           enroll, apply: append to KEK, db and dbx"},
    {"--output-dir", "--output-dir DIR   enroll: also write NAME.esl and NAME.auth for each write"},
    {"--history", "--history NAME     records: the earlier values of NAME, newest first"},
    {"--json", "--json             machine-readable output"},
    {"--help", "-h, --help         this text (after a command: that command's usage)"},
};

// Printed by GeneralUsage under the usage lines and handed out by UsageIntro; CommandUsage leaves
// it out. Unlike the option texts it ends in a newline, since it is appended as it stands and the
// section after it opens with a newline of its own to make the blank line.
const char kIntro[] =
    "Inspect and edit UEFI variable store images (NVAR stores) offline. IMAGE is opened as\n"
    "the flash area of the main store, the driver boots over it through its entry point, and\n"
    "every read and write goes to its SMI handler and flash back-end, so the file always\n"
    "holds what the flash part would hold.\n";

// Shown in the general usage and again in the usage of every command, so a sentence here must hold
// whichever command the reader asked about; that is why the sentences on locking and saving name
// the commands they apply to. Nothing wraps the text again: the line breaks written here are the
// ones printed.
const char kNotes[] =
    "NAME is UTF-8 and stored as UCS-2 (characters up to U+FFFF). Numbers are decimal or 0x\n"
    "hexadecimal. list, get and info never change IMAGE (an area only a repair makes usable\n"
    "is shown as that repair leaves it, in memory). set and delete hold an exclusive lock on\n"
    "IMAGE from reading it to saving it (readers hold a shared one), open it with repair\n"
    "allowed as the driver's start-up does, and save it, atomically, only when the flash\n"
    "contents changed; they refuse to format what they cannot read unless --repair is\n"
    "given. An image another command holds is refused at once (exit 2) unless --wait is\n"
    "given. Names and paths show control characters as \\xNN escapes; data is shown as hex\n"
    "(and, by get, as printable ASCII with every other byte a dot).\n"
    "The full reference is docs/smmvars.md.\n";

// Closes both the general and the per-command usage. The descriptions of diff, secureboot, import
// and stress in kCommands refine these codes for their own results (diff: 1 when the images
// differ), and the notes and several option texts quote exit 2 for a refusal. Changing what a code
// means therefore takes edits in all of those places too.
const char kExitStatus[] =
    "exit status: 0 success; 1 the operation failed, or the image or a file cannot be\n"
    "used or saved; 2 a usage error, or a refusal (to format a damaged image, to write a\n"
    "variable without NV, to make a write that would drop variables): nothing is changed.\n";

// Puts `indent` before each line of `text` and ends the result with one newline: "a\nb" with two
// spaces gives "  a\n  b\n". The text should not end in a newline itself, or a blank line follows
// it. An empty text gives the indent and a newline. `text` must not be null, as it is read at
// once.
std::string Indented(const char *text, const std::string &indent) {
  // The first line has no newline before it to trigger the indent in the loop, so it gets its
  // indent here.
  std::string out = indent;
  for (const char *p = text; *p != '\0'; ++p) {
    out += *p;
    // The look ahead keeps a newline at the very end from leaving a stray indent behind it.
    // Reading p[1] stays within the string: *p is not the terminator, so p[1] is at worst the
    // terminator itself.
    if (*p == '\n' && p[1] != '\0') {
      // An empty line inside the text is indented as well, so it comes out as spaces rather than
      // as a bare newline.
      out += indent;
    }
  }
  // The texts in the tables carry no final newline, and callers rely on this one to keep
  // consecutive entries on separate lines.
  return out + "\n";
}

// --guid's entry, with the names it takes.
std::string GuidHelp() {
  // Ends at "The names:" with no newline, because each row below brings its own newline in front.
  std::string text =
      "--guid GUID        vendor GUID in registry format, or one of the names below; without\n"
      "                   it a name the driver keeps under one GUID takes that one (db, dbx,\n"
      "                   dbt, dbr: image-security; PK, KEK, BootOrder, Boot####: global),\n"
      "                   which is said on stderr when it is not the global one, and any\n"
      "                   other name EFI_GLOBAL_VARIABLE 8BE4DF61-93CA-11D2-AA0D-00E098032B8C;\n"
      "                   list: only the variables under GUID. The names:";
  // The rows come from the same GuidNames list at every call, so a name added there appears in the
  // help without an edit here.
  for (const GuidName &known : GuidNames()) {
    // A copy, because the padding below is done in place and must not touch the shared list.
    std::string name = known.name;
    // Pads to a column of 18, or by a single space when the name is too long for it, so that name
    // and GUID never run together: 5 characters become 18, while 20 become 21. The template
    // argument is spelled out because size() + 1 and the literal 18 have different types, from
    // which std::max could not deduce one.
    name.resize(std::max<size_t>(name.size() + 1, 18), ' ');
    // The newline leads instead of trailing, so the last row leaves the text without a final
    // newline, like the fixed texts in kOptionHelp that Indented completes.
    text += "\n                     " + name + GuidToString(known.guid);
  }
  return text;
}

// Joins the help entries of the options in `only`, or of all options when it is null; a null
// pointer and an empty list differ, as the empty list still yields the entry for --help. The
// result follows the order of kOptionHelp: get lists --config and --json ahead of --raw, yet its
// usage shows --raw, --output, --offset, --config, --wait, --json and then --help.
std::string OptionEntries(const std::vector<std::string> *only) {
  std::string out;
  for (const OptionHelp &option : kOptionHelp) {
    // --help is let through by name because no command's list in kCommands contains it, though
    // every command's usage should show it. The std::string around the name makes this a
    // comparison of characters; two plain pointers would be compared by address. The null test has
    // to come first, since the search below dereferences `only`.
    const bool listed = only == nullptr || std::string(option.name) == "--help" ||
                        std::find(only->begin(), only->end(), option.name) != only->end();
    if (listed) {
      // The string GuidHelp returns is a temporary, but it lives until the end of this whole
      // statement, and Indented copies the characters into its own result. The pointer from
      // c_str() is therefore valid as long as it is used, which would not be so if it were first
      // stored in a variable.
      out += Indented(option.text != nullptr ? option.text : GuidHelp().c_str(), "  ");
    }
  }
  return out;
}

} // namespace

// Gives other files the help entries as data, one per row of kOptionHelp and in that order. The
// texts are raw: without the two-space indent and final newline that OptionEntries adds, so a
// caller lays them out itself.
const std::vector<OptionEntry> &OptionEntryList() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and later calls cost nothing. The language makes concurrent first calls wait for a single
  // initialisation. The names in the --guid entry are those GuidNames gave at that first call,
  // whereas OptionEntries asks for them anew each time.
  static const std::vector<OptionEntry> entries = [] {
    std::vector<OptionEntry> out;
    for (const OptionHelp &option : kOptionHelp) {
      // One branch is a char pointer and the other a std::string, so the conditional yields a
      // std::string in both cases. No c_str() is needed here, unlike in OptionEntries, where
      // Indented takes a pointer.
      out.push_back({option.name, option.text != nullptr ? option.text : GuidHelp()});
    }
    return out;
  }();
  return entries;
}

// This accessor and the two after it exist because the texts sit in the unnamed namespace and
// cannot be reached from other files. Each returns a copy with its final newline, the same text
// that the usage builders print, so an edit to the constant reaches both.
std::string UsageIntro() {
  return kIntro;
}

std::string UsageNotes() {
  return kNotes;
}

std::string UsageExitStatus() {
  return kExitStatus;
}

// A view of the table itself, not a copy: it stays valid for the whole run, and its order is the
// order that decides which of two bad values in a step is named, so a caller should walk it from
// front to back.
std::span<const OptionDeclaration> OptionDeclarations() {
  return kOptionDeclarations;
}

// Looks an option up by its full name, with no matching of prefixes or of case. The result points
// into kOptionDeclarations, so it must not be freed and stays valid for the whole run. It is null
// for an unknown name, which the caller has to check before using it.
const OptionDeclaration *FindOption(const std::string &name) {
  // Over a plain array std::begin yields a pointer, so the search result is already a pointer to
  // the row. Since `name` is a std::string, == compares the characters.
  const auto *option = std::find_if(std::begin(kOptionDeclarations), std::end(kOptionDeclarations),
                                    [&](const OptionDeclaration &o) { return name == o.name; });
  // A failed search ends one past the last row, which must not be dereferenced; it is turned into
  // null so that callers have a single, testable sign of "not found".
  return option == std::end(kOptionDeclarations) ? nullptr : option;
}

// The view covers the commands in table order. Each row owns a vector of strings, so the table is
// filled in while the program starts up; initialisers of static objects in other files must not
// depend on it, as their order relative to this one is not fixed.
std::span<const Command> Commands() {
  return kCommands;
}

// Exact match on the command word, so "Set" or "sec" finds nothing, and neither does an empty
// string, as no row has an empty name. Null means there is no such command; otherwise the pointer
// refers to the row in kCommands and lasts for the whole run.
const Command *FindCommand(const std::string &name) {
  const auto *command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [&](const Command &c) { return name == c.name; });
  return command == std::end(kCommands) ? nullptr : command;
}

// Builds the complete help text: usage lines, intro, commands, options, notes, JSON shapes,
// examples and exit status. All of it comes from the tables and constants above, so a new command
// or option shows up without a change here. The constants end in a newline and each section
// heading begins with one, which is what puts the blank lines between sections.
std::string GeneralUsage() {
  // The second line is the only place in this text where --version, --man and --completion are
  // mentioned, as they have no entry in kOptionHelp. A further option of that kind has to be added
  // here by hand.
  std::string out = "usage: smmvars <command> IMAGE [arguments] [options]\n"
                    "       smmvars --help | --version | --man | --completion=bash|zsh\n\n";
  out += kIntro;
  out += "\ncommands:\n";
  for (const Command &command : kCommands) {
    // Indented shifts the continuation lines of a synopsis by the same two columns as its first
    // line, so the spaces written by hand in the table keep their alignment. The joined string is
    // a temporary that lasts until the statement ends, long enough for Indented to copy from it.
    out += Indented((std::string(command.name) + " " + command.synopsis).c_str(), "  ");
    // Six columns against the two of the synopsis, so that the command words stand out along the
    // left edge.
    out += Indented(command.description, "      ");
  }
  // Null asks for the entries of all options. OptionEntries returns a std::string, and that is
  // what makes the chain of + work: two of the literals or character arrays next to each other
  // could not be added without it.
  out += "\noptions:\n" + OptionEntries(nullptr) + "\n" + kNotes + "\noutput with --json:\n";
  for (const Command &command : kCommands) {
    // A null JSON text means the command has no --json output, so it gets no row here instead of
    // an empty one.
    if (command.json != nullptr) {
      std::string name = command.name;
      // Two leading spaces and a name padded to 8 put the JSON at column 10, which is why the
      // continuation lines of the texts in kCommands start with ten spaces. "records" has 7
      // characters and just fits; "secureboot" has 10, becomes 11, and pushes its first line out
      // to column 13. Changing the 8 means changing the spaces in all those texts.
      name.resize(std::max<size_t>(name.size() + 1, 8), ' ');
      // Appended without Indented, so the text's own leading spaces are printed unchanged; two
      // more columns would break the alignment with the first line.
      out += "  " + name + command.json + "\n";
    }
  }
  // Indented by hand to line up with the rows above, as it does not pass through Indented. The
  // double newline at its end makes the blank line before the examples, or before the exit status
  // if no command had one.
  out += "  status is the UEFI status text (\"Success\", \"Not Found\", ...); on a failure only\n"
         "  \"status\" (and \"power_cut\", \"dropped\") is printed.\n\n";
  for (const Command &command : kCommands) {
    // Among the rows in kCommands only secureboot has an example. Examples come after all the JSON
    // rows, in a loop of their own, so that a long walkthrough does not split that table.
    if (command.example != nullptr) {
      // The example ends in a newline already, so the one added here leaves a blank line after it.
      out += std::string(command.example) + "\n";
    }
  }
  return out + kExitStatus;
}

// The help for a single command: the same parts as GeneralUsage, narrowed to one row, without the
// intro. `command` is only read and nothing in the result refers back to it, as all texts are
// copied into the string.
std::string CommandUsage(const Command &command) {
  // The synopsis is not passed through Indented, so its continuation lines print with just the
  // spaces they have in the table. The seven spaces before the second form of export then line up
  // with the word after "usage: ".
  std::string out = "usage: smmvars " + std::string(command.name) + " " + command.synopsis + "\n\n";
  // With an empty indent the text is unchanged; the call is there for the final newline, which the
  // descriptions lack.
  out += Indented(command.description, "");
  // Passing the command's list restricts the entries to what it accepts, plus --help. An option in
  // that list with no row in kOptionHelp is passed over silently, so a gap in the help shows only
  // when the output is read.
  out += "\noptions:\n" + OptionEntries(&command.options) + "\n" + kNotes;
  if (command.json != nullptr) {
    // No padding to a column here: the first line follows its heading directly, while later lines
    // keep the ten spaces meant for the table in GeneralUsage.
    out += "\noutput with --json: " + std::string(command.json) + "\n";
  }
  if (command.example != nullptr) {
    // Appended piece by piece: g++ 12 at -O3 sees a false overlap in `"\n" + std::string`.
    out += '\n';
    out += command.example;
  }
  // Each part before this ends in one newline, whether that is the notes, the JSON text or the
  // example, so one more gives exactly one blank line before the exit status in all of these
  // cases.
  return out + "\n" + kExitStatus;
}
