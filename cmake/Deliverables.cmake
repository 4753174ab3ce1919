# libMvSystem: the AMS/ADS core and the ADS component API, as one shared library. The API's code
# is also the static library MvAdsApi, which the daemon links for the user-server controllers.
# Only the entry points and the interface-id objects leave the shared library (version script).
if(TARGET MvAmsCoreObj)
  file(GLOB adsapi_src CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/adsapi/*.cpp)
  mv_core_library(MvAdsApi SOURCES ${adsapi_src} DEPS MvAmsCore)
  add_library(MvSystem SHARED)
  target_link_libraries(MvSystem PRIVATE MvAdsApiObj MvAmsCoreObj MvPlatformHelper)
  set(_mvsystem_map ${PROJECT_SOURCE_DIR}/adsapi/libMvSystem.map)
  target_link_options(MvSystem PRIVATE -Wl,--version-script=${_mvsystem_map})
  set_target_properties(MvSystem PROPERTIES LINK_DEPENDS ${_mvsystem_map})
endif()
