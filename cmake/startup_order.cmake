# The layout of the program's start-up code. What every start runs (the
# registration of options, flags, commands and backends, the runtime it
# calls) is spread over the whole program in link order, so each start
# touched, and the kernel's read-around of each touched page mapped,
# nearly all of the program's code: megabytes resident for a command that
# prints a version. In an optimised build each function gets a section
# of its own and the program is linked by lld with the functions of
# cmake/startup.order first, together; scripts/startup-order writes that
# list from what `ferrow version` and `ferrow obscure -` run. A name the
# program no longer has is passed over, and a function missing from the
# list is only placed elsewhere: a stale list costs memory, never a fault.
option(FERROW_STARTUP_ORDER "Lay the program's start-up code out together in optimised builds (needs lld)" ON)
find_program(FERROW_LLD_PROGRAM ld.lld)
if(NOT FERROW_STARTUP_ORDER OR NOT FERROW_LLD_PROGRAM OR FERROW_SANITIZE OR FERROW_TSAN
   OR NOT CMAKE_BUILD_TYPE STREQUAL "Release"
   OR NOT (CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$"))
  if(FERROW_STARTUP_ORDER AND NOT FERROW_LLD_PROGRAM AND NOT FERROW_SANITIZE AND NOT FERROW_TSAN
     AND CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
     AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    message(WARNING "ld.lld not found: the program is linked without its start-up layout and maps "
                    "more of its code at each start (install lld)")
  endif()
  set(FERROW_STARTUP_ORDER OFF)
else()
  add_compile_options(-ffunction-sections)
endif()
# The functions of a local copy and sync come next (cmake/sync.order, also
# written by scripts/startup-order): a sync then maps its own code rather
# than the read-around of code spread over the program. lld takes one list:
# the two are joined in the build folder.
set(FERROW_STARTUP_ORDER_PARTS ${CMAKE_CURRENT_LIST_DIR}/startup.order ${CMAKE_CURRENT_LIST_DIR}/sync.order)
set(FERROW_STARTUP_ORDER_FILE ${CMAKE_BINARY_DIR}/ferrow.order)
if(FERROW_STARTUP_ORDER)
  set(order_text "")
  foreach(part IN LISTS FERROW_STARTUP_ORDER_PARTS)
    file(READ ${part} part_text)
    string(APPEND order_text "${part_text}")
  endforeach()
  file(CONFIGURE OUTPUT ${FERROW_STARTUP_ORDER_FILE} CONTENT "${order_text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FERROW_STARTUP_ORDER_PARTS})
endif()

# ferrow_startup_order(<target>): links the program with its start-up
# functions first, where the layout is on.
function(ferrow_startup_order target)
  if(NOT FERROW_STARTUP_ORDER)
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=lld
    "-Wl,--symbol-ordering-file=${FERROW_STARTUP_ORDER_FILE}" -Wl,--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${FERROW_STARTUP_ORDER_FILE})
endfunction()
