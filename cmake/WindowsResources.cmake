# What a Windows program carries besides its code: its version for
# Explorer's Properties and Task Manager, a manifest, and for the program
# users see, its icon.
#   tarnwick_windows_resources(TARGET DESCRIPTION [ICON file] [DESKTOP])
# DESKTOP: a program with windows: sharp at any screen scale (per-monitor
# DPI awareness) and with today's common controls.
set(TARNWICK_PUBLISHER "The tarnwick developers" CACHE STRING "Who publishes tarnwick, as Windows shows it")

function(tarnwick_windows_resources target description)
  cmake_parse_arguments(PARSE_ARGV 2 arg "DESKTOP" "ICON" "")
  set(TARNWICK_RC_NAME ${target})
  set(TARNWICK_RC_DESCRIPTION "${description}")
  set(TARNWICK_RC_ICON "")
  if(arg_ICON)
    set(TARNWICK_RC_ICON "1 ICON \"${arg_ICON}\"")
  endif()
  set(TARNWICK_MANIFEST_DPI "")
  set(TARNWICK_MANIFEST_CONTROLS "")
  if(arg_DESKTOP)
    set(TARNWICK_MANIFEST_DPI "
      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>
      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>")
    set(TARNWICK_MANIFEST_CONTROLS "
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"
                        processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>
    </dependentAssembly>
  </dependency>")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(TARNWICK_RC_MANIFEST ${dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/app/resources/program.manifest.in ${TARNWICK_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/app/resources/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_property(SOURCE ${dir}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS ${TARNWICK_RC_MANIFEST} ${arg_ICON})
endfunction()
