# The dependency rule: which folder may include which. Read by the include_layering check
# (cmake/check_layering.cmake) and by the install rules, which install the core's layers.

# The core's layers, lowest first. A file in one of them may include its own folder and any
# folder before it in this list, never one after it.
set(SMMVARS_LAYERS efi platform format smm store services auth board driver)

# Folders outside the core, each with the folders it may include. host/ implements the
# platform interfaces for the core, so it sits beside the core, not above it: it may use the
# base types, the interfaces it fills and the format engine, but no part of the driver.
set(SMMVARS_OUTSIDE host machine script image view osview reasons stress secureboot)
set(SMMVARS_MAY_INCLUDE_host efi platform format host)
# machine/ is the emulated machine the driver boots on and the image session over it: it
# puts the whole driver and the host's platform pieces together, and nothing above it.
set(SMMVARS_MAY_INCLUDE_machine ${SMMVARS_LAYERS} host machine)
# script/ is the smi script: lines of requests sent to the driver booted on an emulated
# machine, each answered in JSON. It needs the machine alone, not the image files.
set(SMMVARS_MAY_INCLUDE_script ${SMMVARS_LAYERS} host machine script)
# image/ opens image files: their locks and saves, their layout, the stores inside a dump.
set(SMMVARS_MAY_INCLUDE_image ${SMMVARS_LAYERS} host machine image)
# view/ shows what an image holds (records, differences, the map), over opened images.
set(SMMVARS_MAY_INCLUDE_view ${SMMVARS_LAYERS} host machine image view)
# osview/ is what an operating system sees of an image: it boots the driver on the emulated
# machine and speaks its SMI buffer. The tool's own commands sit above it.
set(SMMVARS_MAY_INCLUDE_osview ${SMMVARS_LAYERS} host machine image osview)
# reasons/ says why the driver refused a write: it reads the booted driver's state and tables
# through an image session, and the request as the driver reads it.
set(SMMVARS_MAY_INCLUDE_reasons ${SMMVARS_LAYERS} host machine image reasons)

# stress/ sweeps power cuts over one write of an image: it boots the results as the OS view
# does and judges them; the tool's command over it is thin.
set(SMMVARS_MAY_INCLUDE_stress ${SMMVARS_LAYERS} host machine image osview stress)

# secureboot/ is Secure Boot for a person with real keys: the report of an image's keys, the
# facts of their certificates, the readiness check, signature lists and signed descriptors
# built from certificates, the order of enrolment and of signed updates, and the earlier
# values of the key variables, with the reasons of the driver's refusals. It builds on
# everything below the tool.
set(SMMVARS_MAY_INCLUDE_secureboot ${SMMVARS_LAYERS} host machine image view osview reasons
    secureboot)

# Folders that may include anything: they build on the whole system.
set(SMMVARS_UNRESTRICTED tools tests bench fuzz)

# Folders that hold no C++ sources. Every other folder of the tree must be named above, so that
# a new folder is placed in the rule before it is used.
set(SMMVARS_NO_SOURCES cmake docs scripts)

# A file in a core folder whose name matches this is a unit test or its fixture: it may
# include anything, and no other file of the core may include it.
set(SMMVARS_TEST_FILE_REGEX "(_test\\.(cpp|h)|_fixture\\.h)$")
