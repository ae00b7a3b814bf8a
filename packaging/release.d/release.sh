# Sourced by packaging/release: the release itself, and --package-only, which each fresh root runs.
# ---- the release ----------------------------------------------------------------------------------

# The Debians a release makes packages for, oldest first.
supported_suites=(bookworm trixie)
debian_number() { case $1 in bookworm) echo 12 ;; trixie) echo 13 ;; esac; }
host_suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null)
[ "${#suites[@]}" -gt 0 ] || suites=("${supported_suites[@]}")
for suite in "${suites[@]}"; do
  [ -n "$(debian_number "$suite")" ] || die "--debian $suite: packages are made for ${supported_suites[*]}"
done

if [ "$package_only" -eq 1 ]; then
  [[ $public =~ ^[0-9a-f]{64}$ ]] || die "--package-only needs --public with the release key's 64 hex digits"
  [ -n "$output" ] || die "--package-only needs --output"
  [ -f "$apt_keyring" ] || die "--package-only needs --apt-keyring with the repository's public keyring"
  deb=1
else
  check_key_file "$key"
  public=$(public_key_of "$key")
  if [ "$deb" -eq 1 ]; then
    # Checked, and its public half taken, before anything is built.
    keyring_dir=$(mktemp -d)
    trap 'rm -rf -- "$keyring_dir"' EXIT
    apt_keyring=$keyring_dir/orvek-menu-node-archive-keyring.gpg
    "$repository_tool" public-key "$repo_key" > "$apt_keyring" || die "the repository key cannot sign a release"
  fi
fi
if [ "$allow_dirty" -eq 0 ] && [ "$package_only" -eq 0 ] && [ -n "$(git -C "$source_dir" status --porcelain --untracked-files=normal)" ]; then
  die "the checkout has changes; a release is made from a clean one (or pass --allow-dirty for a trial)"
