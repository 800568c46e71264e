# Install-time helpers: CMAKE_INSTALL_PREFIX is the prefix the installation
# is for, DESTDIR the staging folder in front of it.

macro(zembrane_full_path out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}")
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
endmacro()

# A symbolic link LINKDIR/NAME to PROGRAMDIR/NAME, relative, so it holds in
# the staging folder and after it; the program follows it back to its folder.
macro(zembrane_install_launcher linkDir programDir name)
  zembrane_full_path(zembrane_link_dir "${linkDir}")
  zembrane_full_path(zembrane_program_dir "${programDir}")
  file(RELATIVE_PATH zembrane_target "${zembrane_link_dir}" "${zembrane_program_dir}/${name}")
  set(zembrane_link "$ENV{DESTDIR}${zembrane_link_dir}/${name}")
  message(STATUS "Installing: ${zembrane_link} -> ${zembrane_target}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${zembrane_link_dir}")
  file(CREATE_LINK "${zembrane_target}" "${zembrane_link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zembrane_link}")
endmacro()

# The desktop entry, whose Exec line names the launcher by its full path:
# the folder of games is not on every session's PATH.
macro(zembrane_install_desktop_entry template entryDir gamesDir)
  zembrane_full_path(zembrane_entry_dir "${entryDir}")
  zembrane_full_path(ZEMBRANE_LAUNCHER "${gamesDir}")
  set(ZEMBRANE_LAUNCHER "${ZEMBRANE_LAUNCHER}/zembrane-lurvo")
  set(zembrane_entry "$ENV{DESTDIR}${zembrane_entry_dir}/zembrane-lurvo.desktop")
  message(STATUS "Installing: ${zembrane_entry}")
  configure_file("${template}" "${zembrane_entry}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zembrane_entry}")
endmacro()
