# The Debian chroots: unstable with every CPython the module supports
# (python3.13, 3.14 and 3.15, with their -dev and -dbg packages), and others
# that a script makes with chroot_make. Sourced by scripts/matrix, scripts/dist,
# scripts/debian11, scripts/tsan and scripts/prerequisites; needs root.
#
# The chroots and the interpreters built from source in them live in a cache
# outside the checkout ($DRELLIN_CACHE, /var/cache/drellintools by default),
# so a clean clone reuses them, and each is known by what it is: a chroot by
# its suite and package list (in its .recipe), an interpreter by its source
# package's hash and its configure flags (in its .source). What the cache
# holds is used without asking the mirror; the mirror is asked only for what
# the cache lacks, and a mirror that no longer serves it (a suite that moved
# on, a source package it dropped) leaves the cached one in use, or the step
# skipped with a line that says why (exit status 2), never failed for it.
#
#   chroot_make NAME SUITE PKG...  sets chroot_root, makes the chroot once
#                       (debootstrap, then the packages), mounts /proc and /dev
#                       (and leaves them mounted, for the scripts beside it)
#   chroot_ready [DIR]  the unstable one, made and mounted, with the tree
#                       copied to DIR inside it (/src by default)
#   in_root CMD...      runs CMD inside it with a clean environment
#   debian_source PKG DIR  fetches PKG's source package from the unstable
#                       suite into DIR, each file checked; prints its .dsc hash
#   build_cpython PKG PREFIX FLAGS  CPython from PKG's source into PREFIX

cache_root=${DRELLIN_CACHE:-/var/cache/drellintools}

needs_root() {
  [ "$(id -u)" = 0 ] && return 0
  echo "$1 needs root: it runs apt-get, debootstrap, chroot and mount (make prerequisites installs the tools)" >&2
  exit 1
}

# The mirror is the one this machine's apt already uses for Debian
# ($DRELLIN_MIRROR in its place).
chroot_mirror() {
  local uri
  [ -z "${DRELLIN_MIRROR:-}" ] || { echo "$DRELLIN_MIRROR"; return; }
  uri=$(grep -hoE '^(URIs:|deb) +[^ ]+' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
    awk '{print $2}' | grep -E '/debian/?$' | head -1)
  [ -n "$uri" ] || { echo "no Debian mirror in this machine's apt sources" >&2; return 1; }
  echo "${uri%/}"
}

chroot_unmount_at() {
  umount -l "$1/dev" 2>/dev/null || true
  umount "$1/proc" 2>/dev/null || true
}

# Whether the ready chroot `dir` is what `recipe` (suite and packages) asks
# for: its .recipe says so, or, for one made before chroots kept theirs,
# every package of the list is installed there (then its .recipe is written).
chroot_is() {
  local dir=$1 recipe=$2 suite packages
  [ -e "$dir/.ready" ] || return 1
  [ -e "$dir/.recipe" ] && { [ "$(cat "$dir/.recipe")" = "$recipe" ]; return; }
  read -r suite packages <<<"$recipe"
  grep -qs "^VERSION_CODENAME=$suite\$" "$dir/etc/os-release" ||
    { [ "$suite" = sid ] && grep -qs "^PRETTY_NAME=.*sid" "$dir/etc/os-release"; } || return 1
  local states
  # shellcheck disable=SC2086
  states=$(chroot "$dir" dpkg-query -W -f='${db:Status-Abbrev}\n' $packages 2>/dev/null) || return 1
  [ "$(grep -vc '^ii' <<<"$states")" = 0 ] || return 1
  echo "$recipe" >"$dir/.recipe"
}

chroot_make() {
  local name=$1 suite=$2 recipe dir found="" fresh
  shift 2
  recipe="$suite $*"
  mkdir -p "$cache_root"
  # One script makes a chroot while the others that need it wait.
  exec {lock}>"$cache_root/$name.lock"
  flock "$lock"
  for dir in $(ls -dt "$cache_root/$name"-*/ 2>/dev/null); do
    dir=${dir%/}
    if chroot_is "$dir" "$recipe"; then found=$dir; break; fi
  done
  if [ -z "$found" ]; then
    fresh=$cache_root/$name-$(echo "$recipe" | sha256sum | cut -c1-16)
    if chroot_debootstrap "$fresh" "$suite" "$@"; then
      found=$fresh
      chroot_remove_others "$name" "$fresh"
    else
      # The mirror cannot make it (a suite that moved on): the newest ready
      # chroot of the name serves, if there is one.
      for dir in $(ls -dt "$cache_root/$name"-*/ 2>/dev/null); do
        dir=${dir%/}
        [ -e "$dir/.ready" ] && { found=$dir; break; }
      done
      [ -n "$found" ] || { flock -u "$lock"; return 1; }
      echo "== could not make the $name chroot for $recipe from the mirror; the cached $found serves" >&2
    fi
  fi
  chroot_root=$found
  # The chroot trusts what this machine trusts (the package index may be
  # reached through a proxy whose certificate only this machine's store holds).
  cp /etc/resolv.conf "$chroot_root/etc/resolv.conf"
  cp /etc/ssl/certs/ca-certificates.crt "$chroot_root/etc/ssl/certs/host-ca.crt"
  # Mounted once and left mounted: scripts may use one chroot side by side.
  mountpoint -q "$chroot_root/proc" || mount -t proc proc "$chroot_root/proc"
  mountpoint -q "$chroot_root/dev" || mount --rbind /dev "$chroot_root/dev"
  flock -u "$lock"
  exec {lock}>&-
}

