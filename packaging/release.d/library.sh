# Sourced by packaging/release: what every mode shares (the APT repository tool, the release key, the
# self-contained tree, its architecture and notices, packing, signing, deltas and the feed). Functions
# and the settings they read; it runs nothing but the host's architecture and the zstd level check.
# ---- the APT repository ---------------------------------------------------------------------------

repository_tool=$source_dir/packaging/apt-repository

# ---- the release key ------------------------------------------------------------------------------

inside_repository() {  # inside_repository PATH: PATH would be in this checkout
  local path
  path=$(realpath -m -- "$1")
  case $path/ in "$source_dir"/*) return 0 ;; esac
  return 1
}

public_key_of() {
  local hex
  hex=$(openssl pkey -in "$1" -pubout -outform DER 2>/dev/null | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
  [ "${#hex}" -eq 64 ] || die "$1 is not an Ed25519 key that openssl can read"
  printf '%s\n' "$hex"
}

check_key_file() {
  [ -n "$1" ] || die "no release key given (--key FILE; make one with --new-key FILE)"
  [ -f "$1" ] && [ ! -L "$1" ] || die "no release key file at $1"
  inside_repository "$1" && die "the release key $1 is inside the repository; keep it elsewhere"
  [ $(( 8#$(stat -c %a -- "$1") & 8#077 )) -eq 0 ] || die "the release key $1 can be read by others; chmod 600 it"
  openssl pkey -in "$1" -noout -text 2>/dev/null | grep -q '^ED25519 Private-Key' ||
    die "$1 is not an Ed25519 private key"
}


# ---- the self-contained tree ----------------------------------------------------------------------

# What the tree takes from the system (by soname), never bundled; see the head of this file.
from_system() {
  case $1 in
    ld-linux*|libc.so.*|libm.so.*|libdl.so.*|libpthread.so.*|librt.so.*|libresolv.so.*|libutil.so.*|libanl.so.*|libmvec.so.*) ;;
    libstdc++.so.*|libgcc_s.so.*) ;;
    libGL.so.*|libGLX.so.*|libGLdispatch.so.*|libEGL.so.*|libOpenGL.so.*|libgbm.so.*|libdrm.so.*) ;;
    libX11.so.*|libX11-xcb.so.*|libxcb.so.*) ;;
    libxcb-dri2.so.*|libxcb-dri3.so.*|libxcb-glx.so.*|libxcb-present.so.*|libxcb-randr.so.*|libxcb-render.so.*) ;;
    libxcb-shape.so.*|libxcb-shm.so.*|libxcb-sync.so.*|libxcb-xfixes.so.*|libxcb-xinerama.so.*|libxcb-xinput.so.*|libxcb-xkb.so.*) ;;
    libwayland-client.so.*|libwayland-cursor.so.*|libwayland-egl.so.*) ;;
    libfontconfig.so.*|libfreetype.so.*|libharfbuzz.so.*) ;;
    libdbus-1.so.*) ;;
    libglib-2.0.so.*|libgobject-2.0.so.*|libgio-2.0.so.*|libgmodule-2.0.so.*|libgthread-2.0.so.*) ;;
    libz.so.*) ;;
    *) return 1 ;;
  esac
}

# The Qt plugins the application uses: both platforms (X11 and Wayland, with the shell and window
# decorations a Wayland session needs for its dialogs), the ICNS reader for the application icon
# (PNG is built into Qt). HTTPS is libcurl's, over OpenSSL, so no TLS plugin of Qt's.
qt_plugins=(
  platforms/libqxcb.so
  platforms/libqwayland-generic.so
  wayland-shell-integration/libxdg-shell.so
  wayland-decoration-client/libbradient.so
  imageformats/libqicns.so
)

# ---- the architecture ------------------------------------------------------------------------------

# A tree for this machine's architecture is read with the machine's own tools. One for another
# architecture is cross-built: its libraries come from that architecture's multiarch folders (where
# Debian installs packages such as qt6-base-dev:arm64), its files are read and stripped with the
# cross binutils, and what the dynamic loader would load is asked of that architecture's own loader,
# run by qemu-user, so that the tree is checked by the same rules (run paths, $ORIGIN, the library
# cache) that apply where it runs.
host_arch=$(dpkg --print-architecture)
host_triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
use_arch() {  # use_arch DEBIAN-ARCHITECTURE
  target_arch=$1
  [[ $1 =~ ^[a-z0-9]+$ ]] && target_triplet=$(dpkg-architecture -a "$1" -qDEB_HOST_MULTIARCH 2>/dev/null) &&
    [ -n "$target_triplet" ] || die "$1 is not a Debian architecture"
  # The processor's name as the application says it (uname -m), which names the feed's folder.
  target_cpu=$(dpkg-architecture -a "$1" -qDEB_HOST_GNU_CPU 2>/dev/null)
  toolchain=
  objdump_tool=objdump
  strip_tool=strip
  qemu=
  loader=
  setup_hint="scripts/setup installs it"
  [ "$1" != "$host_arch" ] || return 0
  toolchain=$source_dir/cmake/$target_triplet.cmake
  [ -f "$toolchain" ] ||
    die "$1 cannot be built on this $host_arch machine: there is no cross toolchain file cmake/$target_triplet.cmake"
  setup_hint="scripts/setup --$1 installs it"
  objdump_tool=$target_triplet-objdump
  strip_tool=$target_triplet-strip
  qemu=qemu-$target_cpu-static
  local tool
  for tool in "$target_triplet-g++" "$objdump_tool" "$strip_tool" "$qemu"; do
    command -v "$tool" >/dev/null || die "$tool is missing for the $1 build ($setup_hint)"
  done
}

# What the build's executables are compiled for, as readelf names it.
machine_of() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }
expected_machine() {
  case $1 in
    amd64) echo "Advanced Micro Devices X86-64" ;;
    arm64) echo "AArch64" ;;
  esac
}

# loaded_by FILE: the libraries the dynamic loader would load for FILE, as ldd lists them.
loaded_by() {
  if [ -z "$qemu" ]; then
    ldd "$1"
  else
    env -u QEMU_LD_PREFIX "$qemu" "$loader" --list "$1"
  fi
}

needed_of() { "$objdump_tool" -p "$1" | awk '$1 == "NEEDED" { print $2 }'; }
resolved_by_ldd() { loaded_by "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }'; }

# Node.js as the Node.js project builds it for Linux, which runs from any folder. Debian's cannot
# serve here: it loads parts of itself from /usr/share/nodejs by absolute path, so without Debian's
# nodejs installed it stops at its start. It comes from the npm registry's node-linux-ARCH package of
# the official build, at the version pinned here and checked against the digest pinned here (bump
# both together for a newer Node.js), and is kept in the user's cache folder.
# ORVEK_RELEASE_NODEJS names another Node.js executable to carry instead, for trials and tests that
# run where the system's own can serve.
nodejs_version=24.24.0
declare -A nodejs_integrity=(
  [x64]=sha512-xYN4A7XAcYxmqIBttSk7fqc+bJzsZoID7vOkRt0Q15P21Sjc9NdoOQWk94YYs8LQNaCUhN7P0Kz0quC7Q6+/TA==
  [arm64]=sha512-pxQg6NSyNSbDkc/kp1M+AiVWL5piml+GwA7qVlho/cwdJ/7EHbxWGlyM4rnaDtsSN6opRIRQb3mt0tzoslDotQ==
)
nodejs_for() {  # nodejs_for DEBIAN-ARCHITECTURE: prints the path of the Node.js executable to carry
  if [ -n "${ORVEK_RELEASE_NODEJS:-}" ]; then
    [ -x "$ORVEK_RELEASE_NODEJS" ] && [ -f "$ORVEK_RELEASE_NODEJS" ] ||
      die "ORVEK_RELEASE_NODEJS names no executable: $ORVEK_RELEASE_NODEJS"
    say "Node.js for the connectivity runtime: $ORVEK_RELEASE_NODEJS (from ORVEK_RELEASE_NODEJS)"
    readlink -f -- "$ORVEK_RELEASE_NODEJS"
    return
  fi
  local npm_arch
  case $1 in
    amd64) npm_arch=x64 ;;
    arm64) npm_arch=arm64 ;;
    *) die "no Node.js is pinned for $1" ;;
  esac
  local package=node-linux-$npm_arch-$nodejs_version
  local cache=${XDG_CACHE_HOME:-$HOME/.cache}/orvek-release/$package
  if [ ! -x "$cache/bin/node" ]; then
    command -v npm >/dev/null || die "npm is missing to fetch Node.js (scripts/setup --build installs it)"
    local scratch digest
    scratch=$(mktemp -d)
    say "fetching Node.js $nodejs_version for $1 (node-linux-$npm_arch from the npm registry)"
    (cd "$scratch" && npm pack --silent --pack-destination "$scratch" "node-linux-$npm_arch@$nodejs_version" >/dev/null) ||
      { rm -rf -- "$scratch"; die "npm could not fetch node-linux-$npm_arch@$nodejs_version"; }
    digest=sha512-$(openssl dgst -sha512 -binary "$scratch/$package.tgz" | base64 -w0)
    if [ "$digest" != "${nodejs_integrity[$npm_arch]}" ]; then
      rm -rf -- "$scratch"
      die "node-linux-$npm_arch@$nodejs_version is not the package pinned here (its digest is $digest)"
    fi
    tar -xzf "$scratch/$package.tgz" -C "$scratch" package/bin/node package/LICENSE
    rm -rf -- "$cache"
    mkdir -p -- "$(dirname -- "$cache")"
    mv -- "$scratch/package" "$cache"
    rm -rf -- "$scratch"
  fi
  say "Node.js for the connectivity runtime: $nodejs_version, the official build (node-linux-$npm_arch)"
  echo "$cache/bin/node"
}

make_self_contained() {
  local top=$1 plugin_src plugin file name path dep from
  local libdir=$top/lib plugin_dest=$top/lib/qt6/plugins
  plugin_src=$(qtpaths6 --query QT_INSTALL_PLUGINS) || die "qtpaths6 cannot say where Qt's plugins are"
  # The same Qt, of the tree's architecture: the same paths in its own multiarch folder.
  plugin_src=${plugin_src/"/$host_triplet/"/"/$target_triplet/"}
  local -a plugin_dirs=("$plugin_src")
  # A plugin package that is not Multi-Arch cannot be installed beside the machine's own; the set-up
  # unpacks the foreign one here instead.
  [ -z "$toolchain" ] || plugin_dirs+=("/opt/orvek-cross/$target_arch/usr/lib/$target_triplet/qt6/plugins")
  if [ -n "$qemu" ]; then
    loader=$(readelf -l "$top/bin/orvek-menu-node" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    [ -n "$loader" ] && [ -f "$loader" ] ||
      die "the $target_arch dynamic loader ${loader:-(none named)} of $top/bin/orvek-menu-node is missing ($setup_hint)"
  fi

  local -a roots=("$top/bin/orvek-menu-node")
  for file in "$top"/lib/orvek-menu-node/*; do
    [ -f "$file" ] && head -c 4 -- "$file" | grep -q ELF && roots+=("$file")
  done
  for plugin in "${qt_plugins[@]}"; do
    from=
    for path in "${plugin_dirs[@]}"; do
      if [ -f "$path/$plugin" ]; then from=$path/$plugin; break; fi
    done
    [ -n "$from" ] || die "Qt's plugin $plugin_src/$plugin is missing ($setup_hint)"
    install -D -m 0644 -- "$from" "$plugin_dest/$plugin"
    carry_notice "$top" "lib/qt6/plugins/$plugin" "$from"
    roots+=("$plugin_dest/$plugin")
  done

  # The connectivity runtime runs on Node.js, which the tree carries beside the runtime's launcher
  # (which takes it first), so that it runs where the system has none.
  local nodejs=$top/lib/orvek-menu-node/connectivity/nodejs nodejs_from
  nodejs_from=$(nodejs_for "$target_arch")
  install -m 0755 -- "$nodejs_from" "$nodejs"
  carry_notice "$top" lib/orvek-menu-node/connectivity/nodejs "$nodejs_from"
  roots+=("$nodejs")

  # Every library, by soname, and where this machine has it.
  local -A path_of=() bundled=() system=() kept_out=()
  for file in "${roots[@]}"; do
    while read -r name path; do path_of[$name]=$path; done < <(resolved_by_ldd "$file")
  done
  local -a queue=("${roots[@]}")
  # Through the libraries the tree needs, stopping at those the system provides.
  while [ "${#queue[@]}" -gt 0 ]; do
    file=${queue[0]}; queue=("${queue[@]:1}")
    for name in $(needed_of "$file"); do
      if from_system "$name"; then system[$name]=1; continue; fi
      [ -z "${bundled[$name]:-}" ] || continue
      path=${path_of[$name]:-}
      [ -n "$path" ] || die "$file needs $name, which this machine does not have"
      bundled[$name]=1
      queue+=("$path")
    done
  done
  # What the system's own libraries use comes from the system too.
  for name in "${!system[@]}"; do
    path=${path_of[$name]:-}
    [ -n "$path" ] || continue
    while read -r dep _; do kept_out[$dep]=1; done < <(resolved_by_ldd "$path")
  done

  # Run paths as DT_RPATH, not DT_RUNPATH: the loader searches those before LD_LIBRARY_PATH, so a
  # folder there holding another Qt (as a Qt installed by its own installer leaves) cannot take the
  # place of the tree's.
  set_run_path() { patchelf --force-rpath --set-rpath "$@"; }
  mkdir -p -- "$libdir"
  for name in $(printf '%s\n' "${!bundled[@]}" | LC_ALL=C sort); do
    [ -z "${kept_out[$name]:-}" ] || continue
    install -m 0644 -- "${path_of[$name]}" "$libdir/$name"
    carry_notice "$top" "lib/$name" "${path_of[$name]}"
    set_run_path '$ORIGIN' "$libdir/$name"
  done
  for plugin in "${qt_plugins[@]}"; do set_run_path '$ORIGIN/../../..' "$plugin_dest/$plugin"; done
  set_run_path '$ORIGIN/../lib' "$top/bin/orvek-menu-node"
  for file in "${roots[@]}"; do
    # A program linked statically (the development node) loads no library, and patchelf's rewrite
    # of its dynamic section would break the relocation it does by itself. One that needs only the
    # system's (a Node.js linked that way) is left as it was built, too.
    case $file in
      "$nodejs")
        for name in $(needed_of "$file"); do
          if [ -n "${bundled[$name]:-}" ] && [ -z "${kept_out[$name]:-}" ]; then set_run_path '$ORIGIN/../..' "$file"; break; fi
        done ;;
      "$top"/lib/orvek-menu-node/*) [ -z "$(needed_of "$file")" ] || set_run_path '$ORIGIN/..' "$file" ;;
    esac
  done
  # Qt reads this beside the executable: its plugins are the tree's, not the system's.
  printf '[Paths]\nPrefix = ..\nLibraries = lib\nPlugins = lib/qt6/plugins\n' > "$top/bin/qt.conf"
  write_notices "$top"
  check_notices "$top"
  # Modes as the files are, never as the umask of whoever made the release.
  find "$top" -type d -exec chmod 0755 {} +
  find "$top" -type f -exec chmod u+rw,go+r,go-w {} +

  # Read back: every library an executable, module or plugin of the tree loads is the tree's own or
  # one the system is meant to provide.
  local problems=0
  while IFS= read -r -d '' file; do
    head -c 4 -- "$file" | grep -q ELF || continue
    while read -r name arrow path _; do
      [ "$arrow" = "=>" ] || continue
      if [ "$path" = "not" ]; then echo "$me: $file: $name is not found" >&2; problems=1; continue; fi
      case $path in "$top"/*) continue ;; esac
      if ! from_system "$name" && [ -z "${kept_out[$name]:-}" ]; then
        echo "$me: $file would load $name from the system ($path)" >&2; problems=1
      fi
    done < <(unset LD_LIBRARY_PATH; loaded_by "$file")
  done < <(find "$top" -type f \( -name '*.so*' -o -perm -u+x \) -print0)
  [ "$problems" -eq 0 ] || die "the tree in $top is not self-contained"
}

# ---- notices -----------------------------------------------------------------------------------------

# Every component the tree bundles carries its copyright and licence, and the tree says where the
# exact sources are, as the LGPL and GPL ask: share/doc/orvek-menu-node/NOTICES names, for each
# bundled file, the Debian package it comes from (its copyright file copied below licenses/, with
# the common licence texts it refers to) and the source package and version to fetch
# (apt-get source SRC=VERSION, or https://snapshot.debian.org/package/SRC/VERSION/).
notices_of() { echo "$1/share/doc/orvek-menu-node"; }

# What our own executables are compiled from besides our code: header libraries, Qt's templates,
# and for the development node, which is linked statically, the C library.
compiled_in_packages=(nlohmann-json3-dev libtomlplusplus-dev qt6-base-dev libc6-dev)

# package_of PATH: the Debian package (with its architecture) that installed PATH, or nothing.
package_of() {
  local path=$1 found
  # The foreign plugins unpacked by the set-up stand for the same package of this machine's Qt.
  case $path in /opt/orvek-cross/*/*) path=/${path#/opt/orvek-cross/*/}; path=${path/"/$target_triplet/"/"/$host_triplet/"} ;; esac
  for candidate in "$path" "$(readlink -f -- "$path")"; do
    found=$(dpkg -S -- "$candidate" 2>/dev/null | grep -v '^diversion' | head -n 1 | cut -d' ' -f1 | sed 's/[,:]$//')
    [ -z "$found" ] || { echo "$found"; return; }
  done
}

