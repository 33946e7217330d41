# Sourced by scripts/run and scripts/test: configures a build folder the one
# way both use, so that either one's build finds the other's up to date
# (a different compile command would rebuild everything).
#   configure_build PRESET
# With ccache installed, compiles go through it; paths are hashed relative
# to the checkout, so that clones and worktrees of the project share one
# cache. The exports stay for the build that follows, which ccache reads.
# The hardened preset gets its flags here, as a Debian package's build gets
# them (hardened_flags).
configure_build() {
  local launcher=() flags=() listed
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  if [[ "$1" == hardened ]]; then
    listed=$(hardened_flags) || return 1
    mapfile -t flags <<<"$listed"
  fi
  cmake --preset "$1" "${launcher[@]}" "${flags[@]}" >/dev/null
}

# CMake's flags, one a line, as debhelper passes Debian's packaging flags
# with every hardening (dpkg-buildflags, of dpkg-dev; CPPFLAGS go with the
# compile flags), plus the stack clash and control-flow protections, with
# which other distributions build their packages too.
hardened_flags() {
  local cppflags cflags cxxflags ldflags
  local extra="-fstack-clash-protection -fcf-protection"
  cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) || return 1
  cflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS) || return 1
  cxxflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) || return 1
  ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS) || return 1
  printf '%s\n' "-DCMAKE_C_FLAGS=$cppflags $cflags $extra" "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags $extra" \
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags"
}
