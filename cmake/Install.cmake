# The installed tree. It has the same shape as the build tree (bin/ and lib/orvek-menu-node/), so
# that the application finds its resources beside its own executable whether it runs from the build,
# from /usr, or from a per-user copy moved anywhere. For that reason the folders here are fixed
# names, not GNUInstallDirs: on Debian those would turn lib/ into lib/<multiarch>/ under /usr and
# the executable would no longer find ../lib/orvek-menu-node.
#
# The application itself, its icons and its desktop integration come from here. The resources folder
# holds the node and the connectivity runtime, which are outside products; by default the build's
# stand-ins from testbed/ are bundled, and these two options bundle real ones instead.

set(ORVEK_NODE_EXECUTABLE "" CACHE FILEPATH
    "Ledger node executable to bundle as orvek-node instead of the development node (an orvek-rpc beside it is bundled too)")
set(ORVEK_NETWORK_RUNTIME "" CACHE PATH
    "Connectivity runtime to bundle instead of the stand-in: its folder (orvek-network-runtime, p2p/mac-main.mjs, …) or its launcher alone")

set(orvek_resources_dest lib/orvek-menu-node)
set(orvek_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS orvek-menu-node RUNTIME DESTINATION bin)
# The tray application, loaded by the executable from its resources folder. A module, not a library
# for others to link: no executable bit, as for any shared object.
install(TARGETS orvek-menu-node-desktop LIBRARY DESTINATION ${orvek_resources_dest}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The command line's client of the running copy, loaded for "orvek-menu-node status" and the like.
install(TARGETS orvek-menu-node-client LIBRARY DESTINATION ${orvek_resources_dest}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The application without a desktop, loaded for "orvek-menu-node --service".
install(TARGETS orvek-menu-node-service LIBRARY DESTINATION ${orvek_resources_dest}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES
  ${PROJECT_SOURCE_DIR}/resources/orvek-alpha.json
  ${PROJECT_SOURCE_DIR}/resources/orvek-logo.png
  ${PROJECT_SOURCE_DIR}/resources/OrvekNode.icns
  DESTINATION ${orvek_resources_dest})

# The node and its RPC executable.
if(ORVEK_NODE_EXECUTABLE)
  if(NOT EXISTS "${ORVEK_NODE_EXECUTABLE}" OR IS_DIRECTORY "${ORVEK_NODE_EXECUTABLE}")
    message(FATAL_ERROR "ORVEK_NODE_EXECUTABLE: no file at ${ORVEK_NODE_EXECUTABLE}")
  endif()
  install(PROGRAMS "${ORVEK_NODE_EXECUTABLE}" DESTINATION ${orvek_resources_dest} RENAME orvek-node)
  # The node's configuration names orvek-rpc in the resources folder; a node distribution that has
  # its own brings it along, otherwise the stand-in keeps that path pointing at an executable.
  cmake_path(GET ORVEK_NODE_EXECUTABLE PARENT_PATH orvek_node_dir)
  if(EXISTS "${orvek_node_dir}/orvek-rpc" AND NOT IS_DIRECTORY "${orvek_node_dir}/orvek-rpc")
    install(PROGRAMS "${orvek_node_dir}/orvek-rpc" DESTINATION ${orvek_resources_dest})
    message(STATUS "Bundling the node ${ORVEK_NODE_EXECUTABLE} with its orvek-rpc")
  else()
    install(TARGETS orvek-rpc RUNTIME DESTINATION ${orvek_resources_dest})
    message(STATUS "Bundling the node ${ORVEK_NODE_EXECUTABLE} with the stand-in orvek-rpc (none beside it)")
  endif()
else()
  install(TARGETS orvek-node orvek-rpc RUNTIME DESTINATION ${orvek_resources_dest})
endif()

# The connectivity runtime: a launcher and the script whose path the application passes to it.
set(orvek_runtime_dest ${orvek_resources_dest}/connectivity)
set(orvek_standin_runtime ${PROJECT_SOURCE_DIR}/testbed/connectivity)
if(ORVEK_NETWORK_RUNTIME AND IS_DIRECTORY "${ORVEK_NETWORK_RUNTIME}")
  foreach(required orvek-network-runtime p2p/mac-main.mjs)
    if(NOT EXISTS "${ORVEK_NETWORK_RUNTIME}/${required}")
      message(FATAL_ERROR "ORVEK_NETWORK_RUNTIME: the folder ${ORVEK_NETWORK_RUNTIME} has no ${required}")
    endif()
  endforeach()
  # The whole folder, modules and all, with the modes it has (its launcher must stay executable).
  install(DIRECTORY "${ORVEK_NETWORK_RUNTIME}/" DESTINATION ${orvek_runtime_dest} USE_SOURCE_PERMISSIONS)
elseif(ORVEK_NETWORK_RUNTIME)
  if(NOT EXISTS "${ORVEK_NETWORK_RUNTIME}")
    message(FATAL_ERROR "ORVEK_NETWORK_RUNTIME: nothing at ${ORVEK_NETWORK_RUNTIME}")
  endif()
  install(PROGRAMS "${ORVEK_NETWORK_RUNTIME}" DESTINATION ${orvek_runtime_dest} RENAME orvek-network-runtime)
  # The application always passes the script's path, so it must name a file even when the launcher
  # carries everything itself.
  cmake_path(GET ORVEK_NETWORK_RUNTIME PARENT_PATH orvek_runtime_dir)
  if(EXISTS "${orvek_runtime_dir}/p2p/mac-main.mjs")
    install(FILES "${orvek_runtime_dir}/p2p/mac-main.mjs" DESTINATION ${orvek_runtime_dest}/p2p)
  else()
    install(FILES ${orvek_standin_runtime}/p2p/mac-main.mjs DESTINATION ${orvek_runtime_dest}/p2p)
  endif()
else()
  install(PROGRAMS ${orvek_standin_runtime}/orvek-network-runtime DESTINATION ${orvek_runtime_dest})
  install(FILES ${orvek_standin_runtime}/p2p/mac-main.mjs DESTINATION ${orvek_runtime_dest}/p2p)
endif()

# Desktop integration. The desktop entry is named after the application's desktop file name
# (orvek-menu-node), which is how the session matches the running process to its entry and icon.
install(FILES ${orvek_packaging_dir}/orvek-menu-node.desktop DESTINATION share/applications)
install(FILES ${orvek_packaging_dir}/network.orvek.OrvekNode.metainfo.xml DESTINATION share/metainfo)
foreach(size 16 32 48 64 128 256 512)
  install(FILES ${orvek_packaging_dir}/artwork/icon-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME orvek-menu-node.png)
endforeach()
# The tray's glyph, which panels that recolour symbolic icons look up by name in the icon theme.
install(FILES ${orvek_packaging_dir}/artwork/orvek-menu-node-symbolic.svg DESTINATION share/icons/hicolor/scalable/apps)

# The autostart entry belongs in /etc/xdg/autostart for a system-wide install, which is not below
# the /usr prefix; in any other tree it stays inside the tree (etc/xdg/autostart) for scripts/install
# to hand to the user's session. The prefix is only known when installing (`cmake --install
# --prefix` changes it), so the choice is made then; file(INSTALL) adds DESTDIR itself.
set(orvek_autostart_source ${orvek_packaging_dir}/orvek-menu-node-autostart.desktop)
string(CONFIGURE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(orvek_autostart_dir "/etc/xdg/autostart")
  else()
    set(orvek_autostart_dir "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
  endif()
  file(INSTALL DESTINATION "${orvek_autostart_dir}" TYPE FILE
       RENAME orvek-menu-node.desktop FILES "@orvek_autostart_source@")
]] orvek_autostart_code @ONLY)
install(CODE "${orvek_autostart_code}")

# The systemd user unit that runs the application without a desktop ("--service"). Its ExecStart
# names the installed executable, so it is written at install time, as the prefix is only known
# then: in /usr/lib/systemd/user for a system-wide install, and otherwise inside the tree
# (lib/systemd/user), for scripts/install to hand to the user's systemd with the tree's final path.
set(orvek_unit_source ${orvek_packaging_dir}/orvek-node.service)
string(CONFIGURE [[
  # ExecStart's executable: one quoted word, with systemd's specifiers (%) kept literal; systemd
  # takes "$" literally there (and refuses a quote or a backslash in it, which no escaping changes).
  set(orvek_exec "${CMAKE_INSTALL_PREFIX}/bin/orvek-menu-node")
  string(REPLACE "%" "%%" orvek_exec "${orvek_exec}")
  set(ORVEK_SERVICE_EXEC "\"${orvek_exec}\"")
  file(READ "@orvek_unit_source@" orvek_unit)
  string(CONFIGURE "${orvek_unit}" orvek_unit @ONLY)
  set(orvek_unit_staged "@CMAKE_CURRENT_BINARY_DIR@/orvek-node.service.installed")
  file(WRITE "${orvek_unit_staged}" "${orvek_unit}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
       RENAME orvek-node.service FILES "${orvek_unit_staged}")
]] orvek_unit_code @ONLY)
install(CODE "${orvek_unit_code}")
