# Sourced by the scripts: installs the Debian packages named that are not installed yet.
#   ensure_packages NAME...     by package name
#   ensure_commands CMD=PKG...  by command, for tools that may come from elsewhere (node)
# Output of apt goes to standard error, so that a script's standard output stays its own.

_install_packages() {
  (($# == 0)) && return 0
  echo "${0##*/}: installing $*" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # One update per machine boot is enough; an index older than that may name removed files.
  if [ ! -e /tmp/.ledvar-apt-updated ]; then
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    touch /tmp/.ledvar-apt-updated
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >&2
}

ensure_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  _install_packages "${missing[@]}"
}

ensure_commands() {
  local pair missing=()
  for pair in "$@"; do
    command -v "${pair%%=*}" >/dev/null || missing+=("${pair#*=}")
  done
  _install_packages "${missing[@]}"
}
