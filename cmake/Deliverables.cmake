# libMvSystem: the AMS/ADS core and the ADS component API, as one shared library.
if(TARGET MvAmsCoreObj)
  file(GLOB adsapi_src CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/adsapi/*.cpp)
  add_library(MvSystem SHARED ${adsapi_src})
  target_link_libraries(MvSystem PRIVATE MvAmsCoreObj MvPlatformHelper)
endif()
