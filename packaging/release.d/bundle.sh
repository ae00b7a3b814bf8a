# Sourced by packaging/release: --bundle TREE.
[ "${#arches[@]}" -le 1 ] || die "--bundle makes one tree, for one --arch"
use_arch "${arches[0]:-$host_arch}"
check_build_dir "$build_dir"
check_built_for "$build_dir"
install_tree "$build_dir" "$tree"
make_self_contained "$tree"
echo "$tree"
exit 0
