# Shared by scripts/test and scripts/demo.
# shellcheck shell=bash

TC_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Install the Debian packages listed in scripts/packages.txt (or in the list
# file given) that are missing.
tc_install_deps() {
  local list="${1:-$TC_ROOT/scripts/packages.txt}"
  local missing=()
  local pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done < "$list"
  if ((${#missing[@]})); then
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Parallel jobs: TC_JOBS when set, otherwise every core.
tc_jobs() {
  if [[ -n "${TC_JOBS:-}" ]]; then echo "$TC_JOBS"; return; fi
  nproc 2>/dev/null || echo 2
}

# Configure and build into the given directory with the given extra CMake arguments.
tc_build() {
  local dir="$1"; shift
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  local gen=()
  if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
  if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S "$TC_ROOT" -B "$dir" "${gen[@]}" "${launcher[@]}" "$@"
  else
    cmake "$dir" "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$(tc_jobs)"
}