# carry_notice TREE FILE-IN-TREE ORIGIN: FILE-IN-TREE (relative) came from ORIGIN on this machine.
carry_notice() {
  local top=$1 file=$2 origin=$3 notices package name source_line copyright
  notices=$(notices_of "$top")
  mkdir -p -- "$notices/licenses/common-licenses"
  package=$(package_of "$origin")
  if [ -n "$package" ]; then
    name=${package%%:*}
    copyright=/usr/share/doc/$name/copyright
    [ -f "$copyright" ] || die "$origin comes from $package, whose copyright file $copyright is missing"
    if [ ! -f "$notices/licenses/$name/copyright" ]; then
      install -D -m 0644 -- "$copyright" "$notices/licenses/$name/copyright"
      local text
      for text in $(grep -o '/usr/share/common-licenses/[A-Za-z0-9._+-]*' "$copyright" | sed 's/[.]$//' | sort -u); do
        [ ! -f "$text" ] || install -m 0644 -- "$text" "$notices/licenses/common-licenses/"
      done
    fi
    source_line=$(dpkg-query -W -f='${source:Package} ${source:Version}' "$package")
    printf '%s\n  from the Debian package %s %s, built from the source package %s\n  notice: licenses/%s/copyright\n\n' \
      "$file" "$package" "$(dpkg-query -W -f='${Version}' "$package")" "$source_line" "$name" >> "$notices/NOTICES.files"
  elif [ "$file" = lib/orvek-menu-node/connectivity/nodejs ] && [ -f "$(dirname -- "$origin")/../LICENSE" ]; then
    install -D -m 0644 -- "$(dirname -- "$origin")/../LICENSE" "$notices/licenses/nodejs/LICENSE"
    printf '%s\n  from the Node.js project'"'"'s build of Node.js %s, source https://nodejs.org/dist/v%s/node-v%s.tar.gz\n  notice: licenses/nodejs/LICENSE\n\n' \
      "$file" "$nodejs_version" "$nodejs_version" "$nodejs_version" >> "$notices/NOTICES.files"
  else
    die "$origin, carried as $file, comes from no Debian package and has no licence beside it: its notice cannot be carried"
  fi
}