# Makes the chroot `dir` of `suite` with the packages; what a failed attempt
# left is removed.
chroot_debootstrap() {
  local dir=$1 suite=$2
  shift 2
  command -v debootstrap >/dev/null || {
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  } || return 1
  chroot_remove "$dir"
  mkdir -p "$dir"
  echo "== debootstrap: Debian $suite into $dir"
  if debootstrap --variant=minbase "$suite" "$dir" "$(chroot_mirror)" >"$dir.log" 2>&1 &&
    cp /etc/resolv.conf "$dir/etc/resolv.conf" &&
    chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "$@" >>"$dir.log" 2>&1; then
    echo "$suite $*" >"$dir/.recipe"
    touch "$dir/.ready"
    return 0
  fi
  tail -30 "$dir.log" >&2
  chroot_remove "$dir"
  return 1
}

# Removes a chroot, never through a mount (/dev is bound in recursively).
chroot_remove() {
  local dir=$1
  [ -d "$dir" ] || return 0
  chroot_unmount_at "$dir"
  if mountpoint -q "$dir/dev" || mountpoint -q "$dir/proc"; then
    echo "$dir is still mounted; not removed" >&2
    return 0
  fi
  rm -rf --one-file-system "$dir" "$dir.log"
}

# The other chroots of `name`, once `keep` is made.
chroot_remove_others() {
  local name=$1 keep=$2 old
  for old in "$cache_root/$name"-*; do
    [ -d "$old" ] && [ "$old" != "$keep" ] && chroot_remove "$old"
  done
  return 0
}

# The chroot's hosts file names localhost (the tests' servers) and this
# machine, as the machine's own does (debootstrap may leave none): smtplib
# asks for the local host name on every connection, and a name that only
# the resolver knows would make each one wait on it.
chroot_hosts() {
  local hosts=$chroot_root/etc/hosts name
  name=$(uname -n)
  grep -qs localhost "$hosts" || printf '127.0.0.1 localhost\n::1 localhost\n' >>"$hosts"
  grep -qsw -- "$name" "$hosts" || printf '127.0.1.1 %s\n' "$name" >>"$hosts"
}

chroot_ready() {
  local packages=(ca-certificates g++ make git valgrind ccache) tree=${1:-/src}
  for v in 3.13 3.14 3.15; do packages+=("python$v" "python$v-dev" "python$v-venv" "python$v-dbg"); done
  chroot_make sid sid "${packages[@]}"
  chroot_hosts
  # The tree as git would check it out, plus what is not committed yet, in a
  # repository of its own (the tests that build from what git tracks), at
  # `tree` inside the chroot: each script that uses the chroot has its own.
  copy_tree "$tree"
  chroot "$chroot_root" sh -c "cd $tree && git init -q && git add -A"
}

# Builds are compiled through ccache where the chroot has it: the cache is
# the chroot's own and survives the fresh copy of the tree in /src.
in_root() {
  chroot "$chroot_root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    PIP_CERT=/etc/ssl/certs/host-ca.crt SSL_CERT_FILE=/etc/ssl/certs/host-ca.crt \
    PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1 \
    CCACHE_DIR=/var/cache/ccache CCACHE_BASEDIR=/ "$@"
}

debian_source() {
  local package=$1 dir=$2 mirror entry pool files sum name
  mirror=$(chroot_mirror)
  rm -rf "$dir" && mkdir -p "$dir"
  # The source package's files, by the unstable suite's index of sources,
  # each checked by its hash there; the index by its hash in the suite's
  # Release, which Debian's archive key signs.
  curl -fsS -o "$dir/InRelease" "$mirror/dists/sid/InRelease"
  gpgv --keyring /usr/share/keyrings/debian-archive-keyring.gpg --output "$dir/Release" \
    "$dir/InRelease" 2>/dev/null || { echo "the unstable suite's Release is not signed by Debian" >&2; return 1; }
  curl -fsS -o "$dir/Sources.xz" "$mirror/dists/sid/main/source/Sources.xz"
  sum=$(sed -n '/^SHA256:/,$p' "$dir/Release" | awk '$3 == "main/source/Sources.xz" {print $1}')
  echo "$sum  $dir/Sources.xz" | sha256sum -c --quiet >&2 || return 1
  entry=$(xz -d <"$dir/Sources.xz" | awk -v p="Package: $package" '$0 == p {f=1} f&&/^$/{exit} f')
  pool=$(sed -n 's/^Directory: //p' <<<"$entry")
  files=$(awk '/^Checksums-Sha256:/{f=1; next} f&&/^ /{print $1, $3; next} f{exit}' <<<"$entry")
  [ -n "$pool" ] && [ -n "$files" ] || { echo "no $package in the unstable suite's sources" >&2; return 1; }
  while read -r sum name; do
    curl -fsS -o "$dir/$name" "$mirror/$pool/$name"
    echo "$sum  $dir/$name" | sha256sum -c --quiet >&2 || return 1
  done <<<"$files"
  awk '$2 ~ /\.dsc$/ {print $1}' <<<"$files"
}

