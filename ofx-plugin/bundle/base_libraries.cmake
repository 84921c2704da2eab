# The base set: the libraries every Linux desktop or farm node with a display stack has, which
# the plug-in bundle takes from the system. Every other library a file of the bundle needs is
# linked in statically or carried in the bundle's Contents/Linux-x86-64/lib.
#
# ZELVIK_BUNDLE_BASE_LIBRARIES: regular expressions over library names (DT_NEEDED entries).
set(ZELVIK_BUNDLE_BASE_LIBRARIES
  # glibc
  "^ld-linux-x86-64\\.so\\.2$"
  "^lib(c|m|mvec|dl|pthread|rt|resolv|util|anl|nsl|BrokenLocale)\\.so\\.[0-9]+$"
  # the compiler's run-time libraries
  "^libstdc\\+\\+\\.so\\.6$"
  "^libgcc_s\\.so\\.1$"
  # OpenGL through GLVND: GL, GLX, EGL
  "^lib(GL|GLX|EGL|OpenGL|GLdispatch|GLESv2)\\.so\\.[0-9]+$"
  # X11, xcb, xkbcommon and the Wayland client
  "^libX[A-Za-z0-9]*(-xcb)?\\.so\\.[0-9]+$"
  "^libxcb(-[a-z0-9]+)*\\.so\\.[0-9]+$"
  "^libxkbcommon(-x11)?\\.so\\.0$"
  "^libwayland-(client|cursor|egl)\\.so\\.[0-9]+$"
  # D-Bus, the Vulkan loader, zlib
  "^libdbus-1\\.so\\.3$"
  "^libvulkan\\.so\\.1$"
  "^libz\\.so\\.1$")

# Whether `name` (a library name) is in the base set; the result goes to `out_var`.
function(zelvik_bundle_is_base name out_var)
  foreach(regex IN LISTS ZELVIK_BUNDLE_BASE_LIBRARIES)
    if(name MATCHES "${regex}")
      set(${out_var} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out_var} FALSE PARENT_SCOPE)
endfunction()