# write_notices TREE: the list itself, with what is compiled in and our own copyright.
write_notices() {
  local top=$1 notices package
  notices=$(notices_of "$top")
  install -D -m 0644 -- "$source_dir/debian/copyright" "$notices/copyright"
  for package in "${compiled_in_packages[@]}"; do
    carry_notice "$top" "(compiled into bin/orvek-menu-node and lib/orvek-menu-node/*)" \
      "/usr/share/doc/$package/copyright"
  done
  # The C++ library's templates, and its runtime in the statically linked development node.
  local compiler=g++
  [ -z "$toolchain" ] || compiler=$target_triplet-g++
  carry_notice "$top" "(compiled into bin/orvek-menu-node and lib/orvek-menu-node/*)" \
    "$(readlink -f -- "$("$compiler" -print-file-name=libstdc++.a)")"
  {
    echo "Orvek Node: what this tree carries, and where the exact sources are"
    echo
    echo "Orvek Node itself: copyright (which names what is compiled into our executables)."
    echo "Each file below was copied unchanged from the Debian package named, or from the Node.js"
    echo "project's release. A Debian source package is fetched with apt-get source SRC=VERSION, or"
    echo "from https://snapshot.debian.org/package/SRC/VERSION/; the licence of each component is its"
    echo "notice, with the common licence texts it refers to in licenses/common-licenses/."
    echo
    cat -- "$notices/NOTICES.files"
  } > "$notices/NOTICES"
  rm -f -- "$notices/NOTICES.files"
  chmod 0644 -- "$notices/NOTICES"
}

