# The Debian chroots under build/: unstable (build/matrix/sid) with every
# CPython the module supports (python3.13, 3.14 and 3.15, with their -dev and
# -dbg packages), and others that a script names by setting chroot_root
# before it sources this file. Sourced by scripts/matrix, scripts/dist and
# scripts/debian11; needs root.
#
#   chroot_make SUITE PKG...  makes the chroot once (debootstrap, then the
#                       packages), mounts /proc and /dev
#   chroot_ready        the unstable one, made and mounted, with the tree
#                       copied to /src inside it
#   in_root CMD...      runs CMD inside it with a clean environment

chroot_root=${chroot_root:-$PWD/build/matrix/sid}

# The mirror is the one this machine's apt already uses for Debian.
chroot_mirror() {
  local uri
  uri=$(grep -hoE '^(URIs:|deb) +[^ ]+' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
    awk '{print $2}' | grep -E '/debian/?$' | head -1)
  [ -n "$uri" ] || { echo "no Debian mirror in this machine's apt sources" >&2; return 1; }
  echo "${uri%/}"
}

chroot_make() {
  local suite=$1 root=$chroot_root
  shift
  if [ ! -e "$root/.ready" ]; then
    command -v debootstrap >/dev/null || {
      apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
    }
    rm -rf "$root" && mkdir -p "$root"
    echo "== debootstrap: Debian $suite into $root"
    debootstrap --variant=minbase "$suite" "$root" "$(chroot_mirror)" >"$root.log" 2>&1 ||
      { tail -30 "$root.log"; return 1; }
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "$@" >>"$root.log" 2>&1 ||
      { tail -30 "$root.log"; return 1; }
    touch "$root/.ready"
  fi
  # The chroot trusts what this machine trusts (the package index may be
  # reached through a proxy whose certificate only this machine's store holds).
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/host-ca.crt"
  mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
  mountpoint -q "$root/dev" || mount --rbind /dev "$root/dev"
  trap chroot_unmount EXIT
}

chroot_ready() {
  local packages=(ca-certificates g++ make git valgrind)
  for v in 3.13 3.14 3.15; do packages+=("python$v" "python$v-dev" "python$v-venv" "python$v-dbg"); done
  chroot_make sid "${packages[@]}"
  # The tree as git would check it out, plus what is not committed yet, in a
  # repository of its own (the tests that build from what git tracks).
  rm -rf "$chroot_root/src" && mkdir -p "$chroot_root/src"
  git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$chroot_root/src"
  chroot "$chroot_root" sh -c 'cd /src && git init -q && git add -A'
}

chroot_unmount() {
  umount -l "$chroot_root/dev" 2>/dev/null || true
  umount "$chroot_root/proc" 2>/dev/null || true
}

in_root() {
  chroot "$chroot_root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    PIP_CERT=/etc/ssl/certs/host-ca.crt SSL_CERT_FILE=/etc/ssl/certs/host-ca.crt \
    PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1 "$@"
}