# Builds CPython from PKG's Debian source (Debian's patches, which fit its
# own layout and turn ensurepip off, left out) into PREFIX inside the chroot,
# with FLAGS for configure. A PREFIX built before with the same flags is used
# as it is, whatever the mirror serves now. The source package is kept in
# the cache by its .dsc hash; the mirror is asked for it only for a build,
# and where it no longer serves one the newest kept source is built. With
# neither, exit status 2 and a line that says so. CPython's own
# ThreadSanitizer suppressions go to PREFIX/share/tsan.
build_cpython() {
  # One build of a prefix at a time (the Debian 11 script and the matrix may
  # both want it); each prefix builds in a folder of its own.
  (
    flock 9
    local package=$1 prefix=$2 flags=$3 name work sources sum kept
    name=$(basename "$prefix")
    if [ -x "$chroot_root$prefix/bin/python3" ] && [ -e "$chroot_root$prefix/.source" ] &&
      [ "$(cut -d' ' -f2- <"$chroot_root$prefix/.source")" = "$flags" ]; then
      exit 0
    fi
    sources=$cache_root/sources
    mkdir -p "$sources"
    work=$chroot_root/build/$name
    if sum=$(debian_source "$package" "$sources/$package.new"); then
      rm -f "$sources/$package.new"/{InRelease,Release,Sources.xz}  # the suite's index, not the package
      rm -rf "$sources/$package-$sum" && mv "$sources/$package.new" "$sources/$package-$sum"
    else
      rm -rf "$sources/$package.new"
      kept=$(ls -dt "$sources/$package"-*/ 2>/dev/null | head -1)
      if [ -z "$kept" ]; then
        echo "== skipped: the mirror serves no $package source, and the cache keeps none: no $prefix" >&2
        exit 2
      fi
      kept=${kept%/}
      sum=${kept##*-}
      echo "== the mirror serves no $package source; the kept one ($sum) is built" >&2
    fi
    rm -rf "$work" && mkdir -p "$work" && cp "$sources/$package-$sum"/* "$work/"
    echo "== CPython from $(ls "$work"/*.dsc | xargs basename) ($flags) into $prefix"
    in_root bash -c "cd /build/$name && rm -rf tree $prefix && dpkg-source -x --no-check --skip-patches *.dsc tree >/dev/null &&
      cd tree && ./configure --prefix=$prefix $flags >../configure.log 2>&1 &&
      make -j\"\$(nproc)\" >../make.log 2>&1 && make install >../install.log 2>&1 &&
      mkdir -p $prefix/share/tsan && cp Tools/tsan/*.txt $prefix/share/tsan/" ||
      { tail -30 "$work"/*.log; exit 1; }
    echo "$sum $flags" >"$chroot_root$prefix/.source"
    rm -rf "$work"
  ) 9>"$chroot_root.$(basename "$2").lock"
}

# Debian 11 (glibc 2.31, the oldest system the README lists) in a chroot,
# with CPython 3.13 built from Debian's source package of it (Debian 11
# packages none), and the same built free-threaded (--disable-gil), which no
# Debian release packages, in a release and a debug build.
# The free-threaded CPython that scripts/tsan runs under ThreadSanitizer.
tsan_prefix=/opt/python3.13t-tsan
tsan_flags="--disable-gil --with-thread-sanitizer"
debian11_python=/opt/python3.13/bin/python3.13
debian11_free_threaded=/opt/python3.13t/bin/python3.13t
debian11_free_threaded_debug=/opt/python3.13td/bin/python3.13td
# Exit status 2 when an interpreter could be neither built nor found in the
# cache (build_cpython): the callers skip what needs it.
debian11_ready() {
  local status=0 rc prefix flags
  chroot_make debian11 bullseye ca-certificates build-essential cmake dpkg-dev xz-utils pkg-config ccache \
    libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev libexpat1-dev || return 1
  chroot_hosts
  for prefix in /opt/python3.13 /opt/python3.13t /opt/python3.13td; do
    case $prefix in
      */python3.13) flags="" ;;
      */python3.13t) flags="--disable-gil" ;;
      *) flags="--disable-gil --with-pydebug" ;;
    esac
    build_cpython python3.13 "$prefix" "$flags" || { rc=$?; [ $status = 1 ] || status=$rc; }
  done
  return $status
}

# The tree as it would be checked out (what git tracks and what is not
# committed yet), copied to `tree` inside the chroot.
copy_tree() {
  local tree=$1
  rm -rf "${chroot_root:?}$tree" && mkdir -p "$chroot_root$tree"
  git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$chroot_root$tree"
}