# check_notices TREE: every file the tree bundles (a library, a plugin, a program not built here)
# is named in NOTICES.
check_notices() {
  local top=$1 file rel missing=()
  while IFS= read -r -d '' file; do
    head -c 4 -- "$file" | grep -q ELF || continue
    rel=${file#"$top"/}
    case $rel in
      bin/orvek-menu-node|lib/orvek-menu-node/orvek-node|lib/orvek-menu-node/orvek-rpc|lib/orvek-menu-node/orvek-menu-node-*.so) continue ;;
    esac
    grep -qxF -- "$rel" "$(notices_of "$top")/NOTICES" 2>/dev/null || missing+=("$rel")
  done < <(find "$top" -type f -print0)
  [ "${#missing[@]}" -eq 0 ] || die "the tree in $top carries files without a notice: ${missing[*]}"
}

install_tree() {  # install_tree BUILD TREE
  [ ! -e "$2" ] || die "$2 exists already"
  env -u DESTDIR cmake --install "$1" --prefix "$2" --strip >/dev/null
  # The tree's user unit names the executable where scripts/install puts a release (and writes the
  # unit it installs with), rather than this scratch folder.
  sed -i 's|^ExecStart=.*|ExecStart=%h/.local/opt/orvek-menu-node/bin/orvek-menu-node --service|' \
    "$2/lib/systemd/user/orvek-node.service"
  # --strip keeps the compiler's notes; the tree ships without them, as the package does.
  find "$2" -type f \( -perm -u+x -o -name '*.so' \) -exec sh -c \
    'head -c 4 "$2" | grep -q ELF && "$1" --remove-section=.comment --remove-section=.note "$2"' _ "$strip_tool" {} \;
}

