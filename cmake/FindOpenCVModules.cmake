# Locates the three OpenCV modules linerepair uses (core, imgproc,
# imgcodecs) when no OpenCVConfig.cmake is installed, as with Debian's
# per-module -dev packages. Defines the imported targets opencv_core,
# opencv_imgproc and opencv_imgcodecs, named like OpenCV's own.
include(FindPackageHandleStandardArgs)

find_path(OpenCVModules_INCLUDE_DIR opencv2/core/version.hpp
          PATH_SUFFIXES opencv4)

if(OpenCVModules_INCLUDE_DIR)
  file(STRINGS "${OpenCVModules_INCLUDE_DIR}/opencv2/core/version.hpp" _cv_version_lines
       REGEX "^#define CV_VERSION_(MAJOR|MINOR|REVISION)[ \t]+[0-9]+")
  foreach(_part MAJOR MINOR REVISION)
    string(REGEX REPLACE ".*#define CV_VERSION_${_part}[ \t]+([0-9]+).*" "\\1"
           _cv_${_part} "${_cv_version_lines}")
  endforeach()
  set(OpenCVModules_VERSION "${_cv_MAJOR}.${_cv_MINOR}.${_cv_REVISION}")
endif()

set(_cv_libraries)
foreach(_module core imgproc imgcodecs)
  find_library(OpenCVModules_${_module}_LIBRARY NAMES opencv_${_module})
  list(APPEND _cv_libraries OpenCVModules_${_module}_LIBRARY)
endforeach()

find_package_handle_standard_args(OpenCVModules
  REQUIRED_VARS OpenCVModules_INCLUDE_DIR ${_cv_libraries}
  VERSION_VAR OpenCVModules_VERSION)

if(OpenCVModules_FOUND)
  foreach(_module core imgproc imgcodecs)
    if(NOT TARGET opencv_${_module})
      add_library(opencv_${_module} UNKNOWN IMPORTED)
      set_target_properties(opencv_${_module} PROPERTIES
        IMPORTED_LOCATION "${OpenCVModules_${_module}_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${OpenCVModules_INCLUDE_DIR}")
    endif()
  endforeach()
  set_property(TARGET opencv_imgproc APPEND PROPERTY INTERFACE_LINK_LIBRARIES opencv_core)
  set_property(TARGET opencv_imgcodecs APPEND PROPERTY INTERFACE_LINK_LIBRARIES opencv_imgproc opencv_core)
endif()
