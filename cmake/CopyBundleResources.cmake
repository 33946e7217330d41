# cmake -DSOURCE=<folder> -DDESTINATION=<folder> -P CopyBundleResources.cmake
# Makes DESTINATION an exact copy of SOURCE; without SOURCE, removes DESTINATION.
file(REMOVE_RECURSE "${DESTINATION}")
if(EXISTS "${SOURCE}")
  get_filename_component(parent "${DESTINATION}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(COPY "${SOURCE}/" DESTINATION "${DESTINATION}")
endif()
