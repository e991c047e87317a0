# Each core layer linked with only the layers below it: a small program per layer
# (tests/layers/LAYER.cpp) that uses the layer's public calls is linked from the object files
# of that layer and of every layer before it in SMMVARS_LAYERS, so that any symbol a layer
# takes from a layer above it is an undefined symbol and the program does not link. What a
# layer needs from above reaches it through the tables start-up fills, never by name. The
# object files are linked whole (not through an archive), so every file of a layer counts,
# not only those the program happens to call. The test then runs the program.
if(NOT SMMVARS_TESTS)
  return()
endif()

set(layers_so_far "")
foreach(layer IN LISTS SMMVARS_LAYERS)
  get_property(sources GLOBAL PROPERTY SMMVARS_LAYER_SOURCES_${layer})
  if(sources)
    add_library(smmvars_layer_${layer} OBJECT ${sources})
    target_include_directories(smmvars_layer_${layer} PRIVATE ${SMMVARS_CORE_INCLUDE})
    target_compile_options(smmvars_layer_${layer} PRIVATE -fno-exceptions -fno-rtti)
    list(APPEND layers_so_far smmvars_layer_${layer})
  endif()
  set(program ${PROJECT_SOURCE_DIR}/tests/layers/${layer}.cpp)
  if(EXISTS ${program})
    add_executable(layer_link_${layer} ${program})
    target_include_directories(layer_link_${layer} PRIVATE ${SMMVARS_CORE_INCLUDE} ${PROJECT_SOURCE_DIR})
    target_compile_options(layer_link_${layer} PRIVATE -fno-exceptions -fno-rtti)
    foreach(below IN LISTS layers_so_far)
      target_sources(layer_link_${layer} PRIVATE $<TARGET_OBJECTS:${below}>)
    endforeach()
    add_test(NAME layer_links_alone.${layer} COMMAND layer_link_${layer})
  endif()
endforeach()