fi
[ "${#arches[@]}" -gt 0 ] || arches=("$(dpkg --print-architecture)")
output=$(realpath -m -- "${output:-$source_dir/release}")
# What is written to the output is published as it is: a key inside it would be published with it.
for file in "$key" "$repo_key"; do
  [ -n "$file" ] || continue
  case $(realpath -m -- "$file")/ in
    "$output"/*) die "the key $file is inside the output $output, which is published; keep it elsewhere" ;;
  esac
done
mkdir -p -- "$output"

[ "${#arches[@]}" -le 1 ] || [ -z "$build_dir" ] || die "--build-dir is one architecture's build; give one --arch with it"
made=()
for arch in "${arches[@]}"; do use_arch "$arch"; done
# A tree built here is built on the oldest supported Debian; an already built one (--build-dir) is
# taken as it is.
[ "$package_only" -eq 1 ] || [ -n "$build_dir" ] || [ "$host_suite" = "${supported_suites[0]}" ] ||
  die "the self-contained tree is built on Debian $(debian_number "${supported_suites[0]}") (${supported_suites[0]}), the oldest supported, and this is ${host_suite:-not Debian}: run the release there, for example in scripts/in-fresh-debian --suite ${supported_suites[0]}"

# The release checker runs here, so a cross-built release is read back by one built for this machine:
# only that target, in a build folder of its own.
host_checker() {
  local tools=$source_dir/build-release/host-tools
  say "building the release checker for this machine in $tools"
  cmake -G Ninja -S "$source_dir" -B "$tools" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$tools" -j "$(nproc)" --target orvek-release-check >&2
  checker_of "$tools"
}

# Debian's build flags for the architecture being built, as a package built for it would have. They
# map the folder they are asked from out of the binaries, so they are asked from the top of the
# checkout; the assembler gets the same mapping.
cross_flags() { (cd "$source_dir" && dpkg-architecture -a "$target_arch" -c dpkg-buildflags --get "$1" 2>/dev/null); }
asm_flags() { echo "$(cross_flags CPPFLAGS) -ffile-prefix-map=$source_dir=."; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)}

for arch in "${arches[@]}"; do
  use_arch "$arch"
  if [ -z "$toolchain" ]; then name=$(uname -m); else name=$target_cpu; fi
  if [ "$package_only" -eq 1 ] && [ -z "$toolchain" ] && [ -z "$build_dir" ]; then
    # This machine's own architecture: dpkg-buildpackage builds it from the source, as Debian would.
    say "making the Debian package with dpkg-buildpackage"
    "$source_dir/packaging/build-deb" --update-key "$public" --output "$output" \
      --apt-keyring "$apt_keyring" --apt-url "$base_url/apt" >/dev/null
    continue
  fi
  dir=${build_dir:-$source_dir/build-release/$arch}
  if [ -z "$build_dir" ]; then
    say "building $dir"
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    if [ -z "$toolchain" ]; then
      CFLAGS="$(cross_flags CFLAGS) $(cross_flags CPPFLAGS)" \
      CXXFLAGS="$(cross_flags CXXFLAGS) $(cross_flags CPPFLAGS)" ASMFLAGS="$(asm_flags)" \
      LDFLAGS="$(cross_flags LDFLAGS)" \
        cmake -G Ninja -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_BUILD_TESTS=OFF \
              -DORVEK_UPDATE_PUBLIC_KEY="$public" >/dev/null
      cmake --build "$dir" -j "$(nproc)" --target orvek-menu-node orvek-menu-node-desktop orvek-node orvek-rpc \
            orvek-release-check
    else
      CFLAGS="$(cross_flags CFLAGS) $(cross_flags CPPFLAGS)" \
      CXXFLAGS="$(cross_flags CXXFLAGS) $(cross_flags CPPFLAGS)" ASMFLAGS="$(asm_flags)" LDFLAGS="$(cross_flags LDFLAGS)" \
        cmake -G Ninja -S "$source_dir" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
              -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_BUILD_TESTS=OFF -DORVEK_UPDATE_PUBLIC_KEY="$public" >/dev/null
      cmake --build "$dir" -j "$(nproc)" --target orvek-menu-node orvek-menu-node-desktop orvek-node orvek-rpc
    fi
  fi
  check_build_dir "$dir"
  check_built_for "$dir"
  built_key=$(sed -n 's/^ORVEK_UPDATE_PUBLIC_KEY:STRING=//p' "$dir/CMakeCache.txt")
  [ "${built_key,,}" = "$public" ] ||
    die "$dir was built with the release key ${built_key:-(none)}, not $public of $key"
  release_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")

  if [ "$package_only" -eq 1 ]; then
    say "making the Debian package"
    "$source_dir/packaging/build-deb" --build-dir "$dir" --arch "$arch" --output "$output" \
      --apt-keyring "$apt_keyring" --apt-url "$base_url/apt" >/dev/null
    continue
  fi

  work=$(mktemp -d)
  trap 'rm -rf -- "$work" "${keyring_dir:-}"' EXIT
  say "making the self-contained tree"
  install_tree "$dir" "$work/orvek-menu-node"
  make_self_contained "$work/orvek-menu-node"
  say "packing and signing $release_version for $name"
  if [ -z "$toolchain" ]; then checker=$(checker_of "$dir"); else checker=$(host_checker); fi
  pack_and_sign "$work/orvek-menu-node" "$release_version" "$name" "$key" "$output/linux/$name" \
    "$checker" "$base_url/linux/$name" >/dev/null
  if [ "$deb" -eq 1 ]; then
    # Each package in a fresh root, this machine's Debian's too: its dependencies are read from the
    # libraries installed where it is built, which on this machine may come from elsewhere than that
    # Debian's archive (backports, a newer point release, a hand-installed package).
    for suite in "${suites[@]}"; do
      say "making the Debian $(debian_number "$suite") package in a fresh $suite root"
      [ "$allow_dirty" -eq 0 ] || say "(from the commit at HEAD: changes not committed are not in it)"
      cross=
      [ -z "$toolchain" ] || cross=" --$arch"
      mkdir -p -- "$work/keyring"
      cp -- "$apt_keyring" "$work/keyring/"
      "$source_dir/scripts/in-fresh-debian" --suite "$suite" --copy-in "$work/keyring" --copy-out "$work/$suite" \
        "./scripts/setup --build$cross >/dev/null && packaging/release --package-only --public $public --arch $arch --apt-keyring /root/copy-in/$(basename -- "$apt_keyring") --base-url $(printf %q "$base_url") --output /root/copy-out" >&2 ||
        die "the Debian $(debian_number "$suite") package could not be made"
      found=("$work/$suite"/orvek-menu-node_*+deb"$(debian_number "$suite")"_"$arch".deb)
      [ -f "${found[0]}" ] || die "the fresh $suite root left no package"
      cp -- "${found[0]}" "$output/linux/"
      made+=("$output/linux/$(basename -- "${found[0]}")")
    done
  fi
  rm -rf -- "$work"
done

[ "$package_only" -eq 0 ] || exit 0
if [ "${#made[@]}" -gt 0 ]; then
  say "adding the packages to the APT repository in $output/apt"
  "$repository_tool" --valid-for "$valid_for" add "$repo_key" "$output/apt" "${made[@]}" >/dev/null
fi
write_sums "$output" "$key"
rm -rf -- "${keyring_dir:-}"
trap - EXIT
say "the release is in $output"
(cd "$output" && find . -type f -printf '%P\t%s bytes\n' | LC_ALL=C sort)
