# The dependency rule: which folder may include which. Read by the include_layering check
# (cmake/check_layering.cmake) and by the install rules, which install the core's layers.

# The core's layers, lowest first. A file in one of them may include its own folder and any
# folder before it in this list, never one after it.
set(SMMVARS_LAYERS efi platform format smm store services auth board driver)

# Folders outside the core, each with the folders it may include. host/ implements the
# platform interfaces for the core, so it sits beside the core, not above it: it may use the
# base types, the interfaces it fills and the format engine, but no part of the driver.
set(SMMVARS_OUTSIDE host osview)
set(SMMVARS_MAY_INCLUDE_host efi platform format host)
# osview/ is what an operating system sees of an image: it boots the driver on the emulated
# machine (tools/driver_machine.h, tools/image_store.h) and speaks its SMI buffer, so it may
# use the whole system below the tool's own commands.
set(SMMVARS_MAY_INCLUDE_osview efi platform format smm store services auth board driver host
    tools osview)

# Folders that may include anything: they build on the whole system.
set(SMMVARS_UNRESTRICTED tools tests bench fuzz)

# A file in a core folder whose name matches this is a unit test or its fixture: it may
# include anything, and no other file of the core may include it.
set(SMMVARS_TEST_FILE_REGEX "(_test\\.(cpp|h)|_fixture\\.h)$")
