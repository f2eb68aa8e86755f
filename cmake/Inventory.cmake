# The interfaces the modules publish, found where they are written once: each module's
# Module.json says what it produces, the header of Include/ that declares the GUID describes the
# interface's layout (Layout.h). What needs a list of published interfaces is made from this one:
# the decoders' registry (Sim/Decode), the OVMF comparison's interface list (Ovmf/).
#
# corvanix_published_interfaces(OUT): OUT is a list of records MODULE|PHASE|GUID|NAME|LAYOUT|HEADER,
# in volume order (the order the cores dispatch), one per GUID a boot module produces. NAME is the
# interface's name as the CLI takes it (gBootNameTableProtocolGuid: BOOT_NAME_TABLE_PROTOCOL),
# LAYOUT the constant whose layout is named NAME, HEADER the header's path below Include/.
# A produced GUID that no header declares, or whose header describes no layout of that name,
# stops the configuration with one line naming the module and the GUID.
function(corvanix_published_interfaces out)
  _corvanix_volume_order(descriptions)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Include/*.h)
  list(SORT headers)
  set(records "")
  set(faults "")
  foreach(desc IN LISTS descriptions)
    # Test drivers (under Library/) are never part of a boot.
    if(NOT desc MATCHES "^${PROJECT_SOURCE_DIR}/(Pei|Dxe)/")
      continue()
    endif()
    file(READ ${desc} json)
    string(JSON module GET ${json} name)
    string(JSON phase GET ${json} phase)
    string(JSON n ERROR_VARIABLE err LENGTH ${json} produces)
    if(err OR n EQUAL 0)
      continue()
    endif()
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON guid GET ${json} produces ${i})
      # gBootNameTableProtocolGuid -> BOOT_NAME_TABLE_PROTOCOL
      string(REGEX REPLACE "^g(.*)Guid$" "\\1" stem ${guid})
      string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" name ${stem})
      string(TOUPPER ${name} name)
      set(found "")
      foreach(header IN LISTS headers)
        file(READ ${header} text)
        if(text MATCHES "inline constexpr EFI_GUID ${guid} =")
          set(found ${header})
          break()
        endif()
      endforeach()
      file(RELATIVE_PATH rel_desc ${PROJECT_SOURCE_DIR} ${desc})
      if(NOT found)
        list(APPEND faults "${rel_desc}: ${module} produces ${guid}, which no header of Include/ declares")
        continue()
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/Include ${found})
      if(text MATCHES "inline constexpr LAYOUT (k[A-Za-z0-9_]+)[ \t\r\n]*=[ \t\r\n]*(LAYOUT_OF\\(|{\")${name}[,\"]")
        list(APPEND records "${module}|${phase}|${guid}|${name}|${CMAKE_MATCH_1}|${rel}")
      else()
        list(APPEND faults "${rel_desc}: ${module} produces ${guid}, which has no layout (a LAYOUT named ${name} in Include/${rel})")
      endif()
    endforeach()
  endforeach()
  if(faults)
    foreach(f IN LISTS faults)
      message(NOTICE "${f}")
    endforeach()
    message(FATAL_ERROR "every interface a module produces needs its layout described beside its GUID (Layout.h)")
  endif()
  set(${out} ${records} PARENT_SCOPE)
endfunction()
