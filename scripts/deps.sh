# Installs the Debian packages the build needs, only those that are missing.
# Sourced by test.sh and run.sh; runs apt-get update at most once.
VYKE_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
               libisal-dev libutf8proc-dev zlib1g-dev
               libsqlite3-dev)  # test-only: the differential test queries the same rows in SQLite
# Only for the side-by-side benchmarks (bench/peers, bench/import_peers.sh): the peers' libraries
# and shell, and gnuplot for the chart. Skipped when VYKE_BUILD_BENCH=OFF is set in the
# environment.
VYKE_BENCH_PACKAGES=(liblmdb-dev sqlite3 gnuplot-nox)

vyke_install_missing() {
  local missing=() wanted=("${VYKE_PACKAGES[@]}")
  [ "${VYKE_BUILD_BENCH:-ON}" = OFF ] || wanted+=("${VYKE_BENCH_PACKAGES[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing missing packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
  fi
}
