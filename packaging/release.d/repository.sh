# Sourced by packaging/release: --new-repo-key, --repo-public-key and --add-debs, done by packaging/apt-repository.
case $mode in
  new-repo-key) exec "$repository_tool" new-key "$repo_key" ;;
  repo-public-key) exec "$repository_tool" public-key "$repo_key" ;;
  add-debs)
    [ "${#debs[@]}" -gt 0 ] || die "--add-debs needs the packages to add"
    exec "$repository_tool" --valid-for "$valid_for" add "$repo_key" "$add_debs" "${debs[@]}" ;;
esac