check_build_dir() {
  [ -n "$1" ] || die "no --build-dir given"
  [ -f "$1/CMakeCache.txt" ] && [ -x "$1/bin/orvek-menu-node" ] ||
    die "$1 is not a built tree of this project (no bin/orvek-menu-node)"
}

# check_built_for DIR: the executables in DIR are for the architecture being released.
check_built_for() {
  local want got
  want=$(expected_machine "$target_arch")
  got=$(machine_of "$1/bin/orvek-menu-node")
  [ -z "$want" ] || [ "$got" = "$want" ] ||
    die "$1 is built for ${got:-an unknown machine}, not for $target_arch"
}


# ---- packing and signing --------------------------------------------------------------------------

# The archive is POSIX ustar compressed with zstd: the updater decompresses it as a stream and unpacks
# it entry by entry under its rules, and the compressed size is what the feed announces and the
# download is capped at. The window is 8 MiB, level 19's own and the most the updater's decoder
# takes, which is what it holds in memory while unpacking: a 16 MiB one (--long=24) saved 0.5% of an
# 82 MB tree, a 128 MiB one 0.7%. With a fixed level and window the output does not depend on the
# number of threads, so the same tree packs to the same bytes on any machine.
# ORVEK_RELEASE_ZSTD_LEVEL (1 to 19) trades size for time in trials and tests: the same window, so
# the updater reads the result the same way.
zstd_level=${ORVEK_RELEASE_ZSTD_LEVEL:-19}
[[ $zstd_level =~ ^([1-9]|1[0-9])$ ]] || die "ORVEK_RELEASE_ZSTD_LEVEL must be a level from 1 to 19"
zstd_options=("-$zstd_level" --zstd=wlog=23 -T0)
# The feed carries two signed statements over the same archive. The current one names the product,
# the architecture and when the feed expires, so that an installation refuses a release of another
# kind and a feed that something keeps serving after newer ones came out; releases before it read
# only the first, which names version, size and SHA-256, and stay able to update through it.
sign_file() {  # sign_file KEY FILE: the Ed25519 signature of FILE's bytes as 128 hex digits
  local signature
  signature=$(openssl pkeyutl -sign -rawin -inkey "$1" -in "$2" | od -An -v -tx1 | tr -d ' \n')
  [ "${#signature}" -eq 128 ] || die "openssl could not sign with $1"
  printf '%s\n' "$signature"
}
# write_feed FILE KEY VERSION URL SIZE SHA256 ARCH-NAME [DELTAS]: DELTAS is a file with a line
# "FROM FROM-CONTENTS CONTENTS URL SIZE SHA256" per delta, each signed with the feed's times.
write_feed() {
  local file=$1 key_file=$2 release_version=$3 address=$4 size=$5 sha=$6 name=$7 deltas=${8:-}
  local now signed expires legacy current
  now=$(date +%s)
  signed=$(date -u -d "@$now" +%Y-%m-%dT%H:%M:%SZ)
  expires=$(date -u -d "@$(( now + valid_seconds ))" +%Y-%m-%dT%H:%M:%SZ)
  printf 'orvek-menu-node release\nversion %s\nsize %s\nsha256 %s\n' "$release_version" "$size" "$sha" > "$file.statement"
  legacy=$(sign_file "$key_file" "$file.statement")
  printf 'orvek-menu-node release 2\nproduct orvek-menu-node\narchitecture %s\nversion %s\nsize %s\nsha256 %s\nsigned %s\nexpires %s\n' \
    "$name" "$release_version" "$size" "$sha" "$signed" "$expires" > "$file.statement"
  current=$(sign_file "$key_file" "$file.statement")
  # The release's own fields on the first line, which is all that releases before deltas read of it.
  printf '{"version": "%s", "url": "%s", "size": %s, "sha256": "%s", "signature": "%s", "product": "orvek-menu-node", "architecture": "%s", "signed": "%s", "expires": "%s", "signature_v2": "%s", "deltas": [' \
    "$release_version" "$address" "$size" "$sha" "$legacy" "$name" "$signed" "$expires" "$current" > "$file"
  local from from_contents contents delta_url delta_size delta_sha signature separator=
  if [ -n "$deltas" ]; then
    while read -r from from_contents contents delta_url delta_size delta_sha; do
      printf 'orvek-menu-node delta 1\nproduct orvek-menu-node\narchitecture %s\nversion %s\ncontents %s\nfrom %s\nfrom-contents %s\nsize %s\nsha256 %s\nsigned %s\nexpires %s\n' \
        "$name" "$release_version" "$contents" "$from" "$from_contents" "$delta_size" "$delta_sha" "$signed" "$expires" > "$file.statement"
      signature=$(sign_file "$key_file" "$file.statement")
      printf '%s\n{"from": "%s", "from_contents": "%s", "contents": "%s", "url": "%s", "size": %s, "sha256": "%s", "signature": "%s"}' \
        "$separator" "$from" "$from_contents" "$contents" "$delta_url" "$delta_size" "$delta_sha" "$signature" >> "$file"
      separator=,
    done < "$deltas"
  fi
  printf ']}\n' >> "$file"
  rm -f -- "$file.statement"
}

