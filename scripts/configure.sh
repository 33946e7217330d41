# Sourced by scripts/run and scripts/test: configures a build folder the one
# way both use, so that either one's build finds the other's up to date
# (a different compile command would rebuild everything).
#   configure_build PRESET
# With ccache installed, compiles go through it; paths are hashed relative
# to the checkout, so that clones and worktrees of the project share one
# cache. The exports stay for the build that follows, which ccache reads.
configure_build() {
  local launcher=()
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake --preset "$1" "${launcher[@]}" >/dev/null
}
