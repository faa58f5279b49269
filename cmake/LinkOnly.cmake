# Console libraries carry wxUSE_GUI=0 as a usage requirement (qx_wxbase).
# GUI targets link them without taking that over: qx_link_only(target libs...)
# adds the libraries to the link line of target and of everything that links
# target, and nothing to their compile flags.
function(qx_link_only target)
  set(wrapper "${target}_link_only")
  add_library(${wrapper} INTERFACE)
  foreach(lib IN LISTS ARGN)
    set_property(TARGET ${wrapper} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:${lib}>")
  endforeach()
  target_link_libraries(${target} PUBLIC ${wrapper})
endfunction()