# delta_line DELTA-FILE URL: the line write_feed takes for a delta, from the delta's own header.
delta_line() {
  local header from from_contents contents
  header=$(head -c 512 -- "$1" | head -n 6)
  from=$(sed -n 's/^from //p' <<<"$header") from_contents=$(sed -n 's/^from-contents //p' <<<"$header")
  contents=$(sed -n 's/^contents //p' <<<"$header")
  [[ $from =~ ^[0-9]+(\.[0-9]+)*$ && $from_contents =~ ^[0-9a-f]{64}$ && $contents =~ ^[0-9a-f]{64}$ ]] ||
    die "$1 is not a delta this tool made"
  echo "$from $from_contents $contents $2 $(stat -c %s -- "$1") $(sha256sum -- "$1" | cut -d' ' -f1)"
}

# earlier_archives OUT NAME VERSION: the newest delta_count archives of NAME in OUT older than VERSION,
# then the --delta-from ones, one path a line.
earlier_archives() {
  local out=$1 name=$2 release_version=$3 file version
  if [ -d "$out" ] && [ "$delta_count" -gt 0 ]; then
    for file in "$out"/orvek-menu-node-*-"$name".tar.zst; do
      [ -f "$file" ] || continue
      version=${file##*/orvek-menu-node-}; version=${version%-"$name".tar.zst}
      [[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || continue
      [ "$(printf '%s\n%s\n' "$version" "$release_version" | sort -V | head -1)" = "$version" ] &&
        [ "$version" != "$release_version" ] && echo "$version $file"
    done | sort -V | tail -n "$delta_count" | cut -d' ' -f2-
  fi
  [ "${#delta_from[@]}" -eq 0 ] || printf '%s\n' "${delta_from[@]}"
}

pack_and_sign() {  # pack_and_sign TREE VERSION ARCH-NAME KEY OUT CHECK-TOOL URL-OF-OUT
  local top=$1 release_version=$2 name=$3 key_file=$4 out=$5 checker=$6 url=$7
  [[ $release_version =~ ^[0-9]+(\.[0-9]+)*$ ]] || die "the version \"$release_version\" is not a version number"
  [[ $name =~ ^[a-z0-9_]+$ ]] || die "the architecture name \"$name\" is not one"
  [[ $url =~ ^https://[A-Za-z0-9.:@_~%-]+(/[A-Za-z0-9._~%/-]*)?$ || $url =~ ^https?://(localhost|127\.0\.0\.1|\[::1\])(:[0-9]+)?(/[A-Za-z0-9._~%/-]*)?$ ]] ||
    die "the address \"$url\" must be https:// (or http:// to this computer), without quotes or spaces"
  [ -x "$checker" ] || die "no release checker at $checker (build the target orvek-release-check)"
  local archive=orvek-menu-node-$release_version-$name.tar.zst
  local scratch
  scratch=$(mktemp -d)
  check_notices "$top"
  local epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)}
  tar --format=ustar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
      --mode='u+rw,go-w,a+rX' -C "$top" -cf - . | zstd -q "${zstd_options[@]}" -o "$scratch/$archive"
  local size sha signature public
  size=$(stat -c %s -- "$scratch/$archive")
  sha=$(sha256sum -- "$scratch/$archive" | cut -d' ' -f1)
  local base base_version delta made
  : > "$scratch/deltas"
  while read -r base; do
    [ -n "$base" ] || continue
    base_version=${base##*/orvek-menu-node-}; base_version=${base_version%-"$name".tar.zst}
    [[ $base_version =~ ^[0-9]+(\.[0-9]+)*$ ]] || die "$base is not named as a release archive (orvek-menu-node-VERSION-$name.tar.zst)"
    grep -q "^$base_version " "$scratch/deltas" && continue
    delta=orvek-menu-node-$base_version-to-$release_version-$name.delta
    say "making the delta from $base_version"
    made=$("$checker" --make-delta "$scratch/$archive" "$release_version" "$base" "$base_version" "$scratch/$delta" \
             --level "$zstd_level") || { rm -rf -- "$scratch"; die "no delta from $base_version: $made"; }
    delta_line "$scratch/$delta" "$url/$delta" >> "$scratch/deltas"
  done < <(earlier_archives "$out" "$name" "$release_version")
  write_feed "$scratch/feed.json" "$key_file" "$release_version" "$url/$archive" "$size" "$sha" "$name" "$scratch/deltas"
  # The application's own checks, on exactly the files that are published.
  "$checker" --key "$(public_key_of "$key_file")" --feed "$scratch/feed.json" --archive "$scratch/$archive" \
      --version "$release_version" --architecture "$name" >&2 || {
    rm -rf -- "$scratch"
    die "the application would refuse this release; nothing was written to $out"
  }
  mkdir -p -- "$out"
  mv -f -- "$scratch/$archive" "$out/$archive"
  for delta in "$scratch"/*.delta; do
    [ -f "$delta" ] && mv -f -- "$delta" "$out/"
  done
  mv -f -- "$scratch/feed.json" "$out/feed.json"
  rm -rf -- "$scratch"
  echo "$out/feed.json"
}

checker_of() { echo "$1/packaging/release-check/orvek-release-check"; }

# What anyone can check a download or a rebuild against: every file published, signed with the
# release key.
write_sums() {  # write_sums DIR KEY
  local dir=$1 key_file=$2 sums
  sums=$(mktemp)
  (cd "$dir" && find . -type f ! -name SHA256SUMS ! -name SHA256SUMS.sig ! -name release-key.pem ! -name '.*' -printf '%P\0' |
     LC_ALL=C sort -z | xargs -0 -r sha256sum --) > "$sums"
  mv -f -- "$sums" "$dir/SHA256SUMS.new"
  openssl pkeyutl -sign -rawin -inkey "$key_file" -in "$dir/SHA256SUMS.new" -out "$dir/SHA256SUMS.sig.new" ||
    die "openssl could not sign SHA256SUMS with $key_file"
  openssl pkey -in "$key_file" -pubout -out "$dir/release-key.pem"
  chmod 0644 -- "$dir/SHA256SUMS.new" "$dir/SHA256SUMS.sig.new" "$dir/release-key.pem"
  mv -f -- "$dir/SHA256SUMS.new" "$dir/SHA256SUMS"
  mv -f -- "$dir/SHA256SUMS.sig.new" "$dir/SHA256SUMS.sig"
}

# field FILE NAME: a string or number of a feed this tool wrote (one line, no quotes in values).
# The release's own fields are on the first line, its deltas on the lines after.
feed_field() { sed -n "1s/.*\"$2\": \"\{0,1\}\([^\",}]*\).*/\1/p" "$1"; }
