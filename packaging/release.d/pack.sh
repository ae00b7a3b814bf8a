# Sourced by packaging/release: --pack TREE.
check_key_file "$key"
check_build_dir "$build_dir"
[ -n "$version" ] || die "--pack needs --version"
[ -n "$output" ] || die "--pack needs --output"
[ -d "$tree" ] || die "no tree at $tree"
pack_and_sign "$tree" "$version" "${arch_name:-$(uname -m)}" "$key" "$output" "$(checker_of "$build_dir")" "$base_url"
exit 0
