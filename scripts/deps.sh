#!/usr/bin/env bash
# Makes sure the Debian packages a task needs are installed. As root it installs what
# is missing; otherwise it prints the one command that does and fails.
# Usage: scripts/deps.sh [GROUP...]   (default: all)
#   program  building the libraries and the vexlo program (make demo)
#   test     the tests and benchmarks (make test; also the sanitizer runs)
#   fuzz     the libFuzzer targets and the clang build (make fuzz, CI)
#   all      every group
set -euo pipefail

# The drawing and window layer (VEXLO_GUI, on by default) needs Cairo, Pango, fontconfig
# and xcb; the About box's text wants a font; vexlo web serves HTTP with Boost.Beast and
# keeps its caller history in SQLite; vexlo decode --pcap reads captures with libpcap.
group_program=(g++ make cmake ninja-build pkg-config nlohmann-json3-dev libcli11-dev
               libcairo2-dev libpango1.0-dev libfontconfig-dev libxcb1-dev fonts-liberation
               fonts-dejavu-core libboost-dev libsqlite3-dev libpcap-dev)
# Network namespaces with drops and outages for the fault tests; the About box in a
# real window under Xvfb with XTest clicks; the web workstation's page in a real
# browser: headless Chromium through chromedriver, with the accessibility checker
# axe-core, which npm installs into the build folder (see tests/CMakeLists.txt); the
# web tests' HTTP client; captures taken with tcpdump and read by tshark with the
# Wireshark dissector.
group_test=(libgtest-dev libgmock-dev libbenchmark-dev iproute2 procps nftables libcpp-httplib-dev
            libxcb-xtest0-dev xvfb chromium chromium-driver python3-selenium nodejs npm
            tshark tcpdump)
group_fuzz=(clang libclang-rt-14-dev)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(all)
packages=()
for g in "${groups[@]}"; do
  case $g in
    program) packages+=("${group_program[@]}") ;;
    test) packages+=("${group_program[@]}" "${group_test[@]}") ;;
    fuzz) packages+=("${group_program[@]}" "${group_fuzz[@]}") ;;
    all) packages+=("${group_program[@]}" "${group_test[@]}" "${group_fuzz[@]}") ;;
    *) echo "scripts/deps.sh: unknown group '$g' (program, test, fuzz, all)" >&2; exit 2 ;;
  esac
done

# A package whose program is there from elsewhere (npm inside another build of
# nodejs, for one) is not asked for.
declare -A provided_by=([nodejs]=node [npm]=npm)
missing=()
for p in "${packages[@]}"; do
  [ -n "${provided_by[$p]:-}" ] && command -v "${provided_by[$p]}" >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
# The same package may come from two groups.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing build dependencies: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether users outside the wireshark group may capture: they may not.
  echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}"
else
  echo "Missing build dependencies. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
