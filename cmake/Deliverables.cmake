# libMvSystem: the AMS/ADS core and the ADS component API, as one shared library. The API's code
# is also the static library MvAdsApi, which the daemon links for the user-server controllers.
# Only the entry points and the interface-id objects leave the shared library (version script).
if(TARGET MvAmsCoreObj)
  file(GLOB adsapi_src CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/adsapi/*.cpp)
  mv_core_library(MvAdsApi SOURCES ${adsapi_src} DEPS MvAmsCore)
  add_library(MvSystem SHARED)
  # The core objects come first: their static initialisers must run before the API's, which
  # starts the registry of the loading process.
  target_link_libraries(MvSystem PRIVATE MvAmsCoreObj MvAdsApiObj MvPlatformHelper)
  set(_mvsystem_map ${PROJECT_SOURCE_DIR}/adsapi/libMvSystem.map)
  target_link_options(MvSystem PRIVATE -Wl,--version-script=${_mvsystem_map})
  set_target_properties(MvSystem PROPERTIES LINK_DEPENDS ${_mvsystem_map})
endif()
