# Sourced by the scripts: installs, through apt-get, only the Debian packages that are missing. A script may
# name further packages in TAVREL_EXTRA_PACKAGES before sourcing this (the fuzz targets need clang).
need=()
for pkg in cmake g++ make ninja-build libgtest-dev libbenchmark-dev libxml2-utils python3 ${TAVREL_EXTRA_PACKAGES:-}; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi

# Configures build folder $1 with the options after it. Ninja starts every compilation as soon as its own
# inputs exist, where make waits for whole libraries; a folder configured earlier keeps its generator.
configure() {
  local folder=$1
  shift
  local generator=()
  [ -f "$folder/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S . -B "$folder" "${generator[@]}" "$@" >/dev/null
}
